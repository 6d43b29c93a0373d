#pragma once
/// Thread names and the short real-time boost that the precise wait uses.

#include <string>

namespace runtime {

/// Names the calling thread (at most 15 characters show in ps and top).
void setThreadName(const std::string& name);

enum class RealtimeState { Untried, Granted, Refused };

/// What the last attempt to raise a thread to SCHED_FIFO gave, process-wide.
RealtimeState realtimeState();

/// Holds the calling thread at SCHED_FIFO while any RealtimeBoost on it is raised. Refusal (no
/// right to real-time scheduling) is remembered and the program simply goes on without it.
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
