// The test draw's firing against the emulator, as the test draw mode fires it (its set-up on the
// run engine, then one coroutine per worker waiting on the corrected clock with waitUntil, the
// stream's workers handing their draws over ahead into writes held until the instant), side by
// side with a baseline that gives every worker its own thread polling the corrected clock every
// millisecond and sending on the same three warm clients (two over HTTP/1.1, one over HTTP/2).
// Two schedules: the form's defaults (35 draws over 50 ms) and a stream of 500 draws, one per
// millisecond.
//
// Every draw is paired with its own worker: the worker logs the reply it got, whose drawn card
// has an id of its own, and the emulator's journal keeps each reply beside its request. The
// firing error of a worker is its request's arrival minus its instant (start + delay):
//   - at the emulator: when the emulator read the request off the connection;
//   - on the wire: the kernel's receive stamp of the segment that carried it (a packet capture on
//     the private loopback), which leaves out the emulator's own scheduling. Segments pair with
//     requests per connection in order, one per request or one per burst fired at one instant.
// Each round runs in a child process of its own.
//
// Not Google Benchmark: the figures come from the journal, per request. Run:
//   build/bench/bench_test_draw_firing [rounds]

#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <optional>

#include "firing_capture.hpp"
#include "runtime/task_group.hpp"
#include "tls_wire.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/records.hpp"
#include "tui/run/test_draw.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";
constexpr int64_t kLottery = 200001;

struct Scenario {
  const char* name;
  run::TestDrawOptions options;
};

const Scenario kScenarios[] = {
    {"defaults (35 draws)", run::TestDrawOptions{}},
    {"stream of 500", run::TestDrawOptions{.fixedDelay1 = 20,
                                           .fixedDelay2 = 30,
                                           .streamStart = 0,
                                           .streamEnd = 499,
                                           .streamInterval = 1,
                                           .streamPeriodThread = 1}},
};

void noSettings(config::Config& cfg) {
  cfg.Purchase.Count = 1;
}

// The base client carries the lottery, as the test draw's set-up leaves it.
void fillLottery(request::Request& base, int64_t start) {
  base.activityId = 100001;
  base.lotteryId = kLottery;
  base.goodsId = 61255010259456;
  base.saleTime = start;
  base.count = 1;
}

class NoView final : public run::RunView {
 public:
  void showResult(const std::string&) override {}
  void showCards(const std::string&) override {}
};

// The reward burst and the sweep that follow the draws, cut short: they do not touch the firing.
run::Timings timings() {
  run::Timings t;
  t.burstPolls = 100;
  t.sweepPause = 1s;
  t.sweepCycles = 1;
  return t;
}

// ---- the mode
// ------------------------------------------------------------------------------------

void runEngine(const Setup& s, const run::TestDrawOptions& options) {
  Process p = makeProcess(s, noSettings);
  std::atomic<int64_t> couponUsable{0};
  NoView view;
  const std::string pinned = s.info["addresses"].at(1);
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
      .timings = timings()});
  auto ctx = std::make_shared<run::RunContext>();
  ctx->activity.ActId = 100001;
  ctx->activity.LotteryId = kLottery;
  ctx->activity.GoodsId = 61255010259456;
  ctx->activity.StartTime = s.sale;
  ctx->mode = run::PurchaseMode::CouponDynamic;
  ctx->settings = *p.cfg;
  ctx->base = p.base;
  run::TestDrawDeps deps{.engine = engine, .clock = *p.clock, .logger = p.log, .show = {}};
  engine.tasks().spawn("testDrawInit",
                       run::testDrawInit(std::move(deps), std::move(ctx), options, s.sale));
  if (!engine.waitIdle(60s)) std::fprintf(stderr, "the test draw did not end in 60 s\n");
  p.log->flush();
  p.loop->stop();
}

// ---- the baseline: a thread per worker, polling every millisecond ------------------------------

void runBaseline(const Setup& s, const run::TestDrawOptions& options) {
  Process p = makeProcess(s, noSettings);
  const std::string pinned = s.info["addresses"].at(1);
  fillLottery(*p.base, s.sale);
  const std::shared_ptr<request::Request> clients[] = {request::NewRequest(*p.base, pinned),
                                                       request::NewRequest(*p.base, pinned),
                                                       request::NewRequest2(*p.base, pinned)};
  auto& loop = *p.loop;
  auto& clock = *p.clock;
  auto& log = *p.log;
  auto send = [&](std::function<asio::awaitable<request::Reply>()> op) {
    return sendFromThread(loop, std::move(op));
  };
  const int64_t startMs = s.sale * 1000;
  auto tickUntil = [&](int64_t targetMs) { bench::tickUntil(clock, targetMs); };
  // Warmed one after the other, 3 s ahead, as the mode does; no worker fires before.
  tickUntil(startMs - 3000);
  for (const auto& client : clients)
    if (auto warmed = send([&] { return client->DrawItemKeepAlive(); }); !warmed)
      log.error(warmed.error().text());

  std::vector<std::thread> threads;
  for (const run::TestDrawWorker& w : run::testDrawWorkers(options)) {
    threads.emplace_back([&, w] {
      tickUntil(startMs + w.delay);
      const auto& client = clients[static_cast<int>(w.client)];
      auto reply = send([&] { return client->DrawItem(); });
      if (!reply) {
        log.error(reply.error().text());
        return;
      }
      logger::Fields f = logger::Data("thread", w.worker, "draw_delay", w.delay);
      run::append(f, run::timingFields(*reply));
      run::append(f, logger::Data("response", reply->body));
      log.info("抽卡尝试", std::move(f));
    });
  }
  for (auto& t : threads) t.join();
  p.log->flush();
  p.loop->stop();
}

// ---- one round in a child process, figures from the journal and the capture -------------------

// The id of the first card a draw reply carries, or -1.
int64_t cardId(const json& reply) {
  const json* item = &reply;
  for (const char* key : {"data", "item_list"}) {
    if (!item->is_object() || !item->contains(key)) return -1;
    item = &(*item)[key];
  }
  if (!item->is_array() || item->empty()) return -1;
  const json id = (*item)[0].value("/card_item/card_info/card_id"_json_pointer, json());
  return id.is_number_integer() ? id.get<int64_t>() : -1;
}

json parsedText(const json& v) {
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

struct Round {
  std::vector<int64_t> atEmulator, onWire;
  std::vector<int64_t> http1;  // on the wire, the fixed-delay draws of A and B alone
  int workers = 0, paired = 0;
};

// Two draws a round: both, as the least and the greatest.
std::string minAndMax(const std::vector<int64_t>& err) {
  if (err.empty()) return "n/a";
  return msText(quantileMs(err, 0.0)) + " / " + msText(quantileMs(err, 1.0));
}

std::string keyLogPath() {
  static const std::string path = "/tmp/salvo-bench-keys-" + std::to_string(getpid()) + ".log";
  return path;
}

Round runRound(salvo_test::Emulator& emu, const char* self, int scenario, bool engine, int round) {
  emu.reset();
  const int64_t sale = realtimeNs() / 1'000'000'000 + 8;
  emu.service("set_sale_time", {{"lottery_id", kLottery}, {"start_time", sale}});
  emu.service("set_draw_cnt", {{"lottery_id", kLottery}, {"draw_cnt", 100000}});
  const std::string logDir = emu.info().stateDir + "/bench-draw-log-" + std::to_string(scenario) +
                             (engine ? "e" : "b") + std::to_string(round);
  const std::string setupFile = emu.info().stateDir + "/bench-draw-setup.json";
  {
    std::ofstream out(setupFile);
    out << json{{"info", emu.info().raw}, {"keys", emu.keys()}, {"sale", sale}, {"log_dir", logDir}}
               .dump();
  }
  const std::string pinned = emu.info().addresses.at(1);
  WireCapture wire(pinned, true);
  if (!wire.ok()) std::fprintf(stderr, "no packet capture: %s\n", std::strerror(errno));
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--child", engine ? "engine" : "baseline", std::to_string(scenario).c_str(),
          setupFile.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  wire.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "round %d: the child ended with status %d\n", round, status);

  // Worker by card: the log of the round's process.
  std::map<int64_t, int64_t> delayOfCard;
  std::ifstream in(logDir + "/card.log");
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line, nullptr, false);
    if (r.is_discarded() || r.value("msg", "") != "抽卡尝试") continue;
    if (const int64_t id = cardId(parsedText(r.value("response", json()))); id >= 0)
      delayOfCard[id] = r["draw_delay"].get<int64_t>();
  }

  std::vector<json> served;
  for (auto& e : emu.journal())
    if (e["local_addr"] == pinned) served.push_back(std::move(e));
  std::vector<int64_t> delay(served.size(), -1);  // the worker's delay, -1: not a paired draw
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (served[i]["path"] != kDrawItem || !served[i].contains("reply")) continue;
    const auto found = delayOfCard.find(cardId(parsedText(served[i]["reply"])));
    if (found != delayOfCard.end()) delay[i] = found->second;
  }
  // On the wire: HTTP/2 requests by their stream, read back from the decrypted capture; the
  // HTTP/1.1 ones, one at a time on their connections, by their segments in order.
  std::map<int64_t, int64_t> wireOfCard;
  for (const H2Exchange& x : h2Exchanges(wire.segments, keyLogPath()))
    if (const int64_t id = cardId(json::parse(x.reply, nullptr, false)); id >= 0)
      wireOfCard[id] = x.sentNs;
  const std::vector<int64_t> inOrder =
      wireTimes(served, wire.segments, [&](std::size_t i) { return delay[i]; });
  std::vector<int64_t> onWire(served.size(), 0);
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (delay[i] < 0) continue;
    if (served[i]["http_version"] != "2") {
      onWire[i] = inOrder[i];
      continue;
    }
    const auto found = wireOfCard.find(cardId(parsedText(served[i]["reply"])));
    if (found != wireOfCard.end()) onWire[i] = found->second;
  }

  Round r;
  r.workers = static_cast<int>(run::testDrawWorkers(kScenarios[scenario].options).size());
  const int64_t startNs = sale * 1'000'000'000;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (delay[i] < 0) continue;
    ++r.paired;
    const int64_t instant = startNs + delay[i] * kMs;
    r.atEmulator.push_back(served[i]["rx_ns"].get<int64_t>() - instant);
    if (onWire[i] == 0) continue;
    r.onWire.push_back(onWire[i] - instant);
    if (served[i]["http_version"] != "2") r.http1.push_back(onWire[i] - instant);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    std::ifstream in(argv[4]);
    const json j = json::parse(in);
    const Setup s{.info = j["info"], .keys = j["keys"], .sale = j["sale"], .logDir = j["log_dir"]};
    const run::TestDrawOptions& o = kScenarios[std::atoi(argv[3])].options;
    if (std::string(argv[2]) == "engine")
      runEngine(s, o);
    else
      runBaseline(s, o);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Ahead of unrelated work on a shared machine; the emulator and the rounds inherit it.
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    std::fprintf(stderr, "running at normal priority (no right to raise it)\n");
  // The emulator (a child) logs its session secrets there, for reading the capture back.
  setenv("SALVO_EMULATOR_KEYLOG", keyLogPath().c_str(), 1);
  bool emulatorFailed = false;
  const auto started = salvo_test::startBenchEmulator(emulatorFailed);
  if (!started) return emulatorFailed ? 1 : 0;
  auto& emu = *started;

  std::printf(
      "test draws, %d rounds each; firing error = arrival - (start + delay), ms\n\n"
      "| schedule | variant | round | draws paired | at the emulator p50 / p99 / max | on the wire "
      "p50 / p99 / max | on the wire, paired | A and B (HTTP/1.1) on the wire min / max |\n"
      "|---|---|---|---|---|---|---|---|\n",
      rounds);
  for (int scenario = 0; scenario < static_cast<int>(std::size(kScenarios)); ++scenario) {
    for (bool engine : {true, false}) {
      const char* variant = engine ? "test draw mode (waitUntil)" : "baseline (thread + 1 ms poll)";
      Round all;
      for (int i = 0; i < rounds; ++i) {
        const Round r = runRound(emu, argv[0], scenario, engine, i);
        std::printf("| %s | %s | %d | %d of %d | %s | %s | %zu | %s |\n", kScenarios[scenario].name,
                    variant, i + 1, r.paired, r.workers, spread(r.atEmulator).c_str(),
                    spread(r.onWire).c_str(), r.onWire.size(), minAndMax(r.http1).c_str());
        std::fflush(stdout);
        all.atEmulator.insert(all.atEmulator.end(), r.atEmulator.begin(), r.atEmulator.end());
        all.onWire.insert(all.onWire.end(), r.onWire.begin(), r.onWire.end());
        all.http1.insert(all.http1.end(), r.http1.begin(), r.http1.end());
        all.paired += r.paired;
        all.workers += r.workers;
      }
      std::printf("| %s | %s | all | %d of %d | %s | %s | %zu | %s |\n", kScenarios[scenario].name,
                  variant, all.paired, all.workers, spread(all.atEmulator).c_str(),
                  spread(all.onWire).c_str(), all.onWire.size(), minAndMax(all.http1).c_str());
    }
  }
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("\nload average: %s\n", line.c_str());
  std::remove(keyLogPath().c_str());
  return 0;
}
