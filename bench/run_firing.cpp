// A sale run's firing against the emulator: 500 order workers spread over −200..+300 ms around
// the sale and 200 timed draws over −700..−500 ms (before the orders, so that the immediate
// draw after the first accepted order is the only draw that follows it in the baseline), as the run
// engine fires them (coroutines on the network loop, one waitUntil queue), side by side with a
// baseline that gives every worker its own thread polling the corrected clock every millisecond and
// sending on the same clients.
//
// Figures per round, from the emulator's journal and the client process:
//   - firing error: arrival at the emulator (when it read the request off the connection) minus
//     the worker's instant (sale + delay), arrivals and instants both sorted;
//   - reaction: arrival of the immediate draw minus arrival of the first accepted order (so it
//     includes the emulator's time to answer that order, the same for both);
//   - CPU of the client process while its workers wait (from T − 2.5 s, provided they all exist
//     by then, to T − 0.8 s) and while they fire (T − 0.8 s .. T + 1 s), RSS while waiting, peak
//     RSS (VmHWM) of the round.
// Each round runs in a child process of its own, so that RSS and CPU belong to that round alone.
//
// The benchmark raises its priority (nice −10, inherited by the emulator and the rounds) when it
// may, so that unrelated load on a shared machine disturbs it less.
//
// Not Google Benchmark: the figures come from the journal, per request. Run:
//   build/bench/bench_run_firing [rounds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#define SALVO_EMULATOR_NO_GTEST
#include "../tests/integration/emulator_fixture.hpp"
#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/latch.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/records.hpp"
#include "tui/run/run_state.hpp"

namespace {

using salvo_test::json;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr int kOrders = 500;  // one per millisecond, −200 .. +299
constexpr int kDraws = 200;   // one per millisecond, −700 .. −501
constexpr int64_t kFirstDraw = -700;
constexpr int64_t kMs = 1'000'000;
constexpr const char* kCouponUse = "/x/vas/dlc_act/coupon/use";
constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void sleepUntilNs(int64_t ns) {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))));
}

std::string param(const json& entry, const std::string& name) {
  const std::string q = entry["raw_query"];
  std::size_t at = 0;
  while (at <= q.size()) {
    std::size_t amp = q.find('&', at);
    if (amp == std::string::npos) amp = q.size();
    const std::string part = q.substr(at, amp - at);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
    at = amp + 1;
  }
  return "";
}

// ---- what both variants share ----------------------------------------------------------------

// What a round's process needs to know: the emulator's ready announcement, its keys, the sale.
struct Setup {
  json info;
  json keys;
  int64_t sale = 0;  // Unix seconds
  std::string logDir;
};

struct Process {
  std::shared_ptr<logger::Logger> log;
  std::unique_ptr<runtime::Loop> loop;
  std::unique_ptr<runtime::ServiceClock> clock;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<request::Request> base;
};

Process makeProcess(const Setup& s) {
  Process p;
  p.log = logger::New("card.log", true, false, {.directory = s.logDir});
  p.loop = std::make_unique<runtime::Loop>("net-loop");
  p.clock = std::make_unique<runtime::ServiceClock>();
  auto prof = std::make_shared<service::Profile>();
  const json& i = s.info;
  prof->api_host = i["hosts"]["api"];
  prof->passport_host = i["hosts"]["passport"];
  prof->pay_host = i["hosts"]["pay"];
  prof->web_origin = i["web_origin"];
  prof->cert_name = i["cert_name"];
  prof->ca_file = i["ca_file"];
  prof->app_key = s.keys["app_key"];
  prof->app_secret = s.keys["app_secret"];
  prof->aurora_key = s.keys["aurora_key"];
  for (const auto& host : {prof->api_host, prof->passport_host, prof->pay_host})
    prof->resolve[host] = i["addresses"].at(0);
  p.cfg = std::make_shared<config::Config>();
  auto& c = p.cfg->Account.cookies;
  c.SESSDATA = config::Secret("emu-sessdata-7f3a%2C1767225600%2Cab12");
  c.VoroJct = config::Secret("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  c.DedeUserID = "1234567890123";
  c.DedeUserIDCkMd5 = config::Secret("5d41402abc4b2a76");
  c.Sid = config::Secret("emu-sid-1");
  auto& pur = p.cfg->Purchase;
  pur.Count = 1;
  pur.CouponUse = {.Start = -200, .End = -200 + kOrders, .Interval = 1, .PeriodThread = 1};
  pur.CreateOrder = {.Start = 0,
                     .End = 0,
                     .Interval = 1,
                     .PeriodThread = 1,
                     .DrawDelay = 0,
                     .ConsumeSlowCreateOrder = false};
  std::string fixed;
  for (int k = 0; k < kDraws; ++k) fixed += (k ? " " : "") + std::to_string(kFirstDraw + k);
  pur.Draw = {.FixedDelay = fixed,
              .StreamStart = 0,
              .StreamEnd = 0,
              .StreamInterval = 1,
              .StreamPeriodThread = 1,
              .LockNormal = false};
  p.base = request::New({request::WithConfig(p.cfg), request::WithLogger(p.log),
                         request::WithProfile(prof), request::WithLoop(p.loop->context())});
  p.base->setCookies(request::accountCookies(*p.cfg));
  return p;
}

run::ActivityInfo lottery(int64_t sale) {
  run::ActivityInfo a;
  a.ActId = 100001;
  a.LotteryId = 200001;
  a.GoodsId = 61255010259456;
  a.ActTitle = "冬日典藏";
  a.StartTime = sale;
  a.LotteryName = "第一弹";
  a.Price = 9900;
  a.DiscountPrice = 4900;
  return a;
}

struct Usage {
  double cpuWaitPct = -1, cpuFirePct = 0;
  long rssWaitKb = 0, peakKb = 0;
  double readyBeforeSaleS = 0;  // how long before the sale every worker existed
};

// Samples the process at the phase boundaries, on the calling thread, once every worker exists.
Usage sampleUsage(int64_t saleNs) {
  Usage u;
  u.readyBeforeSaleS = static_cast<double>(saleNs - realtimeNs()) / 1e9;
  sleepUntilNs(saleNs - 2500 * kMs);
  const int64_t c0 = processCpuNs(), w0 = realtimeNs();
  sleepUntilNs(saleNs - 800 * kMs);
  const int64_t c1 = processCpuNs(), w1 = realtimeNs();
  u.rssWaitKb = rssKb();
  sleepUntilNs(saleNs + 1000 * kMs);
  const int64_t c2 = processCpuNs(), w2 = realtimeNs();
  if (w1 - w0 > 500 * kMs)
    u.cpuWaitPct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(w1 - w0);
  u.cpuFirePct = 100.0 * static_cast<double>(c2 - c1) / static_cast<double>(w2 - w1);
  return u;
}

// ---- the engine --------------------------------------------------------------------------------

class CountingView final : public run::RunView {
 public:
  void showResult(const std::string&) override { results.fetch_add(1); }
  void showCards(const std::string&) override { cards.fetch_add(1); }
  std::atomic<int> results{0}, cards{0};
};

Usage runEngine(const Setup& s) {
  Process p = makeProcess(s);
  run::RunState state;
  state.mode = run::kCouponFlexible;
  if (auto ok = run::updateSchedules(state, p.cfg->Purchase); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    std::exit(2);
  }
  CountingView view;
  run::Timings timings;
  timings.sweepPause = 4s;  // one sweep cycle after the firing, not a minute of them
  timings.sweepCycles = 1;
  const std::string pinned = s.info["addresses"].at(1);
  run::Engine engine(run::Engine::Deps{
      .loop = *p.loop,
      .clock = *p.clock,
      .config = p.cfg,
      .logger = p.log,
      .request = p.base,
      .state = state,
      .view = view,
      .chooseAddress = [pinned](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
        co_return pinned;
      },
      .timings = timings});
  if (auto ok = engine.purchase(lottery(s.sale), true); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    std::exit(2);
  }
  Usage u = sampleUsage(s.sale * 1'000'000'000);
  engine.waitIdle(60s);
  u.peakKb = peakRssKb();
  p.loop->stop();
  return u;
}

// ---- the baseline: a thread per worker, polling every millisecond ----------------------------

Usage runBaseline(const Setup& s) {
  Process p = makeProcess(s);
  const std::string pinned = s.info["addresses"].at(1);
  auto pinnedClient = [&] {
    auto r = request::NewRequest2(*p.base, pinned);
    r->activityId = 100001;
    r->lotteryId = 200001;
    r->goodsId = 61255010259456;
    r->saleTime = s.sale;
    r->count = 1;
    r->bp = 4900;
    return r;
  };
  auto orderReq = pinnedClient();
  auto drawReq = pinnedClient();
  auto& loop = *p.loop;
  auto& clock = *p.clock;
  auto& log = *p.log;
  auto send = [&](std::function<asio::awaitable<request::Reply>()> op) {
    auto wrapped = [op = std::move(op)]() -> asio::awaitable<std::optional<request::Reply>> {
      co_return co_await op();
    };
    return *loop.submit(wrapped()).get();
  };
  const int64_t saleMs = s.sale * 1000;
  // The worker's own 1 ms ticker on the corrected clock, as a plain thread would have it.
  auto tickUntil = [&](int64_t targetMs) {
    while (clock.nowMs() < targetMs) std::this_thread::sleep_for(1ms);
  };
  runtime::Latch drawLock;
  std::mutex detachedMutex;
  std::vector<std::thread> detached;

  // The immediate draw goes on the draw client's connection with a batch of 2, so that the
  // journal tells it from the timed draws.
  auto immediateReq = std::make_shared<request::Request>();
  immediateReq->config = drawReq->config;
  immediateReq->logger = drawReq->logger;
  immediateReq->client = drawReq->client;
  immediateReq->profile = drawReq->profile;
  immediateReq->loop = drawReq->loop;
  immediateReq->activityId = drawReq->activityId;
  immediateReq->lotteryId = drawReq->lotteryId;
  immediateReq->setCookies(*drawReq->cookieList());
  immediateReq->count = 2;
  auto draw = [&](int64_t worker, int64_t delay, const std::shared_ptr<request::Request>& via) {
    auto reply = send([&] { return via->DrawItem(); });
    if (!reply) {
      log.error(reply.error().text());
      return;
    }
    if (net::JsonReader(reply->body).integer("code") == 206101) return;
    logger::Fields f = logger::Data("thread", worker, "draw_delay", delay);
    run::append(f, run::timingFields(*reply));
    log.info("抽卡尝试", std::move(f));
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the warm-up
    tickUntil(saleMs - 3000);
    (void)send([&] { return orderReq->CouponUseKeepAlive(); });
    (void)send([&] { return drawReq->DrawItemKeepAlive(); });
  });
  for (int i = 0; i < kOrders; ++i) {
    const int64_t delay = -200 + i;
    threads.emplace_back([&, i, delay] {
      tickUntil(saleMs + delay);
      auto reply = send([&] { return orderReq->CouponUse(); });
      if (!reply) {
        log.error(reply.error().text());
        return;
      }
      const int64_t code = net::JsonReader(reply->body).integer("code");
      if (code == 0 && drawLock.tryTake()) {
        std::lock_guard lock(detachedMutex);
        detached.emplace_back([&, i] { draw(i, 0, immediateReq); });
      }
      if (code == 206101 || code == 6017001) return;
      log.info(code == 0 ? "下单成功" : "通兑券使用失败",
               run::traceRecord(i, delay, clock.offset(), *reply));
    });
  }
  for (int k = 0; k < kDraws; ++k) {
    const int64_t delay = kFirstDraw + k;
    threads.emplace_back([&, k, delay] {
      tickUntil(saleMs + delay);
      draw(10000 + k, delay, drawReq);
    });
  }
  Usage u = sampleUsage(s.sale * 1'000'000'000);
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(detachedMutex);
    for (auto& t : detached) t.join();
  }
  u.peakKb = peakRssKb();
  p.loop->stop();
  return u;
}

// ---- one round in a child process, figures from the journal ------------------------------------

struct Round {
  std::vector<int64_t> orderErr, drawErr;
  int64_t reaction = -1;
  int accepted = 0;
  Usage usage;
};

Round runRound(salvo_test::Emulator& emu, const char* self, bool engine, int round) {
  emu.reset();
  const int64_t sale = realtimeNs() / 1'000'000'000 + 8;
  emu.service("set_sale_time", {{"lottery_id", 200001}, {"start_time", sale}});
  emu.service("set_coupons", {{"usable", 10}});
  const std::string setupFile = emu.info().stateDir + "/bench-setup.json";
  {
    std::ofstream out(setupFile);
    out << json{{"info", emu.info().raw},
                {"keys", emu.keys()},
                {"sale", sale},
                {"log_dir", emu.info().stateDir + "/bench-log-" + std::to_string(round)}}
               .dump();
  }

  // A fresh process per round (fork, then exec): its RSS and CPU are the round's alone.
  int fds[2];
  if (pipe(fds) != 0) std::exit(3);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--child", engine ? "engine" : "baseline", setupFile.c_str(),
          static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(fds[1]);
  Round r;
  if (read(fds[0], &r.usage, sizeof r.usage) != static_cast<ssize_t>(sizeof r.usage))
    std::fprintf(stderr, "round %d: the child reported nothing\n", round);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  const int64_t saleNs = sale * 1'000'000'000;
  const std::string pinned = emu.info().addresses.at(1);
  std::vector<int64_t> orders, draws;
  int64_t marked = -1;  // the baseline's immediate draw, known by its batch
  for (const auto& e : emu.journal()) {
    if (e["local_addr"] != pinned) continue;
    const int64_t at = e["rx_ns"].get<int64_t>();
    if (e["path"] == kCouponUse && param(e, "mobi_app").empty()) orders.push_back(at);
    if (e["path"] != kDrawItem || param(e, "csrf").empty()) continue;
    if (!engine && param(e, "lottery_num") == "2")
      marked = at;
    else
      draws.push_back(at);
  }
  std::sort(orders.begin(), orders.end());
  std::sort(draws.begin(), draws.end());
  for (std::size_t i = 0; i < orders.size(); ++i)
    r.orderErr.push_back(orders[i] - (saleNs + (-200 + static_cast<int64_t>(i)) * kMs));
  // The timed draws come first: the engine's immediate draw follows the first accepted order and
  // its draw-count chain (started by the first timed draw) begins 0.3 s after the sale.
  const std::vector<int64_t> timed(draws.begin(),
                                   draws.begin() + std::min<std::ptrdiff_t>(kDraws, draws.size()));
  for (std::size_t k = 0; k < timed.size(); ++k)
    r.drawErr.push_back(timed[k] - (saleNs + (kFirstDraw + static_cast<int64_t>(k)) * kMs));
  // The first order at or after the sale is accepted (coupons are left).
  const auto first = std::lower_bound(orders.begin(), orders.end(), saleNs);
  if (first != orders.end()) {
    int64_t immediate = marked;
    if (engine && draws.size() > timed.size()) immediate = draws[timed.size()];
    if (immediate > *first) r.reaction = immediate - *first;
  }
  if (orders.size() != kOrders || timed.size() != kDraws)
    std::fprintf(stderr, "round %d: %zu orders and %zu timed draws arrived\n", round, orders.size(),
                 timed.size());
  const json st = emu.service("state")["state"];
  r.accepted = static_cast<int>(st["used_coupons"].size());
  return r;
}

double quantileMs(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    std::ifstream in(argv[3]);
    const json j = json::parse(in);
    const Setup s{.info = j["info"], .keys = j["keys"], .sale = j["sale"], .logDir = j["log_dir"]};
    const Usage u = std::string(argv[2]) == "engine" ? runEngine(s) : runBaseline(s);
    return write(1, &u, sizeof u) == static_cast<ssize_t>(sizeof u) ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Ahead of unrelated work on a shared machine (builds, other tests); the emulator and every
  // round's process inherit it. Refused without the right: then the figures are just noisier.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    std::fprintf(stderr, "running at normal priority (no right to raise it)\n");
  if (std::string why = salvo_test::enterPrivateNetwork(); !why.empty()) {
    if (geteuid() != 0) {
      std::printf("skipped: the emulator binds port 443 (%s)\n", why.c_str());
      return 0;
    }
    std::fprintf(stderr, "on the machine's loopback (%s)\n", why.c_str());
  }
  auto started = salvo_test::Emulator::start({.socks = false, .addresses = {}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  auto& emu = *started.value();

  std::printf(
      "%d order workers over -200..+299 ms, %d timed draws over %lld..%lld ms, %d "
      "rounds each\n\n",
      kOrders, kDraws, static_cast<long long>(kFirstDraw),
      static_cast<long long>(kFirstDraw + kDraws - 1), rounds);
  std::printf(
      "| variant | round | order error p50 / p99 / max (ms) | draw error p50 / p99 / max "
      "(ms) | reaction (ms) | workers ready (s before T) | CPU waiting | CPU firing | RSS waiting "
      "(MiB) | peak RSS "
      "(MiB) |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (bool engine : {true, false}) {
    std::vector<int64_t> allOrders, allDraws, reactions;
    for (int i = 0; i < rounds; ++i) {
      Round r = runRound(emu, argv[0], engine, i);
      const char* name =
          engine ? "engine (coroutines, waitUntil)" : "baseline (thread + 1 ms poll)";
      std::printf(
          "| %s | %d | %.3f / %.3f / %.3f | %.3f / %.3f / %.3f | %.3f | %.2f | %.1f %% | %.1f %% "
          "| %.1f | %.1f |\n",
          name, i + 1, quantileMs(r.orderErr, 0.5), quantileMs(r.orderErr, 0.99),
          quantileMs(r.orderErr, 1.0), quantileMs(r.drawErr, 0.5), quantileMs(r.drawErr, 0.99),
          quantileMs(r.drawErr, 1.0), static_cast<double>(r.reaction) / 1e6,
          r.usage.readyBeforeSaleS, r.usage.cpuWaitPct, r.usage.cpuFirePct,
          static_cast<double>(r.usage.rssWaitKb) / 1024.0,
          static_cast<double>(r.usage.peakKb) / 1024.0);
      if (std::getenv("SALVO_BENCH_PROFILE")) {
        // The order errors along the schedule: a backlog grows, a stall steps.
        std::printf("  order error by worker (ms):");
        for (std::size_t k = 0; k < r.orderErr.size(); k += 25)
          std::printf(" %zu:%.1f", k, static_cast<double>(r.orderErr[k]) / 1e6);
        std::printf("\n");
      }
      std::fflush(stdout);
      allOrders.insert(allOrders.end(), r.orderErr.begin(), r.orderErr.end());
      allDraws.insert(allDraws.end(), r.drawErr.begin(), r.drawErr.end());
      if (r.reaction >= 0) reactions.push_back(r.reaction);
    }
    std::printf("| %s | all | %.3f / %.3f / %.3f | %.3f / %.3f / %.3f | median %.3f | | | | | |\n",
                engine ? "engine" : "baseline", quantileMs(allOrders, 0.5),
                quantileMs(allOrders, 0.99), quantileMs(allOrders, 1.0), quantileMs(allDraws, 0.5),
                quantileMs(allDraws, 0.99), quantileMs(allDraws, 1.0), quantileMs(reactions, 0.5));
  }
  std::printf("\nload average: ");
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("%s\n", line.c_str());
  return 0;
}
