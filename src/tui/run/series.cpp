#include "tui/run/series.hpp"

#include <utility>

#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"

namespace tui::run {

asio::awaitable<std::int64_t> series(runtime::TaskGroup& group, runtime::Clock& clock,
                                     const char* name, SeriesPlan plan,
                                     std::function<asio::awaitable<void>(std::int64_t n)> attempt,
                                     StopFlag stop) {
  const runtime::SteadyPoint first = clock.steadyNow();
  std::int64_t slot = 0;  // the latest slot started or dropped
  std::int64_t started = 0;
  for (;;) {
    // The slot whose instant has come last: after a stall the ones before it are dropped, so
    // that a slow moment is not followed by a burst of attempts back to back.
    std::int64_t due = slot + 1;
    if (plan.spacing > std::chrono::nanoseconds::zero()) {
      const auto late = clock.steadyNow() - (first + plan.spacing * (due - 1));
      if (late >= plan.spacing) due += late / plan.spacing;
    }
    if (due > plan.attempts || (stop && *stop)) break;
    if (plan.until && clock.now() >= *plan.until) break;
    group.spawn(name, attempt(due));
    ++started;
    slot = due;
    co_await runtime::sleepUntil(clock, first + plan.spacing * slot);
  }
  co_return started;
}

}  // namespace tui::run
