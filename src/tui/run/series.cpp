#include "tui/run/series.hpp"

#include <utility>

#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"

namespace tui::run {

asio::awaitable<std::int64_t> series(runtime::TaskGroup& group, runtime::Clock& clock,
                                     const char* name, SeriesPlan plan,
                                     std::function<asio::awaitable<void>(std::int64_t n)> attempt,
                                     StopFlag stop) {
  runtime::SteadyPoint next = clock.steadyNow();
  std::int64_t n = 0;
  for (;;) {
    if (n >= plan.attempts || (stop && *stop)) break;
    if (plan.until && clock.now() >= *plan.until) break;
    group.spawn(name, attempt(++n));
    next += plan.spacing;
    co_await runtime::sleepUntil(clock, next);
  }
  co_return n;
}

}  // namespace tui::run
