#include "runtime/loop.hpp"

#include <cstdio>
#include <utility>

#include "runtime/task_group.hpp"
#include "runtime/thread.hpp"

namespace runtime {
Loop::Loop(std::string threadName) : work_(asio::make_work_guard(context_)) {
  onError_ = [](const Error& e) { std::fprintf(stderr, "salvo: %s\n", e.text().c_str()); };
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, name = std::move(threadName), &started] {
    setThreadName(name);
    // Service replies are handled here: a fatal signal must still give the terminal back.
    useAltSignalStack();
    started.set_value();
    // A plain handler that throws leaves run(); report it and carry on with the rest.
    for (;;) {
      try {
        context_.run();
        return;
      } catch (...) {
        report("loop", std::current_exception());
      }
    }
  });
  threadId_ = thread_.get_id();
  ready.wait();
}

Loop::~Loop() {
  stop();
}

void Loop::setErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(mutex_);
  onError_ = std::move(handler);
}

void Loop::spawn(asio::awaitable<void> task, std::string name) {
  asio::co_spawn(context_, std::move(task), [this, name = std::move(name)](std::exception_ptr e) {
    if (e) report(name, e);
  });
}

void Loop::report(const std::string& origin, std::exception_ptr error) {
  report(Error{origin, describe(error)});
}

void Loop::report(const Error& error) {
  ErrorHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = onError_;
  }
  if (handler) handler(error);
}

void Loop::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

}  // namespace runtime
