#include "runtime/task_group.hpp"

#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/loop.hpp"

namespace runtime {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

TaskGroup::TaskGroup(asio::any_io_executor executor, ErrorHandler onError)
    : executor_(std::move(executor)), onError_(std::move(onError)) {}

std::shared_ptr<TaskGroup> TaskGroup::make(asio::any_io_executor executor, ErrorHandler onError) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(executor), std::move(onError)));
}

std::shared_ptr<TaskGroup> TaskGroup::make(Loop& loop) {
  return make(loop.executor(), [&loop](const Error& e) { loop.report(e); });
}

void TaskGroup::spawn(const char* name, asio::awaitable<void> task) {
  active_.fetch_add(1);
  asio::co_spawn(executor_, std::move(task),
                 [self = shared_from_this(), name](std::exception_ptr e) { self->ended(name, e); });
}

void TaskGroup::ended(const char* name, std::exception_ptr error) {
  if (error && onError_) onError_(Error{name, describe(error)});
  if (active_.fetch_sub(1) != 1) return;
  // Completion handlers run on the executor, where the waiters live.
  for (auto& w : waiters_) w->cancel();
  waiters_.clear();
  std::lock_guard lock(idleMutex_);
  idleCv_.notify_all();
}

asio::awaitable<void> TaskGroup::wait() {
  while (active_.load() > 0) {
    auto bell =
        std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(bell);
    std::error_code ec;
    co_await bell->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A waiter that is cancelled stops waiting; the tasks go on.
    auto state = co_await asio::this_coro::cancellation_state;
    if (active_.load() > 0 && state.cancelled() != asio::cancellation_type::none)
      throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

bool TaskGroup::waitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(idleMutex_);
  return idleCv_.wait_for(lock, timeout, [this] { return active_.load() == 0; });
}

}  // namespace runtime
