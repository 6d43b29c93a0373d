#include "runtime/timers.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace runtime {

asio::awaitable<void> sleepUntil(Clock& clock, SteadyPoint at) {
  if (clock.steadyNow() >= at) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The clock's alarm rings a never-expiring asio timer: that keeps one code path for real and
  // fake clocks, and the timer brings asio's cancellation (e.g. from awaitable operators).
  asio::steady_timer bell(ex, SteadyPoint::max());
  bool rang = false;
  const auto alarm = clock.alarm(ex);  // destroyed before `bell`: it never rings a dead timer
  alarm->arm(at, [&rang, &bell] {
    rang = true;
    bell.cancel();
  });
  std::error_code ec;
  co_await bell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!rang) throw std::system_error(ec ? ec : make_error_code(asio::error::operation_aborted));
}

asio::awaitable<void> sleepFor(Clock& clock, std::chrono::nanoseconds d) {
  co_await sleepUntil(clock, clock.steadyNow() + d);
}

}  // namespace runtime
