#pragma once
/// The card activity's rank monitors: the recent rank list of an item read every 300 ms, and
/// one B-coin order or one points draw once its highest serial number enters a window.
//
// Ticks start on a fixed grid whether or not earlier ones are done, so a slow reply never holds
// the watch back. Acting is latched (taken before the request goes out): however many ticks in
// flight see the window, one monitor buys or draws exactly once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/json_path.hpp"
#include "runtime/clock.hpp"
#include "tui/run/play.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}
namespace runtime {
class TaskGroup;
}

namespace tui::run {

/// One entry of the recent rank list.
struct Rank {
  int64_t Number = 0;
  std::string Username;
};

/// The entries of `data.rank`, highest number first.
std::vector<Rank> readRanks(const net::JsonReader& reply);

/// What a tick does with the list: keep watching, act (the highest number is in
/// [start, target)), or stop without acting (it has reached the target).
enum class RankStep { Watch, Act, Reached };
RankStep rankStep(const std::vector<Rank>& sorted, int64_t start, int64_t target);

/// "NO.%v\t%v\n" for each entry, in list order.
std::string rankStatus(const std::vector<Rank>& sorted);

/// "Current number %v, target number %v".
std::string reachedText(int64_t current, int64_t target);

/// The monitors' action once the window is reached.
enum class MonitorAction { BCoin, Balance };

struct RankMonitorDeps {
  std::shared_ptr<runtime::TaskGroup> group;  // the ticks are its tasks
  std::shared_ptr<runtime::Clock> clock;      // the local clock paces the ticks
  std::shared_ptr<request::Request> request;  // the base client
  std::shared_ptr<logger::Logger> logger;
  /// Shows a new status text; called on the loop.
  std::function<void(std::string)> show;
  std::chrono::nanoseconds period = std::chrono::milliseconds(300);
};

/// On the loop: a tick every `period` until the monitor acts once or the target is reached.
/// `count` is the buy count of the order, or the number of draws.
asio::awaitable<void> cardActivityMonitor(RankMonitorDeps deps, MonitorAction action,
                                          CardActivity activity, int64_t count);

}  // namespace tui::run
