#include "runtime/loop.hpp"

#include <cstdio>
#include <utility>

#include "runtime/thread.hpp"

namespace runtime {
namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Loop::Loop(std::string threadName) : work_(asio::make_work_guard(context_)) {
  onError_ = [](const Error& e) { std::fprintf(stderr, "salvo: %s\n", e.text().c_str()); };
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, name = std::move(threadName), &started] {
    setThreadName(name);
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
  ErrorHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = onError_;
  }
  if (handler) handler(Error{origin, describe(error)});
}

void Loop::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable() && !onLoopThread()) thread_.join();
}

}  // namespace runtime
