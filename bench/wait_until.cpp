// Firing error and idle CPU of waitUntil, against one thread per waiter polling the clock every
// millisecond, in the same run. A plain main: each figure is a distribution over many waiters,
// which Google Benchmark's per-iteration timing does not express.
//
//   build/bench/bench_wait_until          (about a minute; the CPU phase keeps both cores busy
//                                          for 10 s during the baseline)
//   build/bench/bench_wait_until keeper   (about four minutes: the keeper's window, see below)
//   build/bench/bench_wait_until dense    (about half a minute: a second packed with instants)

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/thread.hpp"
#include "runtime/wait.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;
using Nanos = std::chrono::nanoseconds;

struct Stats {
  double p50 = 0, p99 = 0, max = 0;  // µs
  std::size_t samples = 0;
};

Stats summarize(std::vector<std::int64_t> ns) {
  Stats s;
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[i]) / 1000.0;
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = static_cast<double>(ns.back()) / 1000.0;
  s.samples = ns.size();
  return s;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// One scenario: `waiters` aiming at instants spread evenly over `spread` (zero: one instant),
// the first `lead` from now, repeated `rounds` times.
struct Scenario {
  const char* name;
  int waiters;
  Nanos spread;
  int rounds;
};

std::mt19937_64 rng(42);

Nanos randomLead(Nanos base) {
  // A random sub-millisecond phase, so that no waiter lines up with a timer tick by luck.
  return base + Nanos(std::uniform_int_distribution<std::int64_t>(0, 10'000'000)(rng));
}

asio::awaitable<void> waiter(runtime::ServiceClock& clock, TimePoint target, std::int64_t& error,
                             std::latch& done) {
  co_await runtime::waitUntil(clock, target);
  error = (clock.now() - target).count();
  done.count_down();
}

std::vector<std::int64_t> runSalvo(runtime::Loop& loop, runtime::ServiceClock& clock,
                                   const Scenario& s, Nanos lead) {
  std::vector<std::int64_t> all;
  for (int round = 0; round < s.rounds; ++round) {
    std::vector<std::int64_t> errors(static_cast<std::size_t>(s.waiters));
    std::latch done(s.waiters);
    const TimePoint first = clock.now() + randomLead(lead);
    for (int i = 0; i < s.waiters; ++i) {
      const TimePoint target = first + s.spread * i / s.waiters;
      loop.spawn(waiter(clock, target, errors[static_cast<std::size_t>(i)], done));
    }
    done.wait();
    all.insert(all.end(), errors.begin(), errors.end());
  }
  return all;
}

// What a worker on its own 1 ms tick does: look at the corrected clock, sleep a millisecond.
void pollUntil(const runtime::ServiceClock& clock, TimePoint target, std::int64_t& error) {
  while (clock.now() < target) std::this_thread::sleep_for(1ms);
  error = (clock.now() - target).count();
}

std::vector<std::int64_t> runThreads(runtime::ServiceClock& clock, const Scenario& s, Nanos lead) {
  std::vector<std::int64_t> all;
  for (int round = 0; round < s.rounds; ++round) {
    std::vector<std::int64_t> errors(static_cast<std::size_t>(s.waiters));
    const TimePoint first = clock.now() + randomLead(lead);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(s.waiters));
    for (int i = 0; i < s.waiters; ++i) {
      const TimePoint target = first + s.spread * i / s.waiters;
      threads.emplace_back(pollUntil, std::cref(clock), target,
                           std::ref(errors[static_cast<std::size_t>(i)]));
    }
    for (auto& t : threads) t.join();
    all.insert(all.end(), errors.begin(), errors.end());
  }
  return all;
}

// The platform's floor: one real-time thread that sleeps with clock_nanosleep until 200 µs
// before each instant and spins the rest, with nothing else to do. Only for distinct instants.
std::vector<std::int64_t> runFloor(runtime::ServiceClock& clock, const Scenario& s, Nanos lead) {
  std::vector<std::int64_t> all;
  std::thread worker([&] {
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);  // best effort, as waitUntil does
    for (int round = 0; round < s.rounds; ++round) {
      const TimePoint first = clock.now() + randomLead(lead);
      for (int i = 0; i < s.waiters; ++i) {
        const TimePoint target = first + s.spread * i / s.waiters;
        const auto wakeLocal = target - clock.offset() - 200us;
        const auto ns = wakeLocal.time_since_epoch().count();
        const timespec wake{static_cast<time_t>(ns / 1'000'000'000),
                            static_cast<long>(ns % 1'000'000'000)};
        clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr);
        TimePoint now = clock.now();
        while (now < target) now = clock.now();
        all.push_back((now - target).count());
      }
    }
  });
  worker.join();
  return all;
}

void printRow(const char* scenario, const char* who, const Stats& st) {
  std::printf("| %-28s | %-28s | %7zu | %9.1f | %9.1f | %9.1f |\n", scenario, who, st.samples,
              st.p50, st.p99, st.max);
  std::fflush(stdout);
}

const char* realtimeText() {
  switch (runtime::realtimeState()) {
    case runtime::RealtimeState::Granted:
      return "granted";
    case runtime::RealtimeState::Refused:
      return "refused";
    default:
      return "not tried";
  }
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char line[128] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  std::string text = ok ? line : "?";
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The keeper's window: how long before an instant the loop thread goes real-time and its CPU is
// kept from idling (WaitTuning::approach). Windows take turns, pass after pass, so that a change
// in the machine's load falls on all of them alike; CPU is the process's (loop and keeper).
int keeperWindows() {
  const std::vector<Nanos> windows = {50ms, 20ms, 10ms, 5ms, 2ms};
  struct Figures {
    std::vector<std::int64_t> one, hundred;
    double cpu = 0;
    int instants = 0;
  };
  std::vector<Figures> figures(windows.size());
  std::vector<std::unique_ptr<runtime::ServiceClock>> clocks;
  for (Nanos w : windows) {
    runtime::WaitTuning tuning;
    tuning.approach = w;
    clocks.push_back(std::make_unique<runtime::ServiceClock>(runtime::systemClock(), tuning));
    clocks.back()->setOffset(12'345'678ns);
  }
  runtime::Loop loop;
  const Scenario one{"1 waiter", 1, 0ns, 20}, hundred{"100 waiters", 100, 0ns, 4};
  // What the window must cover: how late a thread at normal priority wakes from such a sleep.
  std::vector<std::int64_t> wakeLate;
  for (int pass = 0; pass < 8; ++pass) {
    for (int k = 0; k < one.rounds; ++k) {
      const TimePoint target = runtime::systemClock()->now() + randomLead(200ms);
      std::this_thread::sleep_until(target);
      wakeLate.push_back((runtime::systemClock()->now() - target).count());
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto& f = figures[i];
      const double cpu0 = cpuSeconds();
      for (auto e : runSalvo(loop, *clocks[i], one, 200ms)) f.one.push_back(e);
      for (auto e : runSalvo(loop, *clocks[i], hundred, 200ms)) f.hundred.push_back(e);
      f.cpu += cpuSeconds() - cpu0;
      f.instants += one.rounds + hundred.rounds;
    }
  }
  std::printf(
      "Keeper window (WaitTuning::approach): firing error of waitUntil, microseconds, and the "
      "process's CPU per instant (each instant 200-210 ms after the previous)\n\n"
      "| window | 1 waiter p50 / p99 / max | 100 waiters at one instant p50 / p99 / max | CPU "
      "per instant (ms) |\n|---|---|---|---|\n");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto a = summarize(figures[i].one), b = summarize(figures[i].hundred);
    std::printf("| %lld ms | %.1f / %.1f / %.1f (%zu) | %.1f / %.1f / %.1f (%zu) | %.2f |\n",
                static_cast<long long>(windows[i] / 1ms), a.p50, a.p99, a.max, a.samples, b.p50,
                b.p99, b.max, b.samples, 1000.0 * figures[i].cpu / figures[i].instants);
  }
  const auto late = summarize(wakeLate);
  std::printf(
      "\nA thread at normal priority woken from a 200 ms sleep, µs late: p50 %.1f, p99 %.1f, max "
      "%.1f (%zu)\n",
      late.p50, late.p99, late.max, late.samples);
  std::printf("\nSCHED_FIFO for the final approach: %s\nload average at the end: %s\n",
              realtimeText(), loadAverage().c_str());
  return 0;
}

// A second packed with instants: 5000 and 10 000 waiters spread evenly over it keep the loop
// thread within the approach of its next instant the whole second, spinning most of it. The
// kernel's real-time throttling (sched_rt_runtime_us of sched_rt_period_us) stops a SCHED_FIFO
// thread that runs for longer than that in a period; the share of late waiters shows whether it
// did. Each kind takes its turn in every pass, so that the machine's load falls on all alike.
int denseSeconds() {
  runtime::Loop loop;
  runtime::ServiceClock clock;
  clock.setOffset(12'345'678ns);
  runtime::WaitTuning plain;
  plain.realtime = false;
  runtime::ServiceClock plainClock(runtime::systemClock(), plain);
  plainClock.setOffset(12'345'678ns);
  const Scenario scenarios[] = {
      {"5000 waiters over 1 s", 5000, 1s, 1},
      {"10000 waiters over 1 s", 10000, 1s, 1},
  };
  constexpr int kPasses = 3;
  struct Figures {
    std::vector<std::int64_t> salvo, plain, floor;
  };
  std::vector<Figures> figures(std::size(scenarios));
  for (int pass = 0; pass < kPasses; ++pass) {
    for (std::size_t i = 0; i < std::size(scenarios); ++i) {
      const Scenario& s = scenarios[i];
      for (auto e : runSalvo(loop, clock, s, 300ms)) figures[i].salvo.push_back(e);
      for (auto e : runSalvo(loop, plainClock, s, 300ms)) figures[i].plain.push_back(e);
      for (auto e : runFloor(clock, s, 300ms)) figures[i].floor.push_back(e);
    }
  }
  std::printf(
      "A second packed with instants: firing error, microseconds (%d passes), and the share of "
      "waiters more than 1 ms late\n\n"
      "| scenario | waiting by | samples | p50 | p99 | max | > 1 ms late |\n"
      "|---|---|---|---|---|---|---|\n",
      kPasses);
  auto row = [](const char* scenario, const char* who, const std::vector<std::int64_t>& ns) {
    const Stats st = summarize(ns);
    const auto late =
        std::count_if(ns.begin(), ns.end(), [](std::int64_t e) { return e > 1'000'000; });
    std::printf(
        "| %s | %s | %zu | %.1f | %.1f | %.1f | %.2f %% |\n", scenario, who, st.samples, st.p50,
        st.p99, st.max,
        ns.empty() ? 0.0 : 100.0 * static_cast<double>(late) / static_cast<double>(ns.size()));
  };
  for (std::size_t i = 0; i < std::size(scenarios); ++i) {
    row(scenarios[i].name, "waitUntil", figures[i].salvo);
    row(scenarios[i].name, "waitUntil, realtime off", figures[i].plain);
    row(scenarios[i].name, "floor: bare sleep + spin", figures[i].floor);
  }
  std::printf("\nSCHED_FIFO for the final approach: %s\nload average at the end: %s\n",
              realtimeText(), loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("load average at start: %s\n\n", loadAverage().c_str());
  if (argc > 1 && std::string(argv[1]) == "keeper") return keeperWindows();
  if (argc > 1 && std::string(argv[1]) == "dense") return denseSeconds();
  runtime::Loop loop;
  // A non-zero offset, so that every reading goes through the correction as in a real run.
  runtime::ServiceClock clock;
  clock.setOffset(12'345'678ns);
  runtime::WaitTuning plain;
  plain.realtime = false;
  runtime::ServiceClock plainClock(runtime::systemClock(), plain);
  plainClock.setOffset(12'345'678ns);

  const Scenario scenarios[] = {
      {"1 waiter", 1, 0ns, 100},
      {"100 waiters, one instant", 100, 0ns, 20},
      {"1000 waiters, one instant", 1000, 0ns, 5},
      {"100 waiters over 500 ms", 100, 500ms, 4},
      {"1000 waiters over 500 ms", 1000, 500ms, 3},
  };

  std::printf("Firing error (actual - target), microseconds\n\n");
  std::printf("| %-28s | %-28s | %7s | %9s | %9s | %9s |\n", "scenario", "waiting by", "samples",
              "p50", "p99", "max");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(), std::string(30, '-').c_str(),
              std::string(9, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str());
  for (const auto& s : scenarios) {
    const Nanos lead = s.waiters == 1 ? 20ms : 300ms;
    printRow(s.name, "waitUntil", summarize(runSalvo(loop, clock, s, lead)));
    printRow(s.name, "waitUntil, realtime off", summarize(runSalvo(loop, plainClock, s, lead)));
    printRow(s.name, "thread per waiter, 1 ms poll", summarize(runThreads(clock, s, lead)));
    if (s.waiters == 1 || s.spread > 0ns)
      printRow(s.name, "floor: bare sleep + spin", summarize(runFloor(clock, s, lead)));
  }
  std::printf("\nSCHED_FIFO for the final approach: %s\n", realtimeText());

  std::printf("\nCPU while 1000 waiters wait 10 s (process, getrusage)\n\n");
  std::printf("| %-28s | %10s | %10s | %15s |\n", "waiting by", "wall s", "CPU s",
              "CPU % of a core");
  std::printf("|%s|%s|%s|%s|\n", std::string(30, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(17, '-').c_str());
  const Scenario idle{"idle", 1000, 0ns, 1};
  auto measure = [&](const char* who, auto run) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    run();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("| %-28s | %10.2f | %10.3f | %15.2f |\n", who, wall, cpu, 100.0 * cpu / wall);
    std::fflush(stdout);
  };
  measure("waitUntil", [&] { runSalvo(loop, clock, idle, 10s); });
  measure("thread per waiter, 1 ms poll", [&] { runThreads(clock, idle, 10s); });
  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  return 0;
}
