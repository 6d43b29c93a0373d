#pragma once
/// Waiting on the loop for a number of tasks to count themselves done.

#include <cstddef>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tui::run {

/// For coroutines of one single-threaded loop: add() before starting a task, done() when it ends,
/// wait() returns once the count is back at zero. A never-expiring timer is the wake-up.
class Countdown {
 public:
  explicit Countdown(const asio::any_io_executor& ex)
      : bell_(ex, asio::steady_timer::time_point::max()) {}

  void add(std::size_t n = 1) { count_ += n; }
  void done() {
    if (count_ > 0 && --count_ == 0) bell_.cancel();
  }
  std::size_t count() const { return count_; }

  asio::awaitable<void> wait() {
    while (count_ > 0) {
      std::error_code ec;
      co_await bell_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  std::size_t count_ = 0;
  asio::steady_timer bell_;
};

}  // namespace tui::run
