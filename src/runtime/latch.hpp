#pragma once
/// One-shot latches: a job guarded by one starts at most once.

#include <atomic>

namespace runtime {

/// Taken by test-and-set and never released; safe from any thread.
class Latch {
 public:
  /// True for exactly one caller, the first; false for every later one.
  bool tryTake() noexcept { return !flag_.test_and_set(std::memory_order_acq_rel); }
  /// Whether some caller has taken it.
  bool taken() const noexcept { return flag_.test(std::memory_order_acquire); }

 private:
  std::atomic_flag flag_;
};

}  // namespace runtime
