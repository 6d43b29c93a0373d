#pragma once
/// The collection lotteries on sale soon: the ActivityInfo record and how they are found.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "net/json_path.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}

namespace tui {

/// One collection lottery that can be bought. Prices are thousandths of the unit shown.
struct ActivityInfo {
  int64_t ActId = 0;
  int64_t LotteryId = 0;
  int64_t GoodsId = 0;
  std::string ActTitle;
  int64_t StartTime = 0;  // Unix seconds
  std::string LotteryName;
  int64_t Price = 0;
  int64_t DiscountPrice = 0;
  int64_t BookCount = 0;
  std::map<int64_t, std::string> RedeemInfo;  // collect id -> reward name, the ones to claim

  friend bool operator==(const ActivityInfo&, const ActivityInfo&) = default;
  /// The lottery by the service's names: "冬日典藏-第一弹".
  std::string poolName() const { return ActTitle + "-" + LotteryName; }
};

namespace run {

using tui::ActivityInfo;

// ---- pure parts -------------------------------------------------------------------------

/// The activity ids of one list page reply whose `tag` is a non-empty text, in reply order.
std::vector<int64_t> taggedActivityIds(const net::JsonReader& reply);

/// The records of one activity reply: its lotteries whose sale starts at `nowUnix` or later,
/// without rewards.
std::vector<ActivityInfo> activityRecords(int64_t actId, const net::JsonReader& reply,
                                          int64_t nowUnix);

/// Whether a reward is to be claimed by the run: only type 1, and by `Collect.Mode` 0 (default:
/// when `purchaseCount` items suffice), 1 (ignore: never) or 2 (force: always).
bool rewardSelected(int64_t collectMode, int64_t purchaseCount, int64_t itemType,
                    int64_t requireAmount);

/// Puts the selected rewards of a lottery detail reply into `info.RedeemInfo` and takes a
/// non-zero `data.total_book_cnt` as the book count. Returns the selected (collect id, name).
std::vector<std::pair<int64_t, std::string>> applyLotteryDetail(ActivityInfo& info,
                                                                const net::JsonReader& reply,
                                                                int64_t collectMode,
                                                                int64_t purchaseCount);

/// Records by start time, earliest first; equal times keep their order.
std::vector<ActivityInfo> byStartTime(std::vector<ActivityInfo> found);

/// The built-in demonstration lottery, on sale 30 seconds after `nowUnix`.
ActivityInfo demoActivity(int64_t nowUnix);

/// The purchase list: `found` as it is, then the demonstration lottery, which is always last.
std::vector<ActivityInfo> withDemoActivity(std::vector<ActivityInfo> found, int64_t nowUnix);

// ---- the look-ups (on the loop, base client) --------------------------------------------

/// What the look-ups need besides the client.
struct DiscoveryContext {
  std::shared_ptr<const request::Request> request;  // the base client
  std::shared_ptr<logger::Logger> logger;
  int64_t collectMode = 0;           // Collect.Mode
  int64_t purchaseCount = 0;         // Purchase.Count
  std::function<int64_t()> nowUnix;  // local Unix seconds; required
};

/// Five list pages (offsets 0, 20, …, 80): the ids of tagged activities, in the order found
/// (an id on two pages comes twice). Failed pages are logged and skipped.
asio::awaitable<std::vector<int64_t>> getExistTagActivity(DiscoveryContext ctx);

/// One activity's lotteries still to come, each with its rewards looked up.
asio::awaitable<std::vector<ActivityInfo>> getActInfo(DiscoveryContext ctx, int64_t actId);

/// Looks up the rewards of `info` and fills its RedeemInfo (and maybe BookCount).
asio::awaitable<void> getLotteryDetail(DiscoveryContext ctx, ActivityInfo& info);

/// The scan, then every activity looked up at once; once all are done, returns what they found
/// by start time. Records of the same goods id replace each other, the last stored winning.
asio::awaitable<std::vector<ActivityInfo>> discoverActivities(DiscoveryContext ctx);

}  // namespace run
}  // namespace tui
