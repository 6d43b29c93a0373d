// Bursts of requests fired at one instant T on one warm HTTP/2 connection to the emulator, by
// salvo and by the clients people use for this job, in one run against the same emulator.
//
// Clients, each with its own warm connection (one request on it before the burst):
//   - salvo's pinned HTTP/2 engine (nghttp2) and its libcurl engine, each worker a coroutine on
//     the network loop waiting with runtime::waitUntil, as a run's workers do;
//   - a Go program on net/http (bench/peers/burst.go, built here with `go build`): a goroutine
//     per request after time.Sleep until T;
//   - a Python program on httpx with http2=True (bench/peers/burst_httpx.py): asyncio.gather
//     after asyncio.sleep until T;
//   - h2load, as the floor of CPU per request. It cannot fire at an instant: only its CPU and
//     system calls are taken, with its TLS handshake taken out (see below).
// Every worker sends one request at T and, as soon as its reply is in, a follow-up request.
//
// Figures per (client, burst of N), over several rounds, from a packet capture of the loopback
// read back with the emulator's TLS secrets (tls_wire.hpp), so each request is known by its
// stream and paired with its reply by stream id (the reply echoes the request's query):
//   - first and last request of the burst on the wire − T (kernel stamps of the segments that
//     completed their HEADERS frames);
//   - last request's arrival at the emulator − T (the journal's rx_ns, read off the socket);
//   - reaction: the segment that completed a reply → the segment that completed the same
//     worker's follow-up HEADERS, per worker;
//   - CPU per request (burst and follow-ups: 2N requests): salvo's network loop thread
//     (CLOCK_THREAD_CPUTIME_ID) from T − 1 s to the last reply; the peers' whole process
//     (getrusage / process_time) from their "ready" to the last reply; h2load's whole process
//     (wait4), less the median of its runs for N = 1 (the dial, handshake and 2 requests) and
//     divided by the 2N − 2 requests left;
//   - system calls per request, counted from outside by a perf tracepoint counter
//     (raw_syscalls:sys_enter) on salvo's loop thread, on every thread a peer has when it is
//     ready (threads it starts later are said), and on h2load's process from its exec.
//
// Not Google Benchmark: the figures come from the capture, per request. Run as root:
//   build/bench/bench_http2_burst [rounds-scale]

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdint>

#include <filesystem>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "firing_capture.hpp"
#include "net/http_client.hpp"
#include "runtime/wait.hpp"
#include "tls_wire.hpp"

#ifndef SALVO_BENCH_PEERS_DIR
#error "SALVO_BENCH_PEERS_DIR must name bench/peers"
#endif

namespace {

using namespace bench;
using namespace std::chrono_literals;

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- system calls, counted from outside -------------------------------------------------------

int syscallTracepoint() {
  for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream in(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
    int id = -1;
    if (in >> id) return id;
  }
  return -1;
}

// A counter of the system calls `tid` makes (and, with `inherit`, the threads and children it
// starts later, added in as they end). -1 when perf events are not to be had.
int openSyscallCounter(pid_t tid, bool inherit) {
  static const int id = syscallTracepoint();
  if (id < 0) return -1;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<uint64_t>(id);
  attr.inherit = inherit ? 1 : 0;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

int64_t readCounter(int fd) {
  uint64_t v = 0;
  if (fd < 0 || ::read(fd, &v, sizeof v) != sizeof v) return -1;
  return static_cast<int64_t>(v);
}

// Counters on every thread a process has now.
struct ThreadCounters {
  std::map<pid_t, int> fds;
  explicit ThreadCounters(pid_t pid) {
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const pid_t tid = std::stoi(t.path().filename());
      fds[tid] = openSyscallCounter(tid, false);
    }
  }
  ~ThreadCounters() {
    for (auto [tid, fd] : fds)
      if (fd >= 0) close(fd);
  }
  int64_t total() const {
    int64_t sum = 0;
    for (auto [tid, fd] : fds) {
      const int64_t v = readCounter(fd);
      if (v < 0) return -1;
      sum += v;
    }
    return sum;
  }
  // Threads the process started since the counters were opened: their calls are not counted.
  int newThreads(pid_t pid) const {
    int n = 0;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      n += fds.count(std::stoi(t.path().filename())) ? 0 : 1;
    return n;
  }
};

// ---- one round's figures ------------------------------------------------------------------------

struct Round {
  int64_t at = 0;  // T, Unix ns
  int64_t cpuNs = -1;
  int64_t syscalls = -1;
  int requests = 0;  // whose CPU and system calls those are
  int lateThreads = 0;
  bool failed = false;
};

struct Series {
  std::string client;
  int n = 0;
  std::string tag;  // "r=<tag>.<round>" in every query of the series
  std::vector<Round> rounds;
};

// "r=7.2&i=13&k=1" -> {round 2, worker 13, k 1}; nothing for a warm-up or another series.
struct Query {
  int round = -1, worker = -1, k = -1;
};

std::optional<Query> parseQuery(const std::string& q, const std::string& tag) {
  const std::string head = "r=" + tag + ".";
  if (q.rfind(head, 0) != 0) return std::nullopt;
  Query out;
  if (std::sscanf(q.c_str() + head.size(), "%d&i=%d&k=%d", &out.round, &out.worker, &out.k) != 3)
    return std::nullopt;
  return out;
}

struct Summary {
  std::vector<int64_t> first, last, arrival, reaction, cpuPerRequest, syscallsPerRequest;
  int rounds = 0, missing = 0, connections = 0, lateThreads = 0;
  bool oneConnection = true;
};

Summary summarize(const Series& s, const std::vector<H2Exchange>& wire, const json& journal) {
  Summary out;
  std::map<std::tuple<int, int, int>, const H2Exchange*> byQuery;
  for (const H2Exchange& x : wire) {
    const json reply = json::parse(x.reply, nullptr, false);
    if (reply.is_discarded() || !reply.contains("raw_query")) continue;
    if (auto q = parseQuery(reply["raw_query"].get<std::string>(), s.tag))
      byQuery[{q->round, q->worker, q->k}] = &x;
  }
  std::map<int, int64_t> lastRx;
  for (const auto& e : journal)
    if (auto q = parseQuery(e["raw_query"].get<std::string>(), s.tag); q && q->k == 0)
      lastRx[q->round] = std::max(lastRx[q->round], e["rx_ns"].get<int64_t>());
  for (std::size_t r = 0; r < s.rounds.size(); ++r) {
    const Round& round = s.rounds[r];
    if (round.failed) continue;
    ++out.rounds;
    const int ri = static_cast<int>(r);
    int64_t first = INT64_MAX, last = INT64_MIN;
    std::set<uint16_t> ports;
    for (int i = 0; i < s.n; ++i) {
      const auto a = byQuery.find({ri, i, 0}), b = byQuery.find({ri, i, 1});
      if (a == byQuery.end() || b == byQuery.end()) {
        ++out.missing;
        continue;
      }
      first = std::min(first, a->second->sentNs);
      last = std::max(last, a->second->sentNs);
      out.reaction.push_back(b->second->sentNs - a->second->replyNs);
      ports.insert(a->second->clientPort);
      ports.insert(b->second->clientPort);
    }
    if (first != INT64_MAX) {
      out.first.push_back(first - round.at);
      out.last.push_back(last - round.at);
      if (std::getenv("SALVO_BENCH_PROFILE"))
        std::fprintf(stderr, "%s, %d, round %d: first %.0f µs, last %.0f µs\n", s.client.c_str(),
                     s.n, ri, static_cast<double>(first - round.at) / 1e3,
                     static_cast<double>(last - round.at) / 1e3);
    }
    if (lastRx.count(ri)) out.arrival.push_back(lastRx[ri] - round.at);
    out.oneConnection = out.oneConnection && ports.size() == 1;
    if (round.cpuNs >= 0) out.cpuPerRequest.push_back(round.cpuNs / round.requests);
    if (round.syscalls >= 0)
      out.syscallsPerRequest.push_back(round.syscalls * 1000 / round.requests);
    out.lateThreads += round.lateThreads;
  }
  return out;
}

double quantileUs(std::vector<int64_t> v, double q) {
  return quantileMs(std::move(v), q) * 1000;
}

std::string usSpread(const std::vector<int64_t>& v) {
  if (v.empty()) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f / %.0f / %.0f", quantileUs(v, 0.5), quantileUs(v, 0.99),
                quantileUs(v, 1.0));
  return text;
}

// ---- salvo, in this process ----------------------------------------------------------------

struct Salvo {
  runtime::Loop& loop;
  runtime::ServiceClock& clock;
  const salvo_test::EmulatorInfo& info;
  std::optional<net::HttpClient> client;
  pid_t loopTid = 0;

  void warm(bool viaLibcurl) {
    net::ClientOptions options;
    options.transport = net::Transport::PinnedHttp2;
    options.pinnedAddress = net::addressText(info.addresses.at(0));
    options.tlsServerName = info.certName;
    options.caFile = info.caFile;
    options.defaultHeaders = {{"user-agent", "salvo-bench"}, {"referer", info.webOrigin}};
    options.viaLibcurl = viaLibcurl;
    loopTid = loop.submit([&]() -> asio::awaitable<pid_t> {
                    client.reset();
                    client.emplace(loop.context(), options);
                    net::HttpRequest req;
                    req.url = "https://" + info.apiHost + "/__echo?warm=1";
                    auto reply = co_await client->send(std::move(req));
                    if (!reply.ok())
                      std::fprintf(stderr, "warm-up: %s\n", reply.error().text().c_str());
                    co_return static_cast<pid_t>(gettid());
                  }())
                  .get();
  }

  // One worker: its request at the instant, its follow-up as soon as the reply is in.
  asio::awaitable<void> worker(std::string url, runtime::TimePoint at, int& failures) {
    co_await runtime::waitUntil(clock, at);
    for (const char* k : {"&k=0", "&k=1"}) {
      net::HttpRequest req;
      req.url = url + k;
      auto reply = co_await client->send(std::move(req));
      if (!reply.ok() || reply->status != 200) ++failures;
    }
  }

  // Returns the loop thread's CPU from now to the last reply.
  asio::awaitable<std::pair<int64_t, int>> burst(std::string base, int n, int64_t atNs) {
    auto ex = co_await asio::this_coro::executor;
    const int64_t cpu0 = threadCpuNs();
    const runtime::TimePoint at{
        std::chrono::duration_cast<runtime::TimePoint::duration>(std::chrono::nanoseconds(atNs))};
    int left = n, failures = 0;
    asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < n; ++i) {
      std::string url = base + "&i=" + std::to_string(i);
      asio::co_spawn(
          ex,
          [this, url = std::move(url), at, &failures, &left, &allDone]() -> asio::awaitable<void> {
            co_await worker(url, at, failures);
            if (--left == 0) allDone.cancel();
          },
          asio::detached);
    }
    std::error_code ec;
    if (left > 0) co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::pair{threadCpuNs() - cpu0, failures};
  }

  Round round(const std::string& query, int n, int64_t atNs) {
    Round r;
    r.at = atNs;
    r.requests = 2 * n;
    sleepUntilNs(atNs - 1'000 * kMs);
    const int counter = openSyscallCounter(loopTid, false);
    const std::string base = "https://" + info.apiHost + "/__echo?" + query;
    const auto [cpu, failures] = loop.submit(burst(base, n, atNs)).get();
    r.syscalls = readCounter(counter);
    if (counter >= 0) close(counter);
    r.cpuNs = cpu;
    if (failures > 0) std::fprintf(stderr, "salvo: %d of %d requests failed\n", failures, 2 * n);
    return r;
  }
};

// ---- the peers, as child processes ----------------------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  int in = -1;          // its standard input
};

Child spawnChild(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  c.in = toChild[1];
  c.out = fdopen(fromChild[0], "r");
  return c;
}

std::string readLine(FILE* f) {
  char* line = nullptr;
  size_t cap = 0;
  const ssize_t got = getline(&line, &cap, f);
  std::string s = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : std::string();
  free(line);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One round of a peer: it dials and warms, says "ready", fires at T, reports.
Round peerRound(const std::string& program, const salvo_test::EmulatorInfo& info,
                const std::string& query, int n, int64_t atNs) {
  Round r;
  r.at = atNs;
  r.requests = 2 * n;
  Child c = spawnChild({program, info.addresses.at(0), "443", info.apiHost, info.caFile,
                        "/__echo?" + query, std::to_string(n), std::to_string(atNs)});
  if (c.pid <= 0) {
    r.failed = true;
    return r;
  }
  if (readLine(c.out) != "ready" || realtimeNs() > atNs - 100 * kMs) {
    std::fprintf(stderr, "%s: not ready 100 ms before the instant\n", program.c_str());
    r.failed = true;
  }
  std::optional<ThreadCounters> counters;
  if (!r.failed) counters.emplace(c.pid);
  int ok = 0;
  for (std::string line; !(line = readLine(c.out)).empty();) {
    if (line.rfind("cpu_ns ", 0) == 0) {
      r.cpuNs = std::stoll(line.substr(7));
      break;
    }
    int i = 0, k = 0, status = 0;
    if (std::sscanf(line.c_str(), "%d %d %d", &i, &k, &status) == 3 && status == 200) ++ok;
  }
  if (counters) {
    r.syscalls = counters->total();
    r.lateThreads = counters->newThreads(c.pid);
  }
  counters.reset();
  close(c.in);
  fclose(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (ok != 2 * n) {
    std::fprintf(stderr, "%s: %d of %d requests answered 200\n", program.c_str(), ok, 2 * n);
    r.failed = r.failed || ok == 0;
  }
  return r;
}

// h2load's whole process: CPU from wait4, system calls from a counter opened before its exec.
struct H2loadRun {
  int64_t cpuNs = -1, syscalls = -1;
};

H2loadRun h2load(const salvo_test::EmulatorInfo& info, const std::string& query, int n) {
  H2loadRun out;
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return out;
  const std::string requests = "-n" + std::to_string(2 * n), streams = "-m" + std::to_string(n),
                    connectTo = "--connect-to=" + info.addresses.at(0) + ":443",
                    url = "https://" + info.apiHost + "/__echo?" + query;
  const pid_t pid = fork();
  if (pid == 0) {
    char byte = 0;
    close(go[1]);
    if (::read(go[0], &byte, 1) != 1) std::_Exit(126);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("h2load", "h2load", requests.c_str(), "-c1", "-t1", streams.c_str(), connectTo.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(go[0]);
  const int counter = openSyscallCounter(pid, true);
  const char byte = 1;
  if (::write(go[1], &byte, 1) != 1) std::fprintf(stderr, "h2load: cannot start it\n");
  close(go[1]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  out.syscalls = readCounter(counter);
  if (counter >= 0) close(counter);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    out.cpuNs = (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1'000'000'000 +
                (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
  else
    std::fprintf(stderr, "h2load ended with status %d\n", status);
  return out;
}

std::string buildGoPeer() {
  const std::string dir = SALVO_BENCH_PEERS_BUILD_DIR;
  std::filesystem::create_directories(dir);
  const std::string exe = dir + "/burst-go";
  const std::string cmd = "cd " + dir + " && GOCACHE=" + dir + "/gocache GOPATH=" + dir +
                          "/gopath GO111MODULE=off GOFLAGS= go build -o " + exe + " " +
                          SALVO_BENCH_PEERS_DIR + "/burst.go";
  if (std::system(cmd.c_str()) != 0) return {};
  return exe;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("load average at start: %s\n", loadAverage().c_str());
  const std::string goPeer = buildGoPeer();
  if (goPeer.empty()) std::fprintf(stderr, "go build failed: the Go client is left out\n");
  const std::string keyLog = "/tmp/salvo-bench-keys-" + std::to_string(getpid()) + ".log";
  setenv("SALVO_EMULATOR_KEYLOG", keyLog.c_str(), 1);
  bool emulatorFailed = false;
  const auto started = salvo_test::startBenchEmulator(emulatorFailed);
  if (!started) return emulatorFailed ? 1 : 0;
  auto& emu = *started;
  // Our own copy of the CA: the emulator's directory is under /tmp, where others clean up.
  salvo_test::EmulatorInfo info = emu.info();
  info.caFile =
      std::string(SALVO_BENCH_PEERS_BUILD_DIR) + "/ca-" + std::to_string(getpid()) + ".pem";
  std::filesystem::copy_file(emu.info().caFile, info.caFile,
                             std::filesystem::copy_options::overwrite_existing);
  if (syscallTracepoint() < 0) std::printf("system calls: not measured (no tracefs)\n");

  runtime::Loop loop("net-loop");
  runtime::ServiceClock clock;
  Salvo salvo{loop, clock, info, std::nullopt};

  const int sizes[] = {1, 100, 500};
  auto roundsOf = [&](int n) {
    return std::max(2, static_cast<int>((n == 1 ? 10 : n == 100 ? 6 : 4) * scale));
  };
  std::vector<std::pair<Series, Summary>> results;
  int tag = 0;
  // Runs the rounds of one (client, N) under one capture and reads it back.
  const char* only = std::getenv("SALVO_BENCH_ONLY");  // a part of the clients' names
  auto series = [&](const std::string& client, int n, const std::function<void()>& before,
                    const std::function<Round(const std::string&, int64_t)>& fire, int64_t leadMs) {
    if (only && client.find(only) == std::string::npos) return;
    Series s{client, n, std::to_string(++tag), {}};
    const std::size_t since = emu.journalSize();
    WireCapture wire(info.addresses.at(0), true);
    if (!wire.ok()) std::fprintf(stderr, "no packet capture: %s\n", std::strerror(errno));
    before();
    for (int r = 0; r < roundsOf(n); ++r) {
      const std::string query = "r=" + s.tag + "." + std::to_string(r);
      s.rounds.push_back(fire(query, realtimeNs() + leadMs * kMs));
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(100ms);
    wire.stop();
    if (wire.dropped > 0) std::fprintf(stderr, "the capture lost %u packets\n", wire.dropped);
    Summary sum = summarize(s, h2Exchanges(wire.segments, keyLog), emu.journal(since));
    std::fprintf(stderr, "%s, %d: done (load %s)\n", client.c_str(), n, loadAverage().c_str());
    results.emplace_back(std::move(s), std::move(sum));
  };

  for (int n : sizes) {
    for (bool viaLibcurl : {false, true}) {
      const std::string name = viaLibcurl ? "salvo, libcurl engine" : "salvo, nghttp2 engine";
      series(
          name, n, [&] { salvo.warm(viaLibcurl); },
          [&](const std::string& q, int64_t at) { return salvo.round(q, n, at); }, 1500);
    }
    if (!goPeer.empty())
      series(
          "Go net/http", n, [] {},
          [&](const std::string& q, int64_t at) { return peerRound(goPeer, info, q, n, at); },
          1500);
    series(
        "Python httpx (asyncio)", n, [] {},
        [&](const std::string& q, int64_t at) {
          return peerRound(SALVO_BENCH_PEERS_DIR "/burst_httpx.py", info, q, n, at);
        },
        3000);
  }
  // A warm, idle pinned client must cost nothing while it waits for the instant.
  salvo.warm(false);
  auto loopCpu = [&] {
    return loop.submit([]() -> asio::awaitable<int64_t> { co_return threadCpuNs(); }()).get();
  };
  const int64_t idle0 = loopCpu();
  std::this_thread::sleep_for(2s);
  const int64_t idleCpu = loopCpu() - idle0;
  loop.submit([&]() -> asio::awaitable<void> {
        salvo.client.reset();
        co_return;
      }())
      .get();

  // h2load: the median of its runs for N = 1 holds its dial, handshake and two requests.
  std::map<int, std::vector<H2loadRun>> h2;
  for (int n : sizes)
    for (int r = 0; r < roundsOf(n); ++r)
      h2[n].push_back(h2load(info, "r=h2load&i=" + std::to_string(r) + "&k=0", n));
  auto medianOf = [](std::vector<H2loadRun> v, int64_t H2loadRun::*field) {
    std::vector<int64_t> x;
    for (const auto& e : v)
      if (e.*field >= 0) x.push_back(e.*field);
    if (x.empty()) return int64_t{-1};
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  const int64_t h2Cpu1 = medianOf(h2[1], &H2loadRun::cpuNs);
  const int64_t h2Sys1 = medianOf(h2[1], &H2loadRun::syscalls);

  std::printf(
      "\nBursts of N requests at an instant T, each worker sending a follow-up on its reply; "
      "µs, median / p99 / max over rounds (reaction: over workers)\n\n"
      "| client | N | rounds | first on the wire − T | last on the wire − T | last at the emulator "
      "− T | reaction: reply → follow-up on the wire | CPU per request (µs) | system calls per "
      "request | one connection |\n|---|---|---|---|---|---|---|---|---|---|\n");
  std::map<std::pair<std::string, int>, Summary*> byCase;
  for (auto& [s, sum] : results) {
    byCase[{s.client, s.n}] = &sum;
    std::string syscalls = "not measured";
    if (!sum.syscallsPerRequest.empty()) {
      char text[48];
      std::snprintf(text, sizeof text, "%.1f%s", quantileUs(sum.syscallsPerRequest, 0.5),
                    sum.lateThreads ? " (+ new threads)" : "");
      syscalls = text;
    }
    std::printf(
        "| %s | %d | %d%s | %s | %s | %s | %s | %.1f | %s | %s |\n", s.client.c_str(), s.n,
        sum.rounds, sum.missing ? (" (" + std::to_string(sum.missing) + " unpaired)").c_str() : "",
        usSpread(sum.first).c_str(), usSpread(sum.last).c_str(), usSpread(sum.arrival).c_str(),
        usSpread(sum.reaction).c_str(), quantileUs(sum.cpuPerRequest, 0.5), syscalls.c_str(),
        sum.oneConnection ? "yes" : "NO");
  }
  std::map<int, double> h2CpuPerRequest;
  for (int n : sizes) {
    const int64_t cpu = medianOf(h2[n], &H2loadRun::cpuNs);
    const int64_t sys = medianOf(h2[n], &H2loadRun::syscalls);
    if (n == 1) {
      std::printf(
          "| h2load (whole process: dial, handshake, 2 requests) | 1 | %zu | | | | | %.1f | %s | "
          "|\n",
          h2[n].size(), static_cast<double>(cpu) / 2e3,
          sys >= 0 ? std::to_string(sys / 2).c_str() : "not measured");
      continue;
    }
    const double per = static_cast<double>(cpu - h2Cpu1) / (2.0 * n - 2) / 1e3;
    h2CpuPerRequest[n] = per;
    char sysText[32] = "not measured";
    if (sys >= 0 && h2Sys1 >= 0)
      std::snprintf(sysText, sizeof sysText, "%.1f",
                    static_cast<double>(sys - h2Sys1) / (2.0 * n - 2));
    std::printf(
        "| h2load (less its N = 1 run) | %d | %zu | not at an instant | | | | %.1f | %s | |\n", n,
        h2[n].size(), per, sysText);
  }

  std::printf("\nRatios (medians)\n\n");
  auto med = [](const std::vector<int64_t>& v) { return v.empty() ? 0.0 : quantileUs(v, 0.5); };
  const Summary* ng500 = byCase[{"salvo, nghttp2 engine", 500}];
  const Summary* go500 = byCase[{"Go net/http", 500}];
  if (ng500 && go500 && med(go500->first) > 0)
    std::printf(
        "- first request of a 500-burst on the wire − T: salvo %.0f µs, Go %.0f µs, "
        "ratio %.2f\n",
        med(ng500->first), med(go500->first), med(ng500->first) / med(go500->first));
  if (const Summary* ng100 = byCase[{"salvo, nghttp2 engine", 100}])
    std::printf(
        "- last request of a 100-burst on the wire − T (goal ≤ 1000 µs): median %.0f, p99 "
        "%.0f, max %.0f µs\n",
        med(ng100->last), quantileUs(ng100->last, 0.99), quantileUs(ng100->last, 1.0));
  for (int n : {100, 500}) {
    const Summary* ng = byCase[{"salvo, nghttp2 engine", n}];
    const Summary* lc = byCase[{"salvo, libcurl engine", n}];
    if (!ng || !lc) continue;
    const double mine = med(ng->cpuPerRequest), curl = med(lc->cpuPerRequest);
    std::printf(
        "- N = %d, CPU per request: salvo %.1f µs; 1.5 × h2load = %.1f µs (salvo / h2load "
        "= %.2f); ¼ × libcurl engine = %.1f µs (salvo / libcurl = %.2f)\n",
        n, mine, 1.5 * h2CpuPerRequest[n], mine / h2CpuPerRequest[n], curl / 4, mine / curl);
  }
  std::printf("\nloop thread CPU over 2 s with a warm, idle nghttp2 connection: %.0f µs\n",
              static_cast<double>(idleCpu) / 1e3);
  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  std::remove(keyLog.c_str());
  std::remove(info.caFile.c_str());
  return 0;
}
