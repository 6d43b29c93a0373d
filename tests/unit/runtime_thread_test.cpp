// The real-time boost: while raised, the thread is pinned to its CPU and a SCHED_IDLE thread keeps
// that CPU busy; lowering it restores the thread's CPUs and parks the keeper. Its time at
// SCHED_FIFO is rationed so that the kernel's real-time throttling never stops it.

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/thread.hpp"

namespace {

cpu_set_t affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return set;
}

std::string firstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The task id of this process's thread with that name, or 0.
pid_t threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (firstLine(task.path() / "comm") == name) return std::stoi(task.path().filename().string());
  return 0;
}

// The scheduler's state letter of a thread: R running or runnable, S sleeping.
char stateOf(pid_t tid) {
  const std::string stat = firstLine("/proc/self/task/" + std::to_string(tid) + "/stat");
  return stat.at(stat.rfind(')') + 2);
}

bool becomes(pid_t tid, char state) {
  for (int i = 0; i < 200; ++i) {
    if (stateOf(tid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(RealtimeBoost, PinsTheThreadAndKeepsItsCpuBusyOnlyWhileRaised) {
  const cpu_set_t before = affinity();
  for (int round = 0; round < 2; ++round) {  // the keeper is reused by a second raise
    SCOPED_TRACE(round);
    runtime::RealtimeBoost boost;
    boost.raise();
    const cpu_set_t during = affinity();
    EXPECT_EQ(CPU_COUNT(&during), 1);
    EXPECT_TRUE(CPU_ISSET(sched_getcpu(), &during));

    const pid_t keeper = threadNamed("cpu-keeper");
    ASSERT_NE(keeper, 0) << "no cpu-keeper thread";
    EXPECT_EQ(sched_getscheduler(keeper), SCHED_IDLE);
    EXPECT_TRUE(becomes(keeper, 'R')) << "the keeper does not spin while the boost is raised";

    boost.lower();
    const cpu_set_t after = affinity();
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "the thread's CPUs were not restored";
    EXPECT_TRUE(becomes(keeper, 'S')) << "the keeper still spins after the boost was lowered";
  }
}

TEST(RealtimeBoost, NestedBoostsOnOneThreadReleaseWithTheLast) {
  const cpu_set_t before = affinity();
  runtime::RealtimeBoost outer, inner;
  outer.raise();
  inner.raise();
  inner.lower();
  const cpu_set_t still = affinity();
  EXPECT_EQ(CPU_COUNT(&still), 1);
  outer.lower();
  const cpu_set_t after = affinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// ---- the keeper's hand-off -------------------------------------------------------------------

// The keeper pauses on its first wake-up, right after it took a CPU to keep, and notes its thread
// id; the boost is lowered during the pause.
std::atomic<int> pausePhase{0};  // 0: not yet, 1: paused, 2: go on
std::atomic<int> keeperWakeUps{0};
std::atomic<pid_t> keeperTid{0};
void pauseKeeper() {
  ++keeperWakeUps;
  if (pausePhase.load() != 0) return;
  keeperTid = gettid();
  pausePhase = 1;
  while (pausePhase.load() != 2) std::this_thread::yield();
}

TEST(RealtimeBoost, ALowerWhileTheKeeperTakesItsCpuLeavesItParked) {
  pausePhase = 0;
  runtime::detail::setKeeperPause(pauseKeeper);
  bool parked = false;
  std::thread booster([&parked] {  // a thread of its own: its keeper must let it end
    runtime::RealtimeBoost boost;
    boost.raise();
    while (pausePhase.load() != 1) std::this_thread::yield();
    boost.lower();
    pausePhase = 2;
    parked = becomes(keeperTid.load(), 'S');
    if (!parked) {
      // Hold a CPU again until the keeper has seen it, so that it leaves its spin and the
      // thread can end.
      const int seen = keeperWakeUps.load();
      boost.raise();
      for (int i = 0; i < 2000 && keeperWakeUps.load() == seen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      boost.lower();
    }
  });
  booster.join();
  runtime::detail::setKeeperPause(nullptr);
  EXPECT_TRUE(parked) << "the keeper spins on after the boost was lowered during its wake-up";
}

// ---- rationing SCHED_FIFO ---------------------------------------------------------------------

using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A thread's wish for SCHED_FIFO over time, in steps of 100 µs: busy (wanting it, and using the
// CPU) or idle (boost lowered). What it had at each step is recorded.
struct Simulated {
  std::vector<bool> fifo;  // at SCHED_FIFO and running, per step
  Nanos firstRest = Nanos::max();
};
constexpr Nanos kStep = 100us;

Simulated simulate(runtime::detail::FifoBudget budget, Nanos length,
                   const std::function<bool(Nanos)>& busy) {
  Simulated out;
  Nanos cpu{0};
  bool wanted = false;
  for (Nanos now{0}; now < length; now += kStep) {
    const bool b = busy(now);
    bool fifo = false;
    if (b) {
      fifo = budget.allow(now, cpu);
      if (!fifo && out.firstRest == Nanos::max()) out.firstRest = now;
      cpu += kStep;
    } else if (wanted) {
      budget.left(now);
    }
    wanted = b;
    out.fifo.push_back(fifo);
  }
  return out;
}

// The most time at SCHED_FIFO within any window of `window`.
Nanos mostInAnyWindow(const std::vector<bool>& fifo, Nanos window) {
  const auto w = static_cast<std::size_t>(window / kStep);
  std::size_t in = 0, most = 0;
  for (std::size_t i = 0; i < fifo.size(); ++i) {
    in += fifo[i];
    if (i >= w) in -= fifo[i - w];
    most = std::max(most, in);
  }
  return kStep * static_cast<std::int64_t>(most);
}

// The longest run at SCHED_FIFO without a step at normal priority while busy.
Nanos longestStretch(const std::vector<bool>& fifo) {
  std::size_t run = 0, longest = 0;
  for (bool f : fifo) {
    run = f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return kStep * static_cast<std::int64_t>(longest);
}

TEST(FifoBudget, NoPeriodHoldsMoreSchedFifoThanTheKernelsThrottleAllows) {
  struct Kernel {
    Nanos period, runtime;
  };
  struct Load {
    const char* name;
    std::function<bool(Nanos)> busy;
  };
  const Kernel kernels[] = {{1s, 950ms}, {1s, 500ms}, {100ms, 95ms}};
  const Load loads[] = {
      {"busy all along (10 000 instants a second)", [](Nanos) { return true; }},
      // Gaps shorter than a rest: the boost is lowered and raised again between bursts.
      {"bursts of 300 ms, 40 ms apart", [](Nanos t) { return t % 340ms < 300ms; }},
      {"bursts of 30 ms, 4 ms apart", [](Nanos t) { return t % 34ms < 30ms; }},
  };
  for (const Kernel& k : kernels) {
    const auto budget = runtime::detail::FifoBudget::forKernel(k.period, k.runtime);
    EXPECT_LT(budget.stretch(), k.runtime);
    for (const Load& load : loads) {
      SCOPED_TRACE(std::to_string(k.runtime / 1ms) + " ms of " + std::to_string(k.period / 1ms) +
                   " ms, " + load.name);
      const Simulated sim = simulate(budget, 10 * k.period, load.busy);
      EXPECT_LE(mostInAnyWindow(sim.fifo, k.period), k.runtime * 4 / 5 + kStep);
      EXPECT_LE(longestStretch(sim.fifo), budget.stretch() + kStep);
      // Broken, not given up: most of the time is still spent at SCHED_FIFO.
      EXPECT_GE(mostInAnyWindow(sim.fifo, k.period), k.runtime / 2);
    }
  }
}

TEST(FifoBudget, ALightLoadKeepsSchedFifoForLongAndNoLimitMeansNone) {
  // One instant a millisecond: 200 µs of spinning each, a fifth of the CPU.
  const auto light = [](Nanos t) { return t % 1ms < 200us; };
  const auto budget = runtime::detail::FifoBudget::forKernel(1s, 950ms);
  const Simulated sim = simulate(budget, 10s, light);
  EXPECT_GE(sim.firstRest, budget.stretch() * 5 - 1ms) << "a rest before the CPU was used";
  for (const auto& unlimited :
       {runtime::detail::FifoBudget::forKernel(1s, -1us),
        runtime::detail::FifoBudget::forKernel(1s, 1s), runtime::detail::FifoBudget()}) {
    const Simulated all = simulate(unlimited, 5s, [](Nanos) { return true; });
    EXPECT_EQ(all.firstRest, Nanos::max());
  }
}

Nanos threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + Nanos(t.tv_nsec);
}

// The boost itself takes its rests: a short budget, a thread that spins past it.
TEST(RealtimeBoost, AStretchAtSchedFifoEndsOnceItsBudgetIsSpent) {
  runtime::detail::setFifoBudget(runtime::detail::FifoBudget(20ms, 40ms));
  int atStart = -1, spent = -1, resting = -1, rested = -1, lowered = -1;
  std::thread booster([&] {  // a thread of its own: its budget starts with the short one
    runtime::RealtimeBoost boost;
    boost.raise();
    atStart = sched_getscheduler(0);
    const Nanos cpu0 = threadCpu();
    while (threadCpu() - cpu0 < 25ms) {
    }
    boost.raise();
    spent = sched_getscheduler(0);
    boost.raise();
    resting = sched_getscheduler(0);
    std::this_thread::sleep_for(50ms);
    boost.raise();
    rested = sched_getscheduler(0);
    boost.lower();
    lowered = sched_getscheduler(0);
  });
  booster.join();
  runtime::detail::setFifoBudget(std::nullopt);
  if (runtime::realtimeState() == runtime::RealtimeState::Refused)
    GTEST_SKIP() << "no right to SCHED_FIFO here";
  EXPECT_EQ(atStart, SCHED_FIFO);
  EXPECT_EQ(spent, SCHED_OTHER) << "still real-time after the stretch used its budget";
  EXPECT_EQ(resting, SCHED_OTHER) << "back to real-time within the rest";
  EXPECT_EQ(rested, SCHED_FIFO) << "not real-time again after the rest";
  EXPECT_EQ(lowered, SCHED_OTHER);
}

}  // namespace
