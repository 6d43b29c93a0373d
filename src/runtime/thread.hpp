#pragma once
/// Thread names and the short real-time boost that the precise wait uses.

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

/// Holds the calling thread at SCHED_FIFO while any RealtimeBoost on it is raised, pinned to the
/// CPU it was on, with a SCHED_IDLE thread ("cpu-keeper") keeping that CPU from idling so that
/// the thread's wake-ups are not delayed by a halted CPU. Refusal (no right to real-time
/// scheduling) is remembered and the program simply goes on without it; the CPU is kept awake
/// either way.
/// Raise and lower it on one thread; lowering it elsewhere (a queue torn down after its loop
/// thread ended) only forgets it.
class RealtimeBoost {
 public:
  RealtimeBoost() = default;
  ~RealtimeBoost();
  RealtimeBoost(const RealtimeBoost&) = delete;
  RealtimeBoost& operator=(const RealtimeBoost&) = delete;

  void raise();
  void lower();
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
  unsigned long owner_ = 0;  // pthread_t of the raising thread
};

}  // namespace runtime
