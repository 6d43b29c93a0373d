// A card-activity sale against the emulator: 300 order workers at one instant, on three pinned
// HTTP/2 clients of 100 workers each, each worker starting its pray burst beside its order, as
// the card-activity run fires them (coroutines on the network loop, waitUntil), side by side
// with a baseline that gives every worker its own thread polling the corrected clock every
// millisecond, then sending its order on the same pool of clients while a second thread of its
// own sends the pray burst.
//
// Figures per round, from a packet capture of the pinned address read back with the emulator's
// TLS session secrets (see tls_wire.hpp), so every request is known by its stream and its reply:
//   - order firing error on the wire: the segment that completed each order's HEADERS frame
//     minus the sale instant, and per client the spread from its first order to its last;
//   - pray requests per second: the prays on the wire over the second after the sale;
//   - the client process's CPU over T − 0.5 s .. T + 1.5 s (100 % is one core).
// The pray bursts are 100 attempts 10 ms apart (a second) instead of a thousand: the emulator
// answers a few thousand requests a second, and ten seconds of 300 bursts would only measure
// its backlog. Each round runs in a child process of its own.
//
// Two more cases (each its own command):
//   - "prays": the pray load. Orders of a spread schedule (−1500..−500 step 100 × 2) and of 300
//     workers at one instant, with production bursts (1000 prays 10 ms apart, never winning)
//     and, alternating in the same run, without prays; the emulator at a stream limit of 128
//     with 30 ms of latency. Each order's lateness on the wire is the segment that completed its
//     HEADERS minus its own worker's instant: per connection, orders in stream order are the
//     client's workers in hand-over order (both schedules give every client the same instants,
//     so no pairing by time is needed). Also the prays on the wire, those skipped, and the run
//     process's peak memory.
//   - "setup": the run's set-up from the address choice to "ready" (every pool client made and
//     warmed) for 100, 1000 and 10 000 workers, each in a fresh process.
//
// Not Google Benchmark: the figures come from the capture, per request. Run:
//   build/bench/bench_play_firing [rounds] [engine]
//   build/bench/bench_play_firing prays [rounds]
//   build/bench/bench_play_firing setup

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <optional>

#include "firing_capture.hpp"
#include "net/json_path.hpp"
#include "net/trust_store.hpp"
#include "runtime/task_group.hpp"
#include "tls_wire.hpp"
#include "tui/run/client_pool.hpp"
#include "tui/run/play.hpp"
#include "tui/run/run_status.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr int kWorkers = 300;
constexpr int kPrayAttempts = 100;
constexpr auto kPraySpacing = 10ms;
constexpr int64_t kCardActivity = 434200710217808;

void noSettings(config::Config&) {}

tui::CardActivity cardActivity(int64_t sale) {
  tui::CardActivity a;
  a.ActivityID = kCardActivity;
  a.SpuID = 500001;
  a.SkuID = 600001;
  a.Price = 1990;
  a.SaleTime = sale;
  return a;
}

const config::CardActivity kSettings{
    .Count = 1, .OrderStart = 0, .OrderEnd = 1, .OrderInterval = 1, .OrderPeriodThread = kWorkers};

// ---- the run ---------------------------------------------------------------------------------

void runEngine(const Setup& s) {
  Process p = makeProcess(s, noSettings);
  p.loop->setErrorHandler(
      [](const runtime::Error& e) { std::fprintf(stderr, "escaped: %s\n", e.text().c_str()); });
  auto group = runtime::TaskGroup::make(*p.loop);
  const std::string pinned = s.info["addresses"].at(1);
  run::PlayDeps deps;
  deps.group = group;
  deps.clock = p.clock.get();
  deps.logger = p.log;
  deps.base = p.base;
  deps.chooseAddress = [pinned](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
    co_return pinned;
  };
  deps.prayAttempts = kPrayAttempts;
  auto status = std::make_shared<run::RunStatus>(s.sale * 1000);
  deps.status = status;
  deps.praySpacing = kPraySpacing;
  auto r = run::cardActivityRun(cardActivity(s.sale), kSettings);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(2);
  }
  group->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(std::move(deps), *r));
  if (!group->waitIdle(90s)) std::fprintf(stderr, "the run did not end in 90 s\n");
  const auto snap = status->snapshot();
  if (snap.transportErrors > 0 || snap.sent != kWorkers)
    std::fprintf(stderr, "the run sent %lld orders; %lld ended in a transport error (%s)\n",
                 static_cast<long long>(snap.sent), static_cast<long long>(snap.transportErrors),
                 snap.failure.c_str());
  p.loop->stop();
}

// ---- the baseline: a thread per worker, polling every millisecond ------------------------------

void runBaseline(const Setup& s) {
  Process p = makeProcess(s, noSettings);
  const std::string pinned = s.info["addresses"].at(1);
  const tui::CardActivity a = cardActivity(s.sale);
  const run::ClientPool pool =
      run::ClientPool::forWorkers(*p.base, pinned, kWorkers, [](request::Request& c) {
        c.setCookies(request::accountCookies(*c.account()));
        c.activityId = kCardActivity;
      });
  auto& loop = *p.loop;
  auto& clock = *p.clock;
  auto send = [&](std::function<asio::awaitable<request::Reply>()> op) {
    return sendFromThread(loop, std::move(op));
  };
  const int64_t saleMs = s.sale * 1000;
  auto tickUntil = [&](int64_t targetMs) { bench::tickUntil(clock, targetMs); };
  tickUntil(saleMs - 3000);
  for (int64_t k = 0; k < kWorkers; k += 100) {
    const auto& client = pool.ofWorker(k);
    (void)send([&] { return client->CardActivityCreateOrderKeepAlive(); });
  }
  std::vector<std::thread> threads;
  std::mutex prayMutex;
  std::vector<std::thread> prays;
  for (int k = 0; k < kWorkers; ++k) {
    threads.emplace_back([&, k] {
      const auto& client = pool.ofWorker(k);
      tickUntil(saleMs);
      {
        std::lock_guard lock(prayMutex);
        prays.emplace_back([&] {
          for (int i = 0; i < kPrayAttempts; ++i) {
            auto reply = send([&] { return client->CardActivityDoPray(kCardActivity, 10); });
            if (reply) {
              const net::JsonReader j(net::trim(reply->body));
              if (!j.list("list").empty() || !j.list("data.list").empty()) return;
            }
            std::this_thread::sleep_for(kPraySpacing);
          }
        });
      }
      (void)send([&] {
        return client->CardActivityCreateOrder(a.SpuID, a.SkuID, a.Price, a.ActivityID, 1);
      });
    });
  }
  for (auto& t : threads) t.join();
  for (auto& t : prays) t.join();
  p.loop->stop();
}

// ---- the pray load and the set-up time ---------------------------------------------------------

void printLoad() {
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("\nload average: %s\n", line.c_str());
}

constexpr int kLoadStreams = 128;
constexpr int kLoadLatencyMs = 30;
constexpr int kLoadPrayAttempts = 1000;

struct LoadCase {
  const char* name;
  config::CardActivity settings;
};
const LoadCase kLoadCases[] = {
    {"-1500..-500 step 100 x 2",
     {.Count = 1,
      .OrderStart = -1500,
      .OrderEnd = -500,
      .OrderInterval = 100,
      .OrderPeriodThread = 2}},
    {"300 workers at one instant",
     {.Count = 1, .OrderStart = 0, .OrderEnd = 1, .OrderInterval = 1, .OrderPeriodThread = 300}},
};

config::CardActivity settingsOf(const json& j) {
  return {.Count = 1,
          .OrderStart = j["start"],
          .OrderEnd = j["end"],
          .OrderInterval = j["interval"],
          .OrderPeriodThread = j["threads"]};
}

// A card-activity run of the setup's schedule; writes what it saw to the setup's result file.
// With `setupOnly` it ends once the run is ready, with the set-up's duration.
void runLoad(const Setup& s, const json& j, bool setupOnly) {
  Process p = makeProcess(s, noSettings);
  p.loop->setErrorHandler(
      [](const runtime::Error& e) { std::fprintf(stderr, "escaped: %s\n", e.text().c_str()); });
  auto group = runtime::TaskGroup::make(*p.loop);
  const std::string pinned = s.info["addresses"].at(1);
  std::atomic<int64_t> chosenNs{0};
  run::PlayDeps deps;
  deps.group = group;
  deps.clock = p.clock.get();
  deps.logger = p.log;
  deps.base = p.base;
  deps.chooseAddress =
      [pinned, &chosenNs](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
    chosenNs = realtimeNs();
    co_return pinned;
  };
  deps.prayAttempts = j["prays"];
  deps.praySpacing = kPraySpacing;
  auto status = std::make_shared<run::RunStatus>(s.sale * 1000);
  deps.status = status;
  auto r = run::cardActivityRun(cardActivity(s.sale), settingsOf(j["schedule"]));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(2);
  }
  group->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(std::move(deps), *r));
  json out;
  if (setupOnly) {
    while (status->snapshot().phase < run::RunPhase::Ready) std::this_thread::sleep_for(100us);
    out["setup_ns"] = realtimeNs() - chosenNs.load();
  } else {
    if (!group->waitIdle(120s)) std::fprintf(stderr, "the run did not end in 120 s\n");
    const auto snap = status->snapshot();
    out["skipped"] = snap.skipped;
    out["transport_errors"] = snap.transportErrors;
  }
  out["peak_rss_kb"] = peakRssKb();
  std::ofstream(j["result"].get<std::string>()) << out.dump();
  std::fflush(nullptr);
  std::_Exit(0);  // the set-up's workers wait for a sale minutes away
}

// The emulator of a load round: fresh each round, at the stream limit of a real front end.
std::unique_ptr<salvo_test::Emulator> loadEmulator() {
  auto started = salvo_test::Emulator::start(
      {.socks = false, .addresses = {}, .h2Streams = kLoadStreams, .http1 = true});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return nullptr;
  }
  return std::move(started.value());
}

// Starts the child for one load round or set-up measure; returns its result once it ended.
json runLoadChild(salvo_test::Emulator& emu, const char* self, const char* mode, int64_t sale,
                  const config::CardActivity& schedule, int64_t prays) {
  const std::string setupFile = emu.info().stateDir + "/bench-load-setup.json";
  const std::string resultFile = emu.info().stateDir + "/bench-load-result.json";
  std::remove(resultFile.c_str());
  std::ofstream(setupFile) << json{
      {"info", emu.info().raw},
      {"keys", emu.keys()},
      {"sale", sale},
      {"log_dir", emu.info().stateDir + "/bench-load-log"},
      {"schedule",
       {{"start", schedule.OrderStart},
        {"end", schedule.OrderEnd},
        {"interval", schedule.OrderInterval},
        {"threads", schedule.OrderPeriodThread}}},
      {"prays", prays},
      {"result", resultFile}}.dump();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--child", mode, setupFile.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "the %s child ended with status %d\n", mode, status);
  std::ifstream in(resultFile);
  const json result = json::parse(in, nullptr, false);
  return result.is_discarded() ? json::object() : result;
}

struct LoadRound {
  std::vector<int64_t> lateness;  // each order's HEADERS on the wire minus its instant
  int orders = 0, prays = 0;
  int64_t skipped = 0, transportErrors = 0, peakRssKb = 0;
};

LoadRound runLoadRound(const char* self, const LoadCase& c, bool praysOn,
                       const std::string& keyLog) {
  LoadRound r;
  const auto emuOwned = loadEmulator();
  if (!emuOwned) std::exit(1);
  auto& emu = *emuOwned;
  const std::string pinned = emu.info().addresses.at(1);
  emu.latency(pinned, kLoadLatencyMs);
  const int64_t sale = realtimeNs() / 1'000'000'000 + 8;
  emu.service("set_account", {{"bcoin_balance", 10'000'000}});
  emu.service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
  emu.service("set_play", {{"play", "card_activity"}, {"stock", 0}});  // no pray ever wins
  WireCapture wire(pinned, true);
  if (!wire.ok()) std::fprintf(stderr, "no packet capture: %s\n", std::strerror(errno));
  const json result =
      runLoadChild(emu, self, "load", sale, c.settings, praysOn ? kLoadPrayAttempts : 0);
  wire.stop();
  if (wire.dropped > 0)
    std::fprintf(stderr, "the capture lost %u packets; a connection with a gap is not read\n",
                 wire.dropped);
  r.skipped = result.value("skipped", int64_t{0});
  r.transportErrors = result.value("transport_errors", int64_t{0});
  r.peakRssKb = result.value("peak_rss_kb", int64_t{0});

  // The instants of one client's workers, in hand-over order; every client has the same ones.
  const auto& st = c.settings;
  std::vector<int64_t> instants;
  for (int64_t d = st.OrderStart; d < st.OrderEnd; d += st.OrderInterval)
    for (int64_t k = 0; k < st.OrderPeriodThread; ++k) instants.push_back(sale * 1000 + d);
  if (instants.size() > 100 && st.OrderStart + st.OrderInterval < st.OrderEnd) {
    std::fprintf(stderr, "this schedule's clients differ: pair them by client first\n");
    std::exit(2);
  }
  std::map<uint16_t, std::vector<const H2Exchange*>> perConnection;
  const auto exchanges = h2Exchanges(wire.segments, keyLog);
  for (const H2Exchange& x : exchanges) {
    if (x.request.find("\"sku_id\"") != std::string::npos)
      perConnection[x.clientPort].push_back(&x);
    else if (x.request.empty() && x.sentNs >= (sale * 1000 + st.OrderStart) * kMs)
      ++r.prays;  // the warm-ups went out seconds before
  }
  for (auto& [port, orders] : perConnection) {
    std::sort(orders.begin(), orders.end(),
              [](const H2Exchange* a, const H2Exchange* b) { return a->stream < b->stream; });
    const std::size_t per = std::min<std::size_t>(instants.size(), 100);
    for (std::size_t i = 0; i < orders.size() && i < per; ++i)
      r.lateness.push_back(orders[i]->sentNs - instants[i] * kMs);
    r.orders += static_cast<int>(orders.size());
  }
  return r;
}

int runPrayLoad(const char* self, int rounds) {
  const std::string keyLog = "/tmp/salvo-bench-keys-" + std::to_string(getpid()) + ".log";
  setenv("SALVO_EMULATOR_KEYLOG", keyLog.c_str(), 1);
  std::printf(
      "pray load: bursts of %d prays %lld ms apart that never win, emulator at %d streams and "
      "%d ms latency; prays on and off alternate, %d rounds each\n\n| schedule | prays | round | "
      "orders on the wire | lateness p50 / p99 / max (ms) | prays on the wire | prays skipped | "
      "transport errors | peak memory of the run |\n|---|---|---|---|---|---|---|---|---|\n",
      kLoadPrayAttempts, static_cast<long long>(kPraySpacing.count()), kLoadStreams, kLoadLatencyMs,
      rounds);
  const char* only = std::getenv("SALVO_BENCH_CASE");  // a schedule's name: that one alone
  for (const LoadCase& c : kLoadCases) {
    if (only && std::string(only) != c.name) continue;
    std::map<bool, std::vector<int64_t>> all;
    for (int i = 0; i < rounds; ++i)
      for (const bool praysOn : {true, false}) {
        const LoadRound r = runLoadRound(self, c, praysOn, keyLog);
        std::printf("| %s | %s | %d | %d | %s | %d | %lld | %lld | %.1f MB |\n", c.name,
                    praysOn ? "on" : "off", i + 1, r.orders, spread(r.lateness).c_str(), r.prays,
                    static_cast<long long>(r.skipped), static_cast<long long>(r.transportErrors),
                    static_cast<double>(r.peakRssKb) / 1024.0);
        std::fflush(stdout);
        all[praysOn].insert(all[praysOn].end(), r.lateness.begin(), r.lateness.end());
      }
    for (const bool praysOn : {true, false})
      std::printf("| %s | %s | all | %zu | %s | | | | |\n", c.name, praysOn ? "on" : "off",
                  all[praysOn].size(), spread(all[praysOn]).c_str());
  }
  std::remove(keyLog.c_str());
  printLoad();
  return 0;
}

// What each pinned client paid for its trust store when it loaded one of its own, against what
// a client pays now that the process shares one, in milliseconds (median of 5).
void trustStoreCost(const std::string& caFile) {
  std::vector<int64_t> own, shared;
  for (int i = 0; i < 5; ++i) {
    int64_t t0 = realtimeNs();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    own.push_back(realtimeNs() - t0);
    SSL_CTX_free(ctx);
    t0 = realtimeNs();
    ctx = SSL_CTX_new(TLS_client_method());
    net::detail::useSharedTrustStore(ctx, caFile);
    shared.push_back(realtimeNs() - t0);
    SSL_CTX_free(ctx);
  }
  std::printf(
      "trust store per client: a store of its own %s ms, the shared one %s ms (the first "
      "of the process loads it)\n\n",
      msText(quantileMs(own, 0.5)).c_str(), msText(quantileMs(shared, 0.5)).c_str());
}

int runSetupTimes(const char* self) {
  {
    const auto emu = loadEmulator();
    if (!emu) return 1;
    trustStoreCost(emu->info().caFile);
  }
  std::printf(
      "set-up of a card-activity run from the address choice to ready (every pool client made "
      "and warmed), a fresh process each\n\n| workers | clients | set-up (ms) | peak memory |\n"
      "|---|---|---|---|\n");
  for (const int workers : {100, 1000, 10000}) {
    for (int i = 0; i < 3; ++i) {
      const auto emu = loadEmulator();
      if (!emu) return 1;
      const int64_t sale = realtimeNs() / 1'000'000'000 + 600;
      const json result = runLoadChild(*emu, self, "setup", sale,
                                       {.Count = 1,
                                        .OrderStart = 0,
                                        .OrderEnd = 1,
                                        .OrderInterval = 1,
                                        .OrderPeriodThread = workers},
                                       0);
      std::printf("| %d | %d | %.1f | %.1f MB |\n", workers, (workers + 99) / 100,
                  static_cast<double>(result.value("setup_ns", int64_t{0})) / 1e6,
                  static_cast<double>(result.value("peak_rss_kb", int64_t{0})) / 1024.0);
      std::fflush(stdout);
    }
  }
  printLoad();
  return 0;
}

// ---- one round in a child process --------------------------------------------------------------

struct Round {
  std::vector<int64_t> orderErr;
  std::vector<int64_t> clientSpread;  // first to last order of each client
  int orders = 0, prays = 0, praysFirstSecond = 0, unpaired = 0;
  double cpuPct = 0;
};

bool isPray(const json& reply) {
  return reply.is_object() &&
         (reply.contains("list") ||
          (reply.contains("data") && reply["data"].is_object() && reply["data"].contains("list")));
}

Round runRound(salvo_test::Emulator& emu, const char* self, bool engine, int round,
               const std::string& keyLog) {
  emu.reset();
  const int64_t sale = realtimeNs() / 1'000'000'000 + 8;
  emu.service("set_account", {{"bcoin_balance", 10'000'000}});
  emu.service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
  emu.service("set_play", {{"play", "card_activity"}, {"stock", 10}});
  const std::string setupFile = emu.info().stateDir + "/bench-play-setup.json";
  {
    std::ofstream out(setupFile);
    out << json{{"info", emu.info().raw},
                {"keys", emu.keys()},
                {"sale", sale},
                {"log_dir", emu.info().stateDir + "/bench-play-log-" + std::to_string(round) +
                                (engine ? "e" : "b")}}
               .dump();
  }
  WireCapture wire(emu.info().addresses.at(1), true);
  if (!wire.ok()) std::fprintf(stderr, "no packet capture: %s\n", std::strerror(errno));
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--child", engine ? "engine" : "baseline", setupFile.c_str(),
          static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const int64_t saleNs = sale * 1'000'000'000;
  sleepUntilNs(saleNs - 500 * kMs);
  const int64_t c0 = processCpuNsOf(pid), w0 = realtimeNs();
  sleepUntilNs(saleNs + 1500 * kMs);
  const int64_t c1 = processCpuNsOf(pid), w1 = realtimeNs();
  int status = 0;
  waitpid(pid, &status, 0);
  wire.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "round %d: the child ended with status %d\n", round, status);
  if (wire.dropped > 0)
    std::fprintf(stderr,
                 "round %d: the capture lost %u packets; a connection with a gap is not read\n",
                 round, wire.dropped);

  Round r;
  r.cpuPct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(w1 - w0);
  std::map<uint16_t, std::pair<int64_t, int64_t>> perClient;
  for (const H2Exchange& x : h2Exchanges(wire.segments, keyLog)) {
    if (x.sentNs < saleNs - 100 * kMs) continue;  // the warm-ups
    const json reply = json::parse(x.reply, nullptr, false);
    if (reply.is_discarded()) {
      ++r.unpaired;
      continue;
    }
    if (isPray(reply)) {
      ++r.prays;
      if (x.sentNs < saleNs + 1000 * kMs) ++r.praysFirstSecond;
      continue;
    }
    ++r.orders;
    r.orderErr.push_back(x.sentNs - saleNs);
    auto [it, fresh] = perClient.try_emplace(x.clientPort, x.sentNs, x.sentNs);
    it->second.first = std::min(it->second.first, x.sentNs);
    it->second.second = std::max(it->second.second, x.sentNs);
  }
  for (const auto& [port, span] : perClient) r.clientSpread.push_back(span.second - span.first);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    std::ifstream in(argv[3]);
    const json j = json::parse(in);
    const Setup s{.info = j["info"], .keys = j["keys"], .sale = j["sale"], .logDir = j["log_dir"]};
    const std::string mode = argv[2];
    if (mode == "engine")
      runEngine(s);
    else if (mode == "load" || mode == "setup")
      runLoad(s, j, mode == "setup");
    else
      runBaseline(s);
    return 0;
  }
  if (argc > 1 && (std::string(argv[1]) == "prays" || std::string(argv[1]) == "setup")) {
    if (std::string why = salvo_test::enterPrivateNetwork(); !why.empty()) {
      if (::geteuid() != 0) {
        std::printf("skipped: the emulator binds port 443 (%s)\n", why.c_str());
        return 0;
      }
      std::fprintf(stderr, "on the machine's loopback (%s)\n", why.c_str());
    }
    if (setpriority(PRIO_PROCESS, 0, -10) != 0)
      std::fprintf(stderr, "running at normal priority (no right to raise it)\n");
    if (std::string(argv[1]) == "setup") return runSetupTimes(argv[0]);
    return runPrayLoad(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (setpriority(PRIO_PROCESS, 0, -10) != 0)
    std::fprintf(stderr, "running at normal priority (no right to raise it)\n");
  const std::string keyLog = "/tmp/salvo-bench-keys-" + std::to_string(getpid()) + ".log";
  setenv("SALVO_EMULATOR_KEYLOG", keyLog.c_str(), 1);

  std::printf(
      "%d card-activity order workers at the sale on %d clients, pray bursts of %d every %lld "
      "ms, %d rounds each\n\n| variant | round | orders on the wire | order error p50 / p99 / "
      "max (ms) | first to last order per client (ms) | prays in the first second | prays "
      "in all | CPU T-0.5..T+1.5 s |\n|---|---|---|---|---|---|---|---|\n",
      kWorkers, (kWorkers + 99) / 100, kPrayAttempts, static_cast<long long>(kPraySpacing.count()),
      rounds);
  // "engine" as the second argument leaves the baseline out (a quick look at the run alone).
  const bool engineOnly = argc > 2 && std::string(argv[2]) == "engine";
  for (bool engine : {true, false}) {
    if (!engine && engineOnly) continue;
    const char* variant =
        engine ? "card-activity run (waitUntil)" : "baseline (thread + 1 ms poll)";
    std::vector<int64_t> all;
    for (int i = 0; i < rounds; ++i) {
      // A fresh emulator each round: the one Python loop is still working off the last round's
      // prays for many seconds after it, and a round run beside that backlog measures it.
      bool emulatorFailed = false;
      const auto started = salvo_test::startBenchEmulator(emulatorFailed);
      if (!started) return emulatorFailed ? 1 : 0;
      const Round r = runRound(*started, argv[0], engine, i, keyLog);
      std::string spreads;
      for (int64_t v : r.clientSpread)
        spreads += (spreads.empty() ? "" : ", ") + msText(static_cast<double>(v) / 1e6);
      std::printf("| %s | %d | %d of %d | %s | %s | %d | %d | %.1f %% |\n", variant, i + 1,
                  r.orders, kWorkers, spread(r.orderErr).c_str(), spreads.c_str(),
                  r.praysFirstSecond, r.prays, r.cpuPct);
      std::fflush(stdout);
      all.insert(all.end(), r.orderErr.begin(), r.orderErr.end());
    }
    std::printf("| %s | all | %zu | %s | | | | |\n", variant, all.size(), spread(all).c_str());
  }
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  std::printf("\nload average: %s\n", line.c_str());
  std::remove(keyLog.c_str());
  return 0;
}
