#pragma once
/// Series of attempts on a fixed grid: reward polls, claim attempts, detector checks, sweeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace runtime {
class TaskGroup;
}

namespace tui::run {

/// How a series is spread out: the first attempt at once, then one every `spacing`, at most
/// `attempts` of them, none started once the wall clock reaches `until`.
struct SeriesPlan {
  std::int64_t attempts = std::numeric_limits<std::int64_t>::max();
  std::chrono::nanoseconds spacing{0};
  std::optional<runtime::TimePoint> until;

  /// `attempts` attempts `spacing` apart.
  static SeriesPlan times(std::int64_t attempts, std::chrono::nanoseconds spacing) {
    return {attempts, spacing, std::nullopt};
  }
  /// One every `spacing` until the wall clock reaches `end`.
  static SeriesPlan upTo(runtime::TimePoint end, std::chrono::nanoseconds spacing) {
    return {std::numeric_limits<std::int64_t>::max(), spacing, end};
  }
};

/// Set (on the loop) by whoever wants no further attempt of a series started.
using StopFlag = std::shared_ptr<bool>;
inline StopFlag stopFlag() {
  return std::make_shared<bool>(false);
}

/// Starts attempt(1), attempt(2), … as tasks of `group` on the plan's grid of `clock` (a slow
/// attempt does not push the next one back: attempts overlap freely) until the plan runs out or
/// `stop` is set. As a ticker, it drops the slots it missed: after a stall of the loop it starts
/// only the latest slot whose instant has passed, n being that slot's number on the grid, and
/// the slots dropped count toward `attempts` (the series ends when it would have). Returns after
/// the last start, without waiting for the attempts, with the number actually started.
asio::awaitable<std::int64_t> series(runtime::TaskGroup& group, runtime::Clock& clock,
                                     const char* name, SeriesPlan plan,
                                     std::function<asio::awaitable<void>(std::int64_t n)> attempt,
                                     StopFlag stop = nullptr);

}  // namespace tui::run
