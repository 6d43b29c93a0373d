#pragma once
/// Redemption of rewards added to a lottery at a known time: the details read before the wait,
/// and the check that polls the home detail around that time and claims each new reward once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"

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

/// Collect ID → name of the rewards of kind 1 a check has seen. Only the loop's thread touches
/// it, so an insert that reports "added" is the one step that decides who handles a reward.
using KnownRewards = std::map<int64_t, std::string>;

/// One row of the details screen: a reward of kind 1 present before the wait.
struct RewardRow {
  int64_t position = 0;  // among all entries of the reply, whatever their kind
  int64_t collectId = 0;
  std::string name;
  int64_t owned = 0;
  int64_t required = 0;
};

/// What the details screen shows, and the rewards the check must skip.
struct RedemptionDetails {
  int64_t actId = 0;
  int64_t lotteryId = 0;
  int64_t startTime = 0;  // Unix seconds
  std::string actTitle;
  std::string lotteryName;
  std::vector<RewardRow> rows;
  std::shared_ptr<KnownRewards> known = std::make_shared<KnownRewards>();
};

/// The check's fixed waits; tests shorten the window.
struct RedemptionTimings {
  std::chrono::seconds lead{1};     // the warm-up goes out this long before the start time
  std::chrono::seconds window{30};  // polls go on until this long after it
  std::chrono::milliseconds spacing{5};
};

/// What the redemption check runs on.
struct RedemptionContext {
  std::shared_ptr<request::Request> request;  // the base client; carries the activity ID
  std::shared_ptr<logger::Logger> logger;
  runtime::Clock* clock = nullptr;      // the local clock: the start time is plain wall time
  runtime::TaskGroup* tasks = nullptr;  // where the check and its polls run
  /// The long attempt series for one new reward; returns when it has ended.
  std::function<asio::awaitable<void>(int64_t collectId, std::string name)> claim;
  RedemptionTimings timings;
};

/// On the loop: sets the activity ID on the base client, reads the lottery (ActBasic) and its
/// rewards (HomeDetail) and fills the known-reward map with the rewards of kind 1. A failed
/// request is logged and read as an empty reply.
asio::awaitable<RedemptionDetails> collectDraw(RedemptionContext ctx, int64_t actId,
                                               int64_t startTime);

/// The redemption check: the warm-up `lead` before the start time, then a poll every `spacing`
/// until `window` after it or until a poll found a new reward (after its claims, if any).
asio::awaitable<void> collectDrawRewardCheck(RedemptionContext ctx,
                                             std::shared_ptr<KnownRewards> known, int64_t actId,
                                             int64_t lotteryId, int64_t startTime);

}  // namespace tui::run
