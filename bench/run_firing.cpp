// A sale run's firing against the emulator: 500 order workers spread over −200..+300 ms around
// the sale and 200 timed draws over −700..−500 ms (before the orders, so that the immediate
// draw after the first accepted order is the only draw that follows it in the baseline), as the run
// engine fires them (coroutines on the network loop, one waitUntil queue), side by side with a
// baseline that gives every worker its own thread polling the corrected clock every millisecond and
// sending on the same clients.
//
// Figures per round, from the emulator's journal, the loopback and the client process:
//   - firing error at the emulator: when the emulator read the request off the connection minus
//     the worker's instant (sale + delay), arrivals and instants both sorted;
//   - firing error on the wire: the same with the kernel's receive timestamp of the segment that
//     carried the request (a packet capture on the private loopback), which leaves out the
//     emulator's own scheduling;
//   - reaction: arrival of the immediate draw minus arrival of the first accepted order (so it
//     includes the emulator's time to answer that order, the same for both), and the draw on the
//     wire minus the moment the emulator handed that order's reply to the connection;
//   - CPU of the client process while its workers wait (from T − 2.5 s, provided they all exist
//     by then, to T − 0.8 s) and while they fire (T − 0.8 s .. T + 1 s), the emulator's CPU over
//     the same firing window, RSS while waiting, peak RSS (VmHWM) of the round.
// Each round runs in a child process of its own, so that RSS and CPU belong to that round alone.
//
// The benchmark raises its priority (nice −10, inherited by the emulator and the rounds) when it
// may, so that unrelated load on a shared machine disturbs it less.
//
// Not Google Benchmark: the figures come from the journal, per request. Run:
//   build/bench/bench_run_firing [rounds] [errors.csv]
// and plot the CSV with bench/plot_firing.py.

#include <sys/resource.h>
#include <sys/wait.h>

#include <mutex>
#include <optional>

#include "firing_capture.hpp"
#include "net/json_path.hpp"
#include "runtime/latch.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/records.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr int kOrders = 500;  // one per millisecond, −200 .. +299
constexpr int kDraws = 200;   // one per millisecond, −700 .. −501
constexpr int64_t kFirstDraw = -700;
constexpr const char* kCouponUse = "/x/vas/dlc_act/coupon/use";
constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";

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

// The run's schedules: the orders and the timed draws of the header.
void configureRun(config::Config& cfg) {
  auto& pur = cfg.Purchase;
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
  Process p = makeProcess(s, configureRun);
  run::PurchasePlan plan;
  plan.mode = run::PurchaseMode::CouponFlexible;
  if (auto ok = run::updateSchedules(plan, p.cfg->Purchase); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    std::exit(2);
  }
  CountingView view;
  run::Timings timings;
  timings.sweepPause = 4s;  // one sweep cycle after the firing, not a minute of them
  timings.sweepCycles = 1;
  const std::string pinned = s.info["addresses"].at(1);
  std::atomic<int64_t> couponUsable{0};
  run::Engine engine(run::Engine::Deps{
      .loop = *p.loop,
      .clock = *p.clock,
      .config = p.cfg,
      .logger = p.log,
      .request = p.base,
      .couponUsable = couponUsable,
      .view = view,
      .chooseAddress = [pinned](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
        co_return pinned;
      },
      .timings = timings});
  if (auto ok = engine.purchase(plan, lottery(s.sale), true); !ok) {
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
  Process p = makeProcess(s, configureRun);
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
    return sendFromThread(loop, std::move(op));
  };
  const int64_t saleMs = s.sale * 1000;
  auto tickUntil = [&](int64_t targetMs) { bench::tickUntil(clock, targetMs); };
  runtime::Latch drawLock;
  std::mutex detachedMutex;
  std::vector<std::thread> detached;

  // The immediate draw goes on the draw client's connection with a batch of 2, so that the
  // journal tells it from the timed draws.
  auto immediateReq = std::make_shared<request::Request>();
  immediateReq->logger = drawReq->logger;
  immediateReq->client = drawReq->client;
  immediateReq->profile = drawReq->profile;
  immediateReq->loop = drawReq->loop;
  immediateReq->activityId = drawReq->activityId;
  immediateReq->lotteryId = drawReq->lotteryId;
  immediateReq->shareCredentialsOf(*drawReq);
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
  std::vector<int64_t> wireOrderErr, wireDrawErr;  // empty: the segments did not map to requests
  int64_t reaction = -1;     // arrival of the order to arrival of the draw, at the emulator
  int64_t replyToDraw = -1;  // the order's reply handed to the connection to the draw on the wire
  int accepted = 0;
  Usage usage;
  double emulatorCpuFirePct = 0;  // the emulator's share of a core over the firing
};

// Arrivals against the workers' instants (sale + first + k ms), both in order; only the first
// `count` arrivals are the workers'.
std::vector<int64_t> firingErrors(std::vector<int64_t> arrivals, int64_t firstMs, int count,
                                  int64_t saleNs) {
  std::sort(arrivals.begin(), arrivals.end());
  arrivals.resize(std::min<std::size_t>(arrivals.size(), static_cast<std::size_t>(count)));
  std::vector<int64_t> err;
  for (std::size_t k = 0; k < arrivals.size(); ++k)
    err.push_back(arrivals[k] - (saleNs + (firstMs + static_cast<int64_t>(k)) * kMs));
  return err;
}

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

  WireCapture wire(emu.info().addresses.at(1));
  double emulatorCpu = 0;
  std::thread emulatorUsage([&] {  // same window as the client's "CPU firing"
    sleepUntilNs(sale * 1'000'000'000 - 800 * kMs);
    const int64_t c0 = processCpuNsOf(emu.pid()), w0 = realtimeNs();
    sleepUntilNs(sale * 1'000'000'000 + 1000 * kMs);
    const int64_t c1 = processCpuNsOf(emu.pid()), w1 = realtimeNs();
    emulatorCpu = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(w1 - w0);
  });
  if (!wire.ok()) std::fprintf(stderr, "no packet capture: %s\n", std::strerror(errno));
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
  wire.stop();
  emulatorUsage.join();
  r.emulatorCpuFirePct = emulatorCpu;

  const int64_t saleNs = sale * 1'000'000'000;
  const std::string pinned = emu.info().addresses.at(1);
  std::vector<json> served;
  for (auto& e : emu.journal())
    if (e["local_addr"] == pinned) served.push_back(std::move(e));
  const std::vector<int64_t> onWire = wireTimes(served, wire.segments);
  const auto rx = [&](std::size_t i) { return served[i]["rx_ns"].get<int64_t>(); };
  std::vector<std::size_t> orderIdx, drawIdx;
  std::optional<std::size_t> marked;  // the baseline's immediate draw, known by its batch
  for (std::size_t i = 0; i < served.size(); ++i) {
    const json& e = served[i];
    if (e["path"] == kCouponUse && param(e, "mobi_app").empty()) orderIdx.push_back(i);
    if (e["path"] != kDrawItem || param(e, "csrf").empty()) continue;
    if (!engine && param(e, "lottery_num") == "2")
      marked = i;
    else
      drawIdx.push_back(i);
  }
  const auto byArrival = [&](std::size_t a, std::size_t b) { return rx(a) < rx(b); };
  std::sort(orderIdx.begin(), orderIdx.end(), byArrival);
  std::sort(drawIdx.begin(), drawIdx.end(), byArrival);
  const auto times = [](const std::vector<std::size_t>& idx, auto at) {
    std::vector<int64_t> out;
    for (std::size_t i : idx) out.push_back(at(i));
    return out;
  };
  const auto wireAt = [&](std::size_t i) { return onWire[i]; };
  const std::vector<int64_t> orders = times(orderIdx, rx), draws = times(drawIdx, rx);
  const std::vector<int64_t> wireOrders = times(orderIdx, wireAt);
  const std::vector<int64_t> wireDraws = times(drawIdx, wireAt);
  const auto mapped = [](const std::vector<int64_t>& v) {
    return std::find(v.begin(), v.end(), int64_t{0}) == v.end();
  };
  // The timed draws come first: the engine's immediate draw follows the first accepted order and
  // its draw-count chain (started by the first timed draw) begins 0.3 s after the sale.
  r.orderErr = firingErrors(orders, -200, kOrders, saleNs);
  r.drawErr = firingErrors(draws, kFirstDraw, kDraws, saleNs);
  if (mapped(wireOrders)) r.wireOrderErr = firingErrors(wireOrders, -200, kOrders, saleNs);
  if (mapped(wireDraws)) r.wireDrawErr = firingErrors(wireDraws, kFirstDraw, kDraws, saleNs);
  const std::size_t timedCount = std::min<std::size_t>(kDraws, draws.size());
  // The first order at or after the sale is accepted (coupons are left).
  const auto first = std::lower_bound(orders.begin(), orders.end(), saleNs);
  std::optional<std::size_t> immediate = marked;
  if (engine && drawIdx.size() > timedCount) immediate = drawIdx[timedCount];
  if (first != orders.end() && immediate) {
    const json& accepted = served[orderIdx[static_cast<std::size_t>(first - orders.begin())]];
    if (rx(*immediate) > *first) r.reaction = rx(*immediate) - *first;
    if (accepted.contains("tx_ns") && onWire[*immediate] != 0)
      r.replyToDraw = onWire[*immediate] - accepted["tx_ns"].get<int64_t>();
  }
  if (orders.size() != static_cast<std::size_t>(kOrders) || timedCount != kDraws)
    std::fprintf(stderr, "round %d: %zu orders and %zu timed draws arrived\n", round, orders.size(),
                 timedCount);
  const json st = emu.service("state")["state"];
  r.accepted = static_cast<int>(st["used_coupons"].size());
  return r;
}

// One line per worker: its error at the emulator and on the wire (empty where not mapped).
void writeCsv(std::FILE* csv, const char* variant, int round, const char* kind,
              const std::vector<int64_t>& atEmulator, const std::vector<int64_t>& onWire) {
  for (std::size_t k = 0; k < atEmulator.size(); ++k) {
    std::fprintf(csv, "%s,%d,%s,%zu,%.4f,", variant, round, kind, k,
                 static_cast<double>(atEmulator[k]) / 1e6);
    if (k < onWire.size()) std::fprintf(csv, "%.4f", static_cast<double>(onWire[k]) / 1e6);
    std::fprintf(csv, "\n");
  }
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
  bool emulatorFailed = false;
  const auto started = salvo_test::startBenchEmulator(emulatorFailed);
  if (!started) return emulatorFailed ? 1 : 0;
  auto& emu = *started;

  std::printf(
      "%d order workers over -200..+299 ms, %d timed draws over %lld..%lld ms, %d "
      "rounds each\n\n",
      kOrders, kDraws, static_cast<long long>(kFirstDraw),
      static_cast<long long>(kFirstDraw + kDraws - 1), rounds);
  std::FILE* csv = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
  if (csv) std::fprintf(csv, "variant,round,kind,worker,emulator_error_ms,wire_error_ms\n");
  std::printf(
      "| variant | round | order error p50 / p99 / max (ms), at the emulator | on the wire | "
      "draw error, at the emulator | on the wire | reaction (ms), arrival to arrival | reply to "
      "draw on the wire | workers ready (s before T) | CPU waiting | CPU firing | emulator CPU "
      "firing | RSS waiting (MiB) | peak RSS (MiB) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (bool engine : {true, false}) {
    const char* variant = engine ? "engine" : "baseline";
    Round all;
    std::vector<int64_t> reactions, replyToDraws;
    for (int i = 0; i < rounds; ++i) {
      Round r = runRound(emu, argv[0], engine, i);
      std::printf(
          "| %s | %d | %s | %s | %s | %s | %.3f | %s | %.2f | %.1f %% | %.1f %% | %.1f %% | %.1f "
          "| %.1f |\n",
          engine ? "engine (coroutines, waitUntil)" : "baseline (thread + 1 ms poll)", i + 1,
          spread(r.orderErr).c_str(), spread(r.wireOrderErr).c_str(), spread(r.drawErr).c_str(),
          spread(r.wireDrawErr).c_str(), static_cast<double>(r.reaction) / 1e6,
          r.replyToDraw >= 0 ? msText(static_cast<double>(r.replyToDraw) / 1e6).c_str() : "n/a",
          r.usage.readyBeforeSaleS, r.usage.cpuWaitPct, r.usage.cpuFirePct, r.emulatorCpuFirePct,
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
      if (csv) {
        writeCsv(csv, variant, i + 1, "order", r.orderErr, r.wireOrderErr);
        writeCsv(csv, variant, i + 1, "draw", r.drawErr, r.wireDrawErr);
      }
      for (auto [from, to] : {std::pair{&r.orderErr, &all.orderErr},
                              {&r.drawErr, &all.drawErr},
                              {&r.wireOrderErr, &all.wireOrderErr},
                              {&r.wireDrawErr, &all.wireDrawErr}})
        to->insert(to->end(), from->begin(), from->end());
      if (r.reaction >= 0) reactions.push_back(r.reaction);
      if (r.replyToDraw >= 0) replyToDraws.push_back(r.replyToDraw);
    }
    std::printf("| %s | all | %s | %s | %s | %s | median %.3f | median %s | | | | | | |\n", variant,
                spread(all.orderErr).c_str(), spread(all.wireOrderErr).c_str(),
                spread(all.drawErr).c_str(), spread(all.wireDrawErr).c_str(),
                quantileMs(reactions, 0.5),
                replyToDraws.empty() ? "n/a" : msText(quantileMs(replyToDraws, 0.5)).c_str());
  }
  if (csv) std::fclose(csv);
  std::printf("\nload average: ");
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("%s\n", line.c_str());
  return 0;
}
