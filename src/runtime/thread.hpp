#pragma once
/// Thread names and the short real-time boost that the precise wait uses.

#include <chrono>
#include <optional>
#include <string>

namespace runtime {

/// One turn of a busy wait: tells the CPU (and a hypervisor) that this thread is spinning.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Names the calling thread (at most 15 characters show in ps and top).
void setThreadName(const std::string& name);

/// Gives the calling thread a stack of its own for signal handlers (handlers installed with
/// SA_ONSTACK), so that they still run after a stack overflow on this thread; kept until the
/// thread ends.
void useAltSignalStack();

enum class RealtimeState { Untried, Granted, Refused };

/// What the last attempt to raise a thread to SCHED_FIFO gave, process-wide.
RealtimeState realtimeState();

namespace detail {

/// How long a thread may run at SCHED_FIFO before it takes a rest at normal priority. The kernel
/// stops the real-time threads of a CPU that used more than sched_rt_runtime_us of a
/// sched_rt_period_us (950 ms of 1 s by default) until the period ends: a dense second of
/// instants keeps the loop thread spinning at SCHED_FIFO all along, and the instants of that
/// second's last ~50 ms were all woken at its end. So a stretch at SCHED_FIFO ends once it has
/// used `stretch` of CPU time, and the thread then stays at normal priority for `rest` at least;
/// a drop to normal priority shorter than `rest` does not end a stretch. With two stretches'
/// worth of CPU at most in any period (forKernel), the throttle is never reached.
class FifoBudget {
 public:
  using Nanos = std::chrono::nanoseconds;

  FifoBudget(Nanos stretch, Nanos rest) : stretch_(stretch), rest_(rest) {}
  /// No limit.
  FifoBudget() : FifoBudget(Nanos::max(), Nanos::zero()) {}
  /// The budget for the kernel's throttling of `runtime` per `period` (no limit when `runtime` is
  /// negative or not below `period`): stretches of 40 % of the runtime, a rest that makes a
  /// stretch and its rest half a period.
  static FifoBudget forKernel(Nanos period, Nanos runtime);

  /// Whether a thread that wants SCHED_FIFO at steady time `now`, having used `cpu` of CPU time in
  /// all, may have (or keep) it. False during a rest, and once the stretch has used its budget
  /// (which starts the rest).
  bool allow(Nanos now, Nanos cpu);
  /// The thread left SCHED_FIFO of its own accord at `now`: the stretch ends if the thread stays
  /// away for `rest`.
  void left(Nanos now);

  Nanos stretch() const { return stretch_; }
  Nanos rest() const { return rest_; }

 private:
  Nanos stretch_, rest_;
  bool open_ = false;    // a stretch is under way (maybe in a short drop)
  bool atFifo_ = false;  // allowed, and not left since
  Nanos stretchCpu_{0};  // the thread's CPU time when the stretch began
  Nanos leftAt_{0};      // when the thread last left of its own accord
  Nanos restUntil_ = Nanos::min();
};

/// The budget that threads boosted for the first time from now on start with (tests shrink it);
/// std::nullopt, as at the start: the kernel's (forKernel of its settings, read then).
void setFifoBudget(std::optional<FifoBudget> budget);

/// Called by the CPU keeper each time it has taken a CPU to keep, before it pins itself and
/// spins (a test pauses it there); nullptr: nothing.
void setKeeperPause(void (*pause)());

}  // namespace detail

/// Holds the calling thread at SCHED_FIFO while any RealtimeBoost on it is raised, pinned to the
/// CPU it was on, with a SCHED_IDLE thread ("cpu-keeper") keeping that CPU from idling so that
/// the thread's wake-ups are not delayed by a halted CPU. Refusal (no right to real-time
/// scheduling) is remembered and the program simply goes on without it; the CPU is kept awake
/// either way. The time at SCHED_FIFO is rationed (detail::FifoBudget): a long stretch of it is
/// broken by rests at normal priority, pinned and kept as before.
/// Raise and lower it on one thread; lowering it elsewhere (a queue torn down after its loop
/// thread ended) only forgets it.
class RealtimeBoost {
 public:
  RealtimeBoost() = default;
  ~RealtimeBoost();
  RealtimeBoost(const RealtimeBoost&) = delete;
  RealtimeBoost& operator=(const RealtimeBoost&) = delete;

  /// Raised already, it accounts the stretch at SCHED_FIFO: call it again now and then while the
  /// boost is needed, and the thread takes its rests and comes back from them.
  void raise();
  void lower();
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
  unsigned long owner_ = 0;  // pthread_t of the raising thread
};

}  // namespace runtime
