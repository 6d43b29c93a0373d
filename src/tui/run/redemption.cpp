// Redemption mode's network side: the details read when the form is saved, and the check that
// claims the rewards added at the start time.

#include "tui/run/redemption.hpp"

#include <ctime>
#include <utility>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "tui/run/records.hpp"
#include "tui/run/series.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

namespace {

runtime::TimePoint atSecond(int64_t unixSeconds) {
  return runtime::TimePoint(std::chrono::seconds(unixSeconds));
}

// A reply that failed in transport reads as an empty one: zero IDs, empty names, no rewards.
net::JsonReader bodyOf(const request::Reply& reply, logger::Logger& log) {
  const auto answer = request::answered(reply, log);
  return answer ? answer->json : net::JsonReader("");
}

asio::awaitable<void> poll(RedemptionContext ctx, std::shared_ptr<KnownRewards> known,
                           int64_t actId, int64_t lotteryId, StopFlag found) {
  logger::Logger& log = *ctx.logger;
  const request::Reply reply = co_await ctx.request->HomeDetail(actId, lotteryId);
  const auto answer = request::answered(reply, log);
  if (!answer) co_return;
  if (!answer->good()) {
    logger::Fields f = logger::Data("act_id", actId, "lottery_id", lotteryId);
    append(f, timingFields(*reply));
    append(f, logger::Data("response", answer->body()));
    log.error("查询可领取物品失败!", std::move(f));
    co_return;
  }
  bool added = false;
  for (const auto& entry : answer->json.list("data.collect_list.collect_infos")) {
    if (entry.integer("redeem_item_type") != 1) continue;
    const int64_t id = entry.integer("collect_id");
    std::string name = shownName(entry.text("redeem_item_name"));
    const int64_t required = entry.integer("require_item_amount");
    const int64_t owned = entry.integer("owned_item_amount");
    // The insert and its outcome happen without a suspension between them: of all the polls in
    // flight, exactly one sees the reward as new.
    if (!known->emplace(id, name).second) continue;
    log.info("新增典藏卡",
             logger::Data("collect_id", id, "redeem_item_name", name, "require_item_amount",
                          required, "owned_item_amount", owned));
    if (owned >= required) {
      // Named first: g++ 12 may destroy a temporary made inside a co_await twice.
      asio::awaitable<void> series = ctx.claim(id, std::move(name));
      co_await std::move(series);
    }
    added = true;
  }
  // Reported only now: the check keeps polling while the claims go on.
  if (added) *found = true;
}

}  // namespace

asio::awaitable<RedemptionDetails> collectDraw(RedemptionContext ctx, int64_t actId,
                                               int64_t startTime) {
  logger::Logger& log = *ctx.logger;
  // On the check's own copy of the client (never the base one): the claims of the attempt series
  // send it as act_id.
  ctx.request->activityId = actId;

  RedemptionDetails d;
  d.actId = actId;
  d.startTime = startTime;
  const request::Reply basic = co_await ctx.request->ActBasic(actId);
  const net::JsonReader act = bodyOf(basic, log);
  d.actTitle = shownName(act.text("data.act_title"));
  const auto lotteries = act.list("data.lottery_list");
  d.lotteryId = lotteries.empty() ? 0 : lotteries.front().integer("lottery_id");

  const request::Reply detail = co_await ctx.request->HomeDetail(actId, d.lotteryId);
  const net::JsonReader home = bodyOf(detail, log);
  d.lotteryName = shownName(home.text("data.name"));
  int64_t position = 0;
  for (const auto& entry : home.list("data.collect_list.collect_infos")) {
    // Rows are numbered among all entries: other kinds leave gaps in the numbering.
    const int64_t i = position++;
    if (entry.integer("redeem_item_type") != 1) continue;
    RewardRow row{i, entry.integer("collect_id"), shownName(entry.text("redeem_item_name")),
                  entry.integer("owned_item_amount"), entry.integer("require_item_amount")};
    d.known->emplace(row.collectId, row.name);
    log.info("已有典藏卡将会略过", logger::Data("act_id", actId, "collect_id", row.collectId,
                                                "redeem_item_name", row.name));
    d.rows.push_back(std::move(row));
  }
  co_return d;
}

asio::awaitable<void> collectDrawRewardCheck(RedemptionContext ctx,
                                             std::shared_ptr<KnownRewards> known, int64_t actId,
                                             int64_t lotteryId, int64_t startTime) {
  logger::Logger& log = *ctx.logger;
  runtime::Clock& clock = *ctx.clock;
  log.info("等待典藏卡兑换", logger::Data("act_id", actId, "lottery_id", lotteryId, "start_time",
                                          runtime::localDateTime(startTime)));

  // The first instant at which (now + lead) in whole seconds reaches the start time is
  // start − lead itself: one timer instead of a 1 ms ticker.
  const runtime::TimePoint warmAt = atSecond(startTime) - ctx.timings.lead;
  if (const auto left = warmAt - clock.now(); left > std::chrono::nanoseconds::zero())
    co_await runtime::sleepFor(clock, left);
  {
    const request::Reply warm = co_await ctx.request->HomeDetail(actId, lotteryId);
    (void)warm;  // it only opens the base client's connection
  }
  log.info("开始检查新典藏卡", logger::Data("act_id", actId, "lottery_id", lotteryId));

  // (now − window) in whole seconds reaches the start time exactly when now reaches
  // start + window: no poll is started from that instant on.
  StopFlag found = stopFlag();
  std::function<asio::awaitable<void>(std::int64_t)> attempt = [ctx, known, actId, lotteryId,
                                                                found](std::int64_t) {
    return poll(ctx, known, actId, lotteryId, found);
  };
  const SeriesPlan plan =
      SeriesPlan::upTo(atSecond(startTime) + ctx.timings.window, ctx.timings.spacing);
  co_await series(*ctx.tasks, clock, "collectDraw poll", plan, std::move(attempt), found);
  if (!*found) log.info("典藏卡兑换结束", logger::Data("act_id", actId, "lottery_id", lotteryId));
}

}  // namespace tui::run
