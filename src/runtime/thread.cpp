#include "runtime/thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

namespace runtime {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is kept as an unsigned long");

std::atomic<RealtimeState> state{RealtimeState::Untried};
std::atomic<void (*)()> keeperPause{nullptr};

void pinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Keeps one CPU busy at the lowest priority there is while a boosted thread sleeps on it. An idle
// CPU halts, and a halted virtual CPU is now and then woken milliseconds late, and the boosted
// thread's timer with it. The spinner runs under SCHED_IDLE: any other thread that wants the CPU
// gets it, and the boosted thread preempts it as it wakes.
class CpuKeeper {
 public:
  CpuKeeper() : thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "cpu-keeper");
    // Set from here, before any hold(): a new thread inherits its creator's policy, and a spinner
    // at the boosted thread's own SCHED_FIFO priority would never let it run.
    sched_param none{};
    idle_ = pthread_setschedparam(thread_.native_handle(), SCHED_IDLE, &none) == 0;
  }
  ~CpuKeeper() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      cpu_ = -1;
    }
    wake_.notify_one();
    thread_.join();
  }
  CpuKeeper(const CpuKeeper&) = delete;
  CpuKeeper& operator=(const CpuKeeper&) = delete;

  void hold(int cpu) {
    if (!idle_) return;
    {
      std::lock_guard lock(mutex_);
      cpu_ = cpu;
    }
    wake_.notify_one();
  }
  // Never waits for the spinner: it sees the change on its next turn and parks.
  void release() { cpu_ = -1; }

 private:
  void run() {
    for (;;) {
      int cpu = -1;
      {
        std::unique_lock lock(mutex_);
        // The CPU is taken in the very reading that woke the keeper: release() does not lock, and
        // a second reading could see its −1 and spin "on" it until the next hold().
        wake_.wait(lock, [this, &cpu] {
          cpu = cpu_.load();
          return quit_ || cpu >= 0;
        });
        if (quit_) return;
      }
      if (auto pause = keeperPause.load()) pause();
      pinTo(cpu);
      while (cpu_.load(std::memory_order_relaxed) == cpu) cpuRelax();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> cpu_{-1};  // the CPU to keep busy; -1: parked
  bool quit_ = false;         // guarded by mutex_
  bool idle_ = false;         // the spinner runs under SCHED_IDLE; else it never spins
  std::thread thread_;
};

// Several boosts may share a thread (one per waitUntil queue); the policy follows the count.
thread_local int boostDepth = 0;
thread_local int savedPolicy = SCHED_OTHER;
thread_local sched_param savedParam{};
thread_local bool switched = false;
thread_local std::unique_ptr<CpuKeeper> keeper;  // started on the thread's first boost
thread_local cpu_set_t savedMask;
thread_local bool pinned = false;
thread_local std::optional<detail::FifoBudget> budget;  // taken on the thread's first boost

std::mutex budgetMutex;
std::optional<detail::FifoBudget> startBudget;  // guarded by budgetMutex; unset: the kernel's

std::chrono::nanoseconds readMicros(const char* path, std::chrono::nanoseconds fallback) {
  std::ifstream in(path);
  long long us = 0;
  if (!(in >> us)) return fallback;
  return std::chrono::microseconds(us);
}

detail::FifoBudget firstBudget() {
  std::lock_guard lock(budgetMutex);
  if (!startBudget) {
    using namespace std::chrono_literals;
    startBudget =
        detail::FifoBudget::forKernel(readMicros("/proc/sys/kernel/sched_rt_period_us", 1s),
                                      readMicros("/proc/sys/kernel/sched_rt_runtime_us", 950ms));
  }
  return *startBudget;
}

std::chrono::nanoseconds clockNow(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Pins the calling thread to the CPU it is on and keeps that CPU from idling.
void keepCpuAwake() {
  const int cpu = sched_getcpu();
  if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof savedMask, &savedMask) != 0) return;
  if (!keeper) {
    try {
      keeper = std::make_unique<CpuKeeper>();
    } catch (const std::system_error&) {
      return;  // no thread to be had: the wait goes on without a kept CPU
    }
  }
  pinTo(cpu);
  keeper->hold(cpu);
  pinned = true;
}

void letCpuIdle() {
  if (!pinned) return;
  keeper->release();
  pthread_setaffinity_np(pthread_self(), sizeof savedMask, &savedMask);
  pinned = false;
}

void enterRealtime() {
  if (switched || state.load() == RealtimeState::Refused) return;
  const pthread_t self = pthread_self();
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(self, &policy, &param) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;  // already real-time: leave it be
  // The lowest real-time priority: enough to run before every ordinary thread, and below the
  // kernel's own real-time threads.
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(self, SCHED_FIFO, &fifo) != 0) {
    state = RealtimeState::Refused;
    return;
  }
  state = RealtimeState::Granted;
  savedPolicy = policy;
  savedParam = param;
  switched = true;
}

void leaveRealtime() {
  if (!switched) return;
  pthread_setschedparam(pthread_self(), savedPolicy, &savedParam);
  switched = false;
}

// SCHED_FIFO while the budget allows it, normal priority during its rests.
void rationRealtime() {
  if (state.load() == RealtimeState::Refused) return;
  if (!budget) budget = firstBudget();
  if (budget->allow(clockNow(CLOCK_MONOTONIC), clockNow(CLOCK_THREAD_CPUTIME_ID)))
    enterRealtime();
  else
    leaveRealtime();
}

}  // namespace

namespace detail {

FifoBudget FifoBudget::forKernel(Nanos period, Nanos runtime) {
  if (period <= Nanos::zero() || runtime < Nanos::zero() || runtime >= period) return {};
  // Stretches are at least a rest apart, so a period holds the CPU of two of them at most:
  // 80 % of the runtime, the rest of it left for the kernel's own real-time work.
  const Nanos stretch = runtime * 2 / 5;
  return {stretch, std::max(period / 2 - stretch, period / 20)};
}

bool FifoBudget::allow(Nanos now, Nanos cpu) {
  if (now < restUntil_) return false;
  if (!open_ || (!atFifo_ && now - leftAt_ >= rest_)) {
    open_ = true;
    stretchCpu_ = cpu;
  }
  if (cpu - stretchCpu_ >= stretch_) {
    open_ = false;
    atFifo_ = false;
    restUntil_ = now + rest_;
    return false;
  }
  atFifo_ = true;
  return true;
}

void FifoBudget::left(Nanos now) {
  if (!atFifo_) return;
  atFifo_ = false;
  leftAt_ = now;
}

void setFifoBudget(std::optional<FifoBudget> b) {
  std::lock_guard lock(budgetMutex);
  startBudget = b;
}

void setKeeperPause(void (*pause)()) {
  keeperPause = pause;
}

}  // namespace detail

void setThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void useAltSignalStack() {
  // Unregistered before it is freed at the thread's end.
  struct AltStack {
    std::unique_ptr<char[]> memory;
    ~AltStack() {
      if (!memory) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  };
  constexpr std::size_t kSize = 64 * 1024;
  thread_local AltStack alt;
  if (alt.memory) return;
  alt.memory = std::make_unique<char[]>(kSize);
  stack_t stack{};
  stack.ss_sp = alt.memory.get();
  stack.ss_size = kSize;
  if (sigaltstack(&stack, nullptr) != 0) alt.memory.reset();
}

RealtimeState realtimeState() {
  return state.load();
}

RealtimeBoost::~RealtimeBoost() {
  lower();
}

void RealtimeBoost::raise() {
  if (!raised_) {
    raised_ = true;
    owner_ = static_cast<unsigned long>(pthread_self());
    // First: the keeper's thread must not start out real-time.
    if (boostDepth++ == 0) keepCpuAwake();
  } else if (!pthread_equal(static_cast<pthread_t>(owner_), pthread_self())) {
    return;
  }
  rationRealtime();
}

void RealtimeBoost::lower() {
  if (!raised_) return;
  raised_ = false;
  if (!pthread_equal(static_cast<pthread_t>(owner_), pthread_self())) return;
  if (--boostDepth == 0) {
    leaveRealtime();
    if (budget) budget->left(clockNow(CLOCK_MONOTONIC));
    letCpuIdle();
  }
}

}  // namespace runtime
