#pragma once
/// Sleeps and periodic timers on the loop, on a Clock's steady time (a fake one in tests).

#include <chrono>
#include <concepts>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace runtime {

/// Returns once `clock.steadyNow()` has reached `at`. Cancellation ends it with
/// operation_aborted.
asio::awaitable<void> sleepUntil(Clock& clock, SteadyPoint at);

/// Returns once `d` has passed on `clock`.
asio::awaitable<void> sleepFor(Clock& clock, std::chrono::nanoseconds d);

namespace detail {
template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

// A tick may take the instant it was due (steady time) or nothing, and may return nothing, a
// bool (false ends the timer) or an awaitable of either.
template <class Tick>
auto invokeTick(Tick& tick, SteadyPoint due) {
  if constexpr (std::is_invocable_v<Tick&, SteadyPoint>)
    return tick(due);
  else
    return tick();
}

template <class Tick>
asio::awaitable<bool> callTick(Tick& tick, SteadyPoint due) {
  using R = decltype(invokeTick(tick, due));
  if constexpr (IsAwaitable<R>::value) {
    if constexpr (std::is_void_v<typename R::value_type>) {
      co_await invokeTick(tick, due);
      co_return true;
    } else {
      co_return static_cast<bool>(co_await invokeTick(tick, due));
    }
  } else if constexpr (std::is_void_v<R>) {
    invokeTick(tick, due);
    co_return true;
  } else {
    co_return static_cast<bool>(invokeTick(tick, due));
  }
}
}  // namespace detail

/// Calls `tick` at start + period, start + 2·period, … until it returns false (or the coroutine
/// is cancelled or its loop ends). Like a ticker with room for one tick: a tick that falls due
/// while `tick` is still running is taken right after it, those beyond that one are dropped, and
/// the schedule never drifts. A tick taken late is still given the instant it was due.
template <class Tick>
asio::awaitable<void> every(Clock& clock, std::chrono::nanoseconds period, Tick tick) {
  SteadyPoint next = clock.steadyNow() + period;
  for (;;) {
    co_await sleepUntil(clock, next);
    const SteadyPoint taken = clock.steadyNow();
    if (!co_await detail::callTick(tick, next)) co_return;
    next += period;
    if (next <= taken) next += ((taken - next) / period + 1) * period;
  }
}

}  // namespace runtime
