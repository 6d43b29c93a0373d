#include "runtime/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace runtime {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is kept as an unsigned long");

std::atomic<RealtimeState> state{RealtimeState::Untried};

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
        wake_.wait(lock, [this] { return quit_ || cpu_ >= 0; });
        if (quit_) return;
        cpu = cpu_;
      }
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
  if (state.load() == RealtimeState::Refused) return;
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

}  // namespace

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
  if (raised_) return;
  raised_ = true;
  owner_ = static_cast<unsigned long>(pthread_self());
  if (boostDepth++ == 0) {
    keepCpuAwake();  // first: the keeper's thread must not start out real-time
    enterRealtime();
  }
}

void RealtimeBoost::lower() {
  if (!raised_) return;
  raised_ = false;
  if (!pthread_equal(static_cast<pthread_t>(owner_), pthread_self())) return;
  if (--boostDepth == 0) {
    leaveRealtime();
    letCpuIdle();
  }
}

}  // namespace runtime
