// Probe server times per address: how widely the samples of the best-address selection spread
// on each of the emulator's addresses, whose added latencies differ by a known amount, and how
// many probe rounds the running averages need to name the fastest address for good.
//
// salvo: tui::BestAddress::selectBestIP with a shortened lead (15 s) and spacing (100 ms): the
// production path, its sweep through the emulator's resolvers, its pinned HTTP/1.1 probes. The
// samples are the final ranking's histories (every sample but each address's first).
// Baselines in the same run: one blocking curl easy handle per address on a kept-alive
// connection, the same HEAD at the same spacing, server time = STARTTRANSFER − PRETRANSFER
// (curl's own figure), the first (connecting) request left out likewise; once with the addresses
// one after another on one thread, once with one thread per address firing together as the
// selection's probes do. Both also take their own stamps (curl's pre-request hook to the first
// header line of the reply, the definition the trace uses), which tell whether curl's own figure
// can be trusted.
//
//   build/bench/bench_probe_spread [scale]      # scale multiplies the 15 s of probing

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#define SALVO_EMULATOR_NO_GTEST
#include "../tests/integration/emulator_fixture.hpp"
#include "logger/logger.hpp"
#include "service/profile.hpp"
#include "tui/run/best_address.hpp"

namespace {

using std::chrono::nanoseconds;

// Added latency per address, ms: the fastest wins by 2 ms, the slowest is far behind.
const std::map<std::string, int> kLatencyMs = {
    {"127.0.0.2", 2}, {"127.0.0.3", 0}, {"127.0.0.4", 10}};
const std::string kFastest = "127.0.0.3";

using Series = std::map<std::string, std::vector<nanoseconds>>;  // address -> samples in order

double at(std::vector<nanoseconds> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(std::max(0.0, q * static_cast<double>(v.size()) - 1e-9));
  return static_cast<double>(v[std::min(i, v.size() - 1)].count()) / 1e6;
}

/// From which round on the running averages (as the collector keeps them) name the fastest.
int settledAfter(const Series& s) {
  size_t rounds = SIZE_MAX;
  for (const auto& [a, v] : s) rounds = std::min(rounds, v.size());
  int settled = -1;
  std::map<std::string, nanoseconds> sum;
  for (size_t r = 0; r < rounds; ++r) {
    std::string best;
    nanoseconds bestAvg = nanoseconds::max();
    for (const auto& [a, v] : s) {
      sum[a] += v[r];
      auto avg = sum[a] / static_cast<nanoseconds::rep>(r + 1);
      if (avg < bestAvg) bestAvg = avg, best = a;
    }
    if (best != kFastest)
      settled = -1;
    else if (settled < 0)
      settled = static_cast<int>(r) + 1;
  }
  return settled;
}

void report(const char* engine, const Series& s) {
  for (const auto& [addr, v] : s) {
    double mean = 0;
    for (auto d : v) mean += static_cast<double>(d.count()) / 1e6;
    mean /= v.empty() ? 1.0 : static_cast<double>(v.size());
    std::printf("| %s | %s | %d | %zu | %.2f | %.2f | %.2f | %.2f |\n", engine, addr.c_str(),
                kLatencyMs.at(addr), v.size(), at(v, 0.5), at(v, 0.99), at(v, 1.0), mean);
  }
}

Series selectionSamples(asio::io_context& loop, std::shared_ptr<const service::Profile> profile,
                        std::shared_ptr<logger::Logger> log, std::chrono::seconds lead,
                        std::string* winner) {
  auto results = std::make_shared<tui::IpResults>();
  tui::BestAddressContext ctx;
  ctx.loop = &loop;
  ctx.profile = std::move(profile);
  ctx.log = std::move(log);
  ctx.ipResults = results;
  ctx.options.lead = lead;
  ctx.options.spacing = std::chrono::milliseconds(100);
  tui::BestAddress best(ctx);
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 lead.count();
  auto chosen = asio::co_spawn(loop, best.selectBestIP(t), asio::use_future).get();
  *winner = chosen ? chosen->to_string() : "none";
  Series s;
  if (auto latest = results->latest(); latest.ranking)
    for (const auto& e : *latest.ranking)
      s[e.Addr.to_string()].assign(e.TotalDelay.begin(), e.TotalDelay.end());
  return s;
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

/// Our own stamps around one exchange: just before curl writes the request, and when the first
/// header line of the reply arrives.
struct Stamps {
  std::chrono::steady_clock::time_point sent{}, firstByte{};
};

int stampSent(void* p, char*, char*, int, int) {
  static_cast<Stamps*>(p)->sent = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t stampHeader(char*, size_t size, size_t n, void* p) {
  auto* s = static_cast<Stamps*>(p);
  if (s->firstByte == std::chrono::steady_clock::time_point{})
    s->firstByte = std::chrono::steady_clock::now();
  return size * n;
}

/// The baseline's samples: curl's server time, and the same exchange by our own stamps.
Series baselineSamples(const salvo_test::EmulatorInfo& info, int rounds, bool together,
                       Series* stamped) {
  Series s;
  std::map<std::string, Stamps> stamps;
  std::map<std::string, CURL*> handles;
  std::vector<curl_slist*> lists;
  for (const auto& [addr, ms] : kLatencyMs) {
    CURL* e = curl_easy_init();
    auto* to = curl_slist_append(nullptr, ("::" + addr + ":443").c_str());
    lists.push_back(to);
    const std::string url = "https://" + info.apiHost + tui::kProbePath;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(e, CURLOPT_CAINFO, info.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_USERAGENT, tui::kProbeUserAgent);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &stampSent);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &stamps[addr]);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &stampHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &stamps[addr]);
    handles[addr] = e;
  }
  for (const auto& [addr, e] : handles) {
    s[addr];
    (*stamped)[addr];
  }
  // One address's probes of rounds [from, to]; round r at begin + r · 100 ms, as the selection
  // spaces them. Only existing map entries are touched, so threads may run it side by side.
  auto probeLoop = [&](const std::string& addr, CURL* e,
                       std::chrono::steady_clock::time_point begin, int from, int to) {
    Stamps& stamp = stamps.at(addr);
    for (int r = from; r <= to; ++r) {
      std::this_thread::sleep_until(begin + r * std::chrono::milliseconds(100));
      stamp = Stamps{};
      if (curl_easy_perform(e) != CURLE_OK) continue;
      long connects = 0;
      curl_off_t pre = 0, start = 0;
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
      curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &start);
      if (connects != 0) continue;  // the connecting request: a handshake, not a server time
      s.at(addr).push_back(std::chrono::microseconds(start - pre));
      stamped->at(addr).push_back(stamp.firstByte - stamp.sent);
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  if (together) {
    // All addresses at the same instants, one thread each: the load that the selection's
    // probes, started together, put on the server.
    std::vector<std::thread> threads;
    for (auto& [addr, e] : handles) threads.emplace_back(probeLoop, addr, e, begin, 0, rounds);
    for (auto& t : threads) t.join();
  } else {
    // One thread, the addresses one after another within each round.
    for (int r = 0; r <= rounds; ++r)
      for (auto& [addr, e] : handles) probeLoop(addr, e, begin, r, r);
  }
  for (auto& [addr, e] : handles) curl_easy_cleanup(e);
  for (auto* l : lists) curl_slist_free_all(l);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto lead = std::chrono::seconds(std::max(2, static_cast<int>(15 * scale)));
  bool emulatorFailed = false;
  const auto started = salvo_test::startBenchEmulator(emulatorFailed);
  if (!started) return emulatorFailed ? 1 : 0;
  auto& emu = *started;
  for (const auto& [addr, ms] : kLatencyMs) emu.latency(addr, ms);
  auto loaded = service::Load(emu.info().stateDir + "/config.yaml");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
    return 1;
  }
  auto profile = std::make_shared<const service::Profile>(loaded->profile);
  char tmpl[] = "/tmp/salvo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  auto log = logger::New("card.log", true, false, {.directory = std::string(tmpl) + "/log"});

  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread thread([&] { loop.run(); });

  std::string winner;
  const Series salvo = selectionSamples(loop, profile, log, lead, &winner);
  Series stamped, stampedTogether;
  const int rounds = static_cast<int>(lead.count()) * 10;
  const Series base = baselineSamples(emu.info(), rounds, false, &stamped);
  const Series together = baselineSamples(emu.info(), rounds, true, &stampedTogether);
  work.reset();
  thread.join();
  log->flush();
  std::filesystem::remove_all(tmpl);

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("probing %llds at 100 ms spacing; load average %.2f\n\n",
              static_cast<long long>(lead.count()), load[0]);
  std::printf(
      "| engine | address | added latency (ms) | samples | server time p50 (ms) | p99 (ms) | max "
      "(ms) | mean (ms) |\n|---|---|---|---|---|---|---|---|\n");
  report("salvo selectBestIP", salvo);
  report("baseline: blocking curl easy", base);
  report("baseline, own stamps", stamped);
  report("baseline, three threads at once", together);
  report("baseline, three threads at once, own stamps", stampedTogether);
  std::printf(
      "\nsalvo chose %s (fastest: %s); running averages settled on it after round %d; "
      "baseline's after round %d\n",
      winner.c_str(), kFastest.c_str(), settledAfter(salvo), settledAfter(base));
  return 0;
}
