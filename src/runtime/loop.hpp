#pragma once
/// The network loop: one asio io_context on its own named thread, running every background task.

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "runtime/result.hpp"

namespace runtime {

/// Starts its thread on construction and keeps running, even with nothing to do, until stop().
/// Tasks run on that one thread, so state they share needs no lock. The loop never waits for the
/// interface, and the interface never waits for the loop (submit() is for tests and tools).
class Loop {
 public:
  /// Told about an exception that escaped a task (origin: the task's name). Runs on the loop.
  using ErrorHandler = std::function<void(const Error&)>;

  explicit Loop(std::string threadName = "net-loop");
  /// Stops and joins the thread; tasks that have not finished are dropped.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  /// Where escaped exceptions go; by default a line on standard error.
  void setErrorHandler(ErrorHandler handler);

  /// Starts a task on the loop and returns at once.
  void spawn(asio::awaitable<void> task, std::string name = "task");

  /// Starts a task on the loop; the future carries its result or its exception. Waiting on it
  /// from the loop's own thread would deadlock.
  template <class T>
  std::future<T> submit(asio::awaitable<T> task) {
    return asio::co_spawn(context_, std::move(task), asio::use_future);
  }

  /// Ends the loop and joins its thread; idempotent. Not from the loop's own thread.
  void stop();

  /// Whether the caller is the loop's thread.
  bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }

  /// Hands an escaped exception to the error handler (also used for handlers that throw).
  void report(const std::string& origin, std::exception_ptr error);
  /// Hands an error to the error handler.
  void report(const Error& error);

 private:
  asio::io_context context_{1};  // one thread runs it: asio may skip some locking
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  ErrorHandler onError_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace runtime
