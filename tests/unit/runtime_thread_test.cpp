// The real-time boost: while raised, the thread is pinned to its CPU and a SCHED_IDLE thread keeps
// that CPU busy; lowering it restores the thread's CPUs and parks the keeper.

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace
