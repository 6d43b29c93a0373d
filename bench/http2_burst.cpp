// Bursts of requests fired at one instant on one warm pinned HTTP/2 connection to the emulator.
//
// For bursts of 1, 10, 100 and 500 requests: client CPU per request (the network loop thread's
// CPU time around the whole burst, replies included), the time from each send() call to the
// request's arrival at the emulator (its journal's read time minus our CLOCK_REALTIME at the
// call), the engine's own share of that (send() until curl hands the request to the connection),
// and whether every request stayed on the one connection. The burst of 1 is the baseline: a lone
// request on the same warm connection, measured in the same run. Both engines run: the pinned
// HTTP/2 engine on nghttp2 and the libcurl one it replaced, and a bare curl multi loop.
//
// Not Google Benchmark: the figures come from the emulator's journal, per request, not from
// repeating a timed loop. Run: build/bench/bench_http2_burst [rounds-scale]

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#define SALVO_EMULATOR_NO_GTEST
#include "../tests/integration/emulator_fixture.hpp"
#include "net/http_client.hpp"

namespace {

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The scheduler's own count, in ns; getrusage() would round to clock ticks.
int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Sent {
  int64_t sendNs = 0;
  int64_t queuedNs = 0;
  bool ok = false;
  std::string error;
};

struct BurstResult {
  std::vector<Sent> sent;
  int64_t cpuNs = 0;
  int64_t wallNs = 0;
};

// Fires n requests from one loop turn, as the workers of a run do at their instant.
asio::awaitable<BurstResult> burst(net::HttpClient& client, const std::string& host, int round,
                                   int n) {
  auto ex = co_await asio::this_coro::executor;
  BurstResult out;
  out.sent.resize(static_cast<size_t>(n));
  int left = n;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  const int64_t cpu0 = threadCpuNs();
  const int64_t wall0 = realtimeNs();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          net::HttpRequest req;
          req.url =
              "https://" + host + "/__echo?r=" + std::to_string(round) + "&i=" + std::to_string(i);
          req.trace = true;
          auto& s = out.sent[static_cast<size_t>(i)];
          s.sendNs = realtimeNs();
          auto reply = co_await client.send(std::move(req));
          s.ok = reply.ok() && reply->status == 200;
          if (!reply.ok()) s.error = reply.error().text();
          if (reply.ok() && reply->trace) s.queuedNs = reply->trace->connect.count();
          if (--left == 0) allDone.cancel();
        },
        asio::detached);
  }
  if (left > 0) {
    std::error_code ec;
    co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  out.cpuNs = threadCpuNs() - cpu0;
  out.wallNs = realtimeNs() - wall0;
  co_return out;
}

// Baseline: the same burst on a bare curl multi handle driven by curl_multi_poll on its own
// thread (curl's own event loop, no asio, no coroutines), with the same connection settings.
class BareCurl {
 public:
  BareCurl(const salvo_test::EmulatorInfo& info) : info_(info), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    connectTo_ =
        curl_slist_append(nullptr, ("::" + net::addressText(info.addresses.at(0))).c_str());
    headers_ = curl_slist_append(nullptr, "user-agent: salvo-bench");
    headers_ = curl_slist_append(headers_, ("referer: " + info.webOrigin).c_str());
    headers_ = curl_slist_append(headers_, "Accept:");
  }
  ~BareCurl() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(connectTo_);
    curl_slist_free_all(headers_);
  }

  // Returns the send timestamps (CLOCK_REALTIME when the handle was added) and the CPU used.
  BurstResult burst(int round, int n) {
    BurstResult out;
    out.sent.resize(static_cast<size_t>(n));
    std::vector<CURL*> easies;
    std::vector<std::string> urls(static_cast<size_t>(n));
    const int64_t cpu0 = threadCpuNs();
    const int64_t wall0 = realtimeNs();
    for (int i = 0; i < n; ++i) {
      urls[static_cast<size_t>(i)] = "https://" + info_.apiHost +
                                     "/__echo?r=" + std::to_string(round) +
                                     "&i=" + std::to_string(i);
      CURL* e = make(urls[static_cast<size_t>(i)]);
      out.sent[static_cast<size_t>(i)].sendNs = realtimeNs();
      curl_multi_add_handle(multi_, e);
      easies.push_back(e);
    }
    int running = 1;
    while (running) {
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = std::find(easies.begin(), easies.end(), m->easy_handle);
        auto& s = out.sent[static_cast<size_t>(it - easies.begin())];
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        s.ok = m->data.result == CURLE_OK && status == 200;
        if (!s.ok) s.error = curl_easy_strerror(m->data.result);
      }
      if (running) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    out.cpuNs = threadCpuNs() - cpu0;
    out.wallNs = realtimeNs() - wall0;
    for (CURL* e : easies) {
      curl_multi_remove_handle(multi_, e);
      curl_easy_cleanup(e);
    }
    return out;
  }

 private:
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
  CURL* make(const std::string& url) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CAINFO, info_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BareCurl::discard);
    return e;
  }
  const salvo_test::EmulatorInfo& info_;
  CURLM* multi_;
  curl_slist* connectTo_ = nullptr;
  curl_slist* headers_ = nullptr;
};

struct Stats {
  double median = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<int64_t> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    auto idx = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(idx, v.size() - 1)]) / 1000.0;
  };
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = static_cast<double>(v.back()) / 1000.0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  bool emulatorFailed = false;
  const auto started = salvo_test::startBenchEmulator(emulatorFailed);
  if (!started) return emulatorFailed ? 1 : 0;
  auto& emu = *started;
  const auto& info = emu.info();

  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread thread([&] { loop.run(); });
  auto onLoop = [&](auto body) {
    return asio::co_spawn(loop, std::move(body), asio::use_future).get();
  };

  net::ClientOptions options;
  options.transport = net::Transport::PinnedHttp2;
  options.pinnedAddress = net::addressText(info.addresses.at(0));
  options.tlsServerName = info.certName;
  options.caFile = info.caFile;
  options.defaultHeaders = {{"user-agent", "salvo-bench"}, {"referer", info.webOrigin}};
  std::optional<net::HttpClient> client;
  // A fresh warm client of either engine; returns the emulator's id of its connection.
  auto warmClient = [&](bool viaLibcurl) {
    options.viaLibcurl = viaLibcurl;
    onLoop([&]() -> asio::awaitable<void> {
      client.emplace(loop, options);
      for (int i = 0; i < 3; ++i) {
        net::HttpRequest warm;
        warm.url = "https://" + info.apiHost + "/__echo?warm=" + std::to_string(i);
        auto op = client->send(warm);
        auto r = co_await std::move(op);
        if (!r.ok()) std::fprintf(stderr, "warm-up: %s\n", r.error().text().c_str());
      }
    });
    return emu.journal().back()["conn_id"].get<std::string>();
  };

  std::printf(
      "| engine | burst | rounds | client CPU per request (µs) | send → arrival median / p99 / "
      "max (µs) | send → wire median / p99 / max (µs) | burst wall median (ms) | one "
      "connection |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  int round = 0;
  auto series = [&](const char* engine, const std::string& expected,
                    const std::function<BurstResult(int, int)>& fire) {
    for (int n : {1, 10, 100, 500}) {
      int rounds = std::max(2, static_cast<int>((n <= 10 ? 40 : n == 100 ? 15 : 6) * scale));
      std::vector<int64_t> arrival, queued, wall;
      int64_t cpu = 0;
      int failures = 0;
      std::set<std::string> connections;
      for (int r = 0; r < rounds; ++r, ++round) {
        // The run's workers fire after a quiet spell, not straight after the previous burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        size_t since = emu.journalSize();
        BurstResult result = fire(round, n);
        cpu += result.cpuNs;
        wall.push_back(result.wallNs);
        std::map<int, int64_t> rx;
        for (const auto& e : emu.journal(since)) {
          connections.insert(e["conn_id"].get<std::string>());
          std::string q = e["raw_query"];
          auto pos = q.find("&i=");
          if (q.rfind("r=" + std::to_string(round) + "&", 0) == 0 && pos != std::string::npos)
            rx[std::stoi(q.substr(pos + 3))] = e["rx_ns"].get<int64_t>();
        }
        for (int i = 0; i < n; ++i) {
          const auto& s = result.sent[static_cast<size_t>(i)];
          if (!s.ok) {
            if (failures++ < 3) std::fprintf(stderr, "burst %d: %s\n", n, s.error.c_str());
            continue;
          }
          if (s.queuedNs) queued.push_back(s.queuedNs);
          if (auto it = rx.find(i); it != rx.end()) arrival.push_back(it->second - s.sendNs);
        }
      }
      auto a = stats(arrival), q = stats(queued), w = stats(wall);
      bool one = connections.size() == 1 && *connections.begin() == expected;
      std::string wire = queued.empty() ? std::string("-")
                                        : std::to_string(static_cast<int>(q.median)) + " / " +
                                              std::to_string(static_cast<int>(q.p99)) + " / " +
                                              std::to_string(static_cast<int>(q.max));
      std::string failed = failures ? " (" + std::to_string(failures) + " failed)" : "";
      std::printf("| %s | %d | %d | %.1f | %.0f / %.0f / %.0f | %s | %.2f | %s%s |\n", engine, n,
                  rounds, static_cast<double>(cpu) / 1000.0 / (rounds * n), a.median, a.p99, a.max,
                  wire.c_str(), w.median / 1000.0, one ? "yes" : "NO", failed.c_str());
      std::fflush(stdout);
    }
  };

  auto onClient = [&](int r, int n) {
    return onLoop([&]() -> asio::awaitable<BurstResult> {
      co_return co_await burst(*client, info.apiHost, r, n);
    });
  };
  series("salvo, libcurl engine (asio + curl multi)", warmClient(true), onClient);
  series("salvo, nghttp2 engine", warmClient(false), onClient);

  // A warm, idle pinned client must cost nothing while it waits for the instant.
  int64_t idleCpu = onLoop([&]() -> asio::awaitable<int64_t> { co_return threadCpuNs(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  idleCpu = onLoop([&]() -> asio::awaitable<int64_t> { co_return threadCpuNs(); }) - idleCpu;
  std::printf("\nloop thread CPU over 2 s idle with a warm connection: %.0f µs\n\n",
              static_cast<double>(idleCpu) / 1000.0);

  BareCurl bare(info);
  bare.burst(-1, 1);  // warm-up: dial and handshake
  const std::string bareConnection = emu.journal().back()["conn_id"];
  series("baseline: bare curl multi", bareConnection,
         [&](int r, int n) { return bare.burst(r, n); });
  onLoop([&]() -> asio::awaitable<void> {
    client.reset();
    co_return;
  });
  work.reset();
  thread.join();
  return 0;
}
