// Clock offset error: SntpClient against the emulator's SNTP server, whose clock runs a known
// +40 ms ahead, over 60 queries. Baseline in the same run: the same exchange on a blocking
// socket stamped by the caller (what a thread-per-query client would do). A third case keeps the
// loop busy with 1 ms chunks of work while the client waits, as a run's workers would.
//
//   build/bench/bench_sntp_offset [--benchmark_repetitions=N]
//
// Counters: err_median_us (signed: measured offset − true shift), err_p99_us (absolute error,
// 99th percentile), delay_median_us (round trip without the server's holding time).
//
// BM_HostileMix: the offset the program would fire by when one reply in ten is hostile (dated
// 2100, dated 2000, 3 s off, or a 300 ms return path), fed into tui::OffsetFilter (estimator:0)
// and, in the same run, into the plain 60-sample mean with a zero first sample (estimator:1,
// what the offset task did before). Counters: worst_err_us (largest distance from the truth of
// any offset published after the third reply), end_err_us (after the last).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "../tests/integration/netsvc_process.hpp"
#include "net/sntp_client.hpp"
#include "tui/run/clock_offset.hpp"

namespace {

constexpr int64_t kShiftNs = 40'000'000;
constexpr int kQueries = 60;
int sntpPort = 0;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Samples {
  std::vector<double> errorUs;
  std::vector<double> delayUs;

  void add(const net::SntpSample& s) {
    errorUs.push_back(static_cast<double>(s.offset.count() - kShiftNs) / 1e3);
    delayUs.push_back(static_cast<double>(s.delay.count()) / 1e3);
  }

  static double at(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  }

  void report(benchmark::State& state) const {
    std::vector<double> absolute;
    for (double e : errorUs) absolute.push_back(std::fabs(e));
    state.counters["err_median_us"] = at(errorUs, 0.5);
    state.counters["err_p99_us"] = at(absolute, 0.99);
    state.counters["delay_median_us"] = at(delayUs, 0.5);
    state.counters["failed"] = static_cast<double>(kQueries - static_cast<int>(errorUs.size()));
  }
};

// Queries are spaced a little, like the once-a-second task, rather than fired back to back.
void pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_SntpClient(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  Samples samples;
  for (auto _ : state) {
    asio::io_context loop;
    net::SntpClient client(loop, "127.0.0.1:" + std::to_string(sntpPort));
    bool done = false;
    if (busy) {
      // 1 ms chunks of work queued on the same loop until the query is over.
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            while (!done) {
              auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
              while (std::chrono::steady_clock::now() < until) {
              }
              co_await asio::post(loop, asio::use_awaitable);
            }
          },
          asio::detached);
    }
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto s = co_await client.query();
          done = true;
          if (s) samples.add(*s);
        },
        asio::detached);
    loop.run();
    state.PauseTiming();
    pause();
    state.ResumeTiming();
  }
  samples.report(state);
}

/// The baseline: one blocking exchange, receive time taken by the caller after recv returns.
std::optional<net::SntpSample> blockingExchange(std::mt19937_64& random) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sntpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::optional<net::SntpSample> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const uint64_t sent = net::sntp::toNtp(nowNs()) ^ (random() & 0xfffff);
    const auto request = net::sntp::makeRequest(sent);
    const int64_t t1 = nowNs();
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      std::array<uint8_t, 512> reply{};
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      const int64_t t4 = nowNs();
      if (n > 0) {
        std::span<const uint8_t> bytes(reply.data(), static_cast<size_t>(n));
        if (net::sntp::matchesRequest(bytes, sent)) {
          if (auto s = net::sntp::readReply(bytes, t1, t4)) out = *s;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

void BM_BlockingBaseline(benchmark::State& state) {
  std::mt19937_64 random(std::random_device{}());
  Samples samples;
  for (auto _ : state) {
    if (auto s = blockingExchange(random)) samples.add(*s);
    state.PauseTiming();
    pause();
    state.ResumeTiming();
  }
  samples.report(state);
}

/// The mean of the last 60 samples, starting from one zero sample.
class MeanOf60 {
 public:
  std::chrono::nanoseconds add(std::chrono::nanoseconds s) {
    samples_.push_back(static_cast<double>(s.count()));
    if (samples_.size() > 60) samples_.erase(samples_.begin());
    double sum = 0;
    for (double v : samples_) sum += v;
    return std::chrono::nanoseconds(
        static_cast<int64_t>(sum / static_cast<double>(samples_.size())));
  }

 private:
  std::vector<double> samples_{0.0};
};

void BM_HostileMix(benchmark::State& state) {
  const bool mean = state.range(0) != 0;
  constexpr int64_t kYearNs = 365LL * 86400 * 1'000'000'000;
  double worstUs = 0, endUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The honest replies first, from the emulator; the hostile ones take every tenth place.
    std::vector<net::SntpSample> fed;
    asio::io_context loop;
    net::SntpClient client(loop, "127.0.0.1:" + std::to_string(sntpPort));
    for (int i = 0; i < kQueries; ++i) {
      std::optional<net::SntpSample> got;
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            if (auto s = co_await client.query()) got = *s;
          },
          asio::detached);
      loop.run();
      loop.restart();
      if (!got) continue;
      if (i % 10 == 9) {
        const int64_t bad[] = {75 * kYearNs, -26 * kYearNs, 3'000'000'000, -150'000'000};
        got->offset += std::chrono::nanoseconds(bad[(i / 10) % 4]);
        if ((i / 10) % 4 == 3) got->delay += std::chrono::milliseconds(300);
      }
      fed.push_back(*got);
      pause();
    }
    state.ResumeTiming();
    tui::OffsetFilter filter;
    MeanOf60 plain;
    worstUs = 0;
    for (size_t i = 0; i < fed.size(); ++i) {
      std::chrono::nanoseconds published{0};
      if (mean) {
        published = plain.add(fed[i].offset);
      } else {
        filter.add({fed[i].offset, fed[i].delay});
        published = filter.offset();
      }
      const double errUs = std::fabs(static_cast<double>(published.count() - kShiftNs) / 1e3);
      if (i >= 3) worstUs = std::max(worstUs, errUs);
      endUs = errUs;
    }
    benchmark::DoNotOptimize(worstUs);
  }
  state.counters["worst_err_us"] = worstUs;
  state.counters["end_err_us"] = endUs;
}

BENCHMARK(BM_HostileMix)
    ->ArgName("estimator")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockingBaseline)->Iterations(kQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SntpClient)
    ->ArgName("busy_loop")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kQueries)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<salvo_test::NetSvc> server;
  try {
    server = std::make_unique<salvo_test::NetSvc>(std::vector<std::string>{
        "--sntp-shift-ms", std::to_string(static_cast<double>(kShiftNs) / 1e6)});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  sntpPort = server->sntpPort();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
