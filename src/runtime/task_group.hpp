#pragma once
/// Named tasks started together on one loop: wait for all of them, errors reported in one place.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/result.hpp"

namespace runtime {

class Loop;

/// The text of an escaped exception: its what(), or "unknown exception".
std::string describe(const std::exception_ptr& error);

/// A set of tasks on one executor. spawn() may be called from any thread; each task runs as a
/// coroutine of its own, and an exception that escapes it goes to the group's error handler
/// (origin: the task's name) instead of ending anything else. The group is counted, not joined:
/// a task may start more tasks in the same group, and the group is idle when the last one ends.
/// Made through make(), since every running task keeps its group alive.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  using ErrorHandler = std::function<void(const Error&)>;

  /// A group on `executor` whose escaped exceptions go to `onError`.
  static std::shared_ptr<TaskGroup> make(asio::any_io_executor executor, ErrorHandler onError);
  /// A group on `loop` whose escaped exceptions go to the loop's own error handler.
  static std::shared_ptr<TaskGroup> make(Loop& loop);

  /// A new group on the same executor with the same error handler: for a few tasks that one
  /// task waits for, beside the rest of its group. Cancelling this group cancels it too.
  std::shared_ptr<TaskGroup> subgroup() const;

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `task` at once. `name` must outlive the task (a string literal): thousands of
  /// tasks a second are started in a burst, and a name costs them nothing.
  void spawn(const char* name, asio::awaitable<void> task);

  /// From any thread: every task of the group (and of its subgroups) ends at its next wait, and
  /// no task starts in it any more. A task ended so is not an error.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  /// Tasks started and not yet ended.
  std::size_t active() const { return active_.load(); }

  /// On the group's executor: returns once no task of the group runs (at once when none does).
  /// Cancelled, it throws operation_aborted and leaves the tasks running.
  asio::awaitable<void> wait();

  /// From any other thread: blocks until no task runs or `timeout` passes; true when idle.
  bool waitIdle(std::chrono::nanoseconds timeout) const;

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  TaskGroup(asio::any_io_executor executor, ErrorHandler onError);
  void ended(const char* name, std::exception_ptr error);

  asio::any_io_executor executor_;
  ErrorHandler onError_;
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> cancelled_{false};
  // The cancel signal of each running task, and the subgroups; guarded by liveMutex_, emitted
  // on the executor.
  mutable std::mutex liveMutex_;
  std::list<std::shared_ptr<asio::cancellation_signal>> live_;
  mutable std::vector<std::weak_ptr<TaskGroup>> children_;
  // Waiters on the executor: timers that never expire, cancelled when the group falls idle.
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
  mutable std::mutex idleMutex_;
  mutable std::condition_variable idleCv_;
};

}  // namespace runtime
