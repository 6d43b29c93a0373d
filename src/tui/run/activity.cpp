/*
 * Finds the coming lotteries in stages: pages of activities, the basics of each tagged one, then
 * the rewards of each of its lotteries. The plain functions turn JSON replies into records and
 * make no requests; the coroutines fetch the replies and pass the good ones on to them.
 * discoverActivities drives the chain, with one look-up per activity running side by side and a
 * shared map collecting the records by goods id. A failed request does not stop the others.
 */
#include "tui/run/activity.hpp"

#include <algorithm>
#include <map>

#include <asio/this_coro.hpp>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/records.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

std::vector<int64_t> taggedActivityIds(const net::JsonReader& reply) {
  std::vector<int64_t> ids;
  for (const auto& item : reply.list("data.list"))
    if (!item.text("tag").empty()) ids.push_back(item.integer("act_id"));
  return ids;
}

// The title and the book count belong to the activity, so each of its lotteries gets a copy of
// them.
std::vector<ActivityInfo> activityRecords(int64_t actId, const net::JsonReader& reply,
                                          int64_t nowUnix) {
  std::vector<ActivityInfo> out;
  const std::string title = shownName(reply.text("data.act_title"));
  const int64_t books = reply.integer("data.total_book_cnt");
  for (const auto& lot : reply.list("data.lottery_list")) {
    // Drops lotteries that have already started; one starting this very second stays. With now at
    // 1000, a start of 999 goes and 1000 is kept.
    if (lot.integer("start_time") < nowUnix) continue;
    ActivityInfo a;
    a.ActId = actId;
    a.LotteryId = lot.integer("lottery_id");
    a.GoodsId = lot.integer("goods_id");
    a.ActTitle = title;
    a.StartTime = lot.integer("start_time");
    a.LotteryName = shownName(lot.text("lottery_name"));
    a.Price = lot.integer("price");
    a.DiscountPrice = lot.integer("discount.price");
    a.BookCount = books;
    out.push_back(std::move(a));
  }
  return out;
}

// Item types other than 1 are refused in every mode. Mode 0 wants enough purchases: with 10
// required, a count of 10 passes and 9 does not. Mode 2 ignores the amount, and any other mode
// selects nothing.
bool rewardSelected(int64_t collectMode, int64_t purchaseCount, int64_t itemType,
                    int64_t requireAmount) {
  if (itemType != 1) return false;
  switch (collectMode) {
    case 0:
      return purchaseCount >= requireAmount;
    case 2:
      return true;
    default:
      return false;
  }
}

// Writes the selected rewards into `info` and also returns them, so that the caller can log them.
// An id that comes twice keeps its last name in RedeemInfo but appears twice in the returned list.
std::vector<std::pair<int64_t, std::string>> applyLotteryDetail(ActivityInfo& info,
                                                                const net::JsonReader& reply,
                                                                int64_t collectMode,
                                                                int64_t purchaseCount) {
  std::vector<std::pair<int64_t, std::string>> selected;
  for (const auto& entry : reply.list("data.collect_list.collect_infos")) {
    if (!rewardSelected(collectMode, purchaseCount, entry.integer("redeem_item_type"),
                        entry.integer("require_item_amount")))
      continue;
    const int64_t id = entry.integer("collect_id");
    const std::string name = shownName(entry.text("redeem_item_name"));
    info.RedeemInfo[id] = name;
    selected.emplace_back(id, name);
  }
  // A zero count does not overwrite the one activityRecords took from the activity's own reply.
  if (const int64_t books = reply.integer("data.total_book_cnt"); books != 0)
    info.BookCount = books;
  return selected;
}

ActivityInfo demoActivity(int64_t nowUnix) {
  ActivityInfo a;
  a.ActId = 102319;
  a.LotteryId = 102320;
  a.GoodsId = 61255010259456;
  a.ActTitle = "演示活动";
  a.StartTime = nowUnix + 30;
  a.LotteryName = "演示卡池";
  a.Price = 9900;
  a.DiscountPrice = 4900;
  a.BookCount = 0;
  return a;
}

// The sort is stable, so lotteries with the same start keep the order they came in, which for
// discoverActivities is by goods id.
std::vector<ActivityInfo> byStartTime(std::vector<ActivityInfo> found) {
  std::stable_sort(found.begin(), found.end(), [](const ActivityInfo& a, const ActivityInfo& b) {
    return a.StartTime < b.StartTime;
  });
  return found;
}

std::vector<ActivityInfo> withDemoActivity(std::vector<ActivityInfo> found, int64_t nowUnix) {
  found.push_back(demoActivity(nowUnix));
  return found;
}

asio::awaitable<std::vector<int64_t>> getExistTagActivity(DiscoveryContext ctx) {
  std::vector<int64_t> ids;
  for (int64_t page = 0; page < 5; ++page) {
    // The argument is an offset in steps of 20: the five pages ask for 0, 20, 40, 60 and 80.
    const request::Reply reply = co_await ctx.request->ActList(20 * page);
    const auto a = request::answered(reply, *ctx.logger);
    // A failed page is skipped and the next one still asked for, so the ids of the good pages are
    // kept.
    if (!a) continue;
    if (!a->good()) {
      ctx.logger->error("act list error", logger::Data("response", a->body()));
      continue;
    }
    for (int64_t id : taggedActivityIds(a->json)) ids.push_back(id);
  }
  co_return ids;
}

// `info` is a reference held across the wait, so the caller must keep it alive and in place until
// this ends. On a failed reply it stays as activityRecords made it, without rewards.
asio::awaitable<void> getLotteryDetail(DiscoveryContext ctx, ActivityInfo& info) {
  const request::Reply reply = co_await ctx.request->HomeDetail(info.ActId, info.LotteryId);
  const auto a = request::answered(reply, *ctx.logger);
  if (!a) co_return;
  if (!a->good()) {
    ctx.logger->error("home detail error", logger::Data("response", a->body()));
    co_return;
  }
  for (const auto& [id, name] :
       applyLotteryDetail(info, a->json, ctx.collectMode, ctx.purchaseCount))
    ctx.logger->info("检测到可兑换的典藏卡",
                     logger::Data("act_id", info.ActId, "act_title", info.ActTitle, "lottery_id",
                                  info.LotteryId, "collect_id", id, "redeem_item_name", name));
}

asio::awaitable<std::vector<ActivityInfo>> getActInfo(DiscoveryContext ctx, int64_t actId) {
  std::vector<ActivityInfo> out;
  const request::Reply reply = co_await ctx.request->ActBasic(actId);
  const auto a = request::answered(reply, *ctx.logger);
  if (!a) co_return out;
  if (!a->good()) {
    ctx.logger->error("act basic error", logger::Data("response", a->body()));
    co_return out;
  }
  out = activityRecords(actId, a->json, ctx.nowUnix());
  // One lottery at a time; `out` does not grow meanwhile, so the reference handed over stays
  // valid.
  for (auto& info : out) co_await getLotteryDetail(ctx, info);
  co_return out;
}

asio::awaitable<std::vector<ActivityInfo>> discoverActivities(DiscoveryContext ctx) {
  const std::vector<int64_t> ids = co_await getExistTagActivity(ctx);
  const auto ex = co_await asio::this_coro::executor;
  // Shared by the look-ups, all on this loop: each stores its records when it is done.
  auto byGoods = std::make_shared<std::map<int64_t, ActivityInfo>>();
  auto lookups = runtime::TaskGroup::make(ex, [log = ctx.logger](const runtime::Error& e) {
    log->error("act basic error", logger::Data("error", e.message));
  });
  for (int64_t id : ids)
    lookups->spawn(
        "getActInfo",
        [](DiscoveryContext c, int64_t actId,
           std::shared_ptr<std::map<int64_t, ActivityInfo>> into) -> asio::awaitable<void> {
          // The lambda captures nothing and gets its values as parameters, which are copied into
          // the coroutine's frame. Captures would be gone with the temporary lambda by the time
          // the coroutine resumes.
          std::vector<ActivityInfo> found = co_await getActInfo(c, actId);
          for (auto& info : found) (*into)[info.GoodsId] = std::move(info);
        }(ctx, id, byGoods));
  // The map is complete only after this wait; reading it earlier would miss look-ups still
  // running.
  co_await lookups->wait();
  std::vector<ActivityInfo> found;
  found.reserve(byGoods->size());
  // A goods id found by several look-ups gives one record, the one stored last. The map is not
  // used again, so its records can be moved out.
  for (auto& [goods, info] : *byGoods) found.push_back(std::move(info));
  co_return byStartTime(std::move(found));
}

}  // namespace tui::run
