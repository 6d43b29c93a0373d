// The reward workers: the burst that claims the selected rewards the moment they become
// claimable, the attempt series that send the claims, and the post-sale sweep.

#include <utility>

#include "runtime/timers.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/records.hpp"

namespace tui::run {

namespace {

// Not redeemed so far, and enough items owned. Equality passes: 3 owned of 3 required can be
// claimed, 2 of 3 cannot.
bool claimable(const net::JsonReader& entry) {
  return entry.integer("has_redeemed_cnt") == 0 &&
         entry.integer("owned_item_amount") >= entry.integer("require_item_amount");
}

}  // namespace

// The first caller takes the latch and starts the burst; each later call returns before a
// coroutine is made.
void Engine::Impl::startBurst(const Context& ctx) {
  // Tried here rather than inside the task, so that later calls cost nothing.
  if (!ctx->latches.collectLock.tryTake()) return;
  spawnJob("drawReward", ctx, burst(ctx));
}

void Engine::Impl::startSweep(const Context& ctx) {
  spawn(*ctx, "checkRemainSlow", sweep(ctx));
}

// Sends a fixed number of polls, `burstSpacing` apart, and leaves the claiming to the polls. No
// stop flag is passed, since one claimed reward says nothing about the other selected ones.
asio::awaitable<void> Engine::Impl::burst(Context ctx) {
  const ActivityInfo& a = ctx->activity;
  // With no reward selected there is nothing to poll for, so no request goes out.
  if (a.RedeemInfo.empty()) co_return;
  log().info("开始领取典藏卡", logger::Data("act_id", a.ActId, "lottery_id", a.LotteryId));
  // One set for the whole burst, held by pointer: polls overlap, and each must see the ids that
  // the others have already taken.
  auto claimed = std::make_shared<std::set<int64_t>>();
  // Named before the co_await: g++ 12 may destroy a temporary made inside one twice.
  std::function<asio::awaitable<void>(int64_t)> poll = [this, ctx, claimed](int64_t n) {
    return rewardPoll(ctx, n, claimed);
  };
  const SeriesPlan plan = SeriesPlan::times(d.timings.burstPolls, d.timings.burstSpacing);
  co_await repeat(tasksOf(*ctx), "drawReward poll", plan, std::move(poll));
}

// One look at the rewards. It starts an attempt series for each entry that was selected, can be
// claimed now and was not taken by an earlier poll of this burst.
asio::awaitable<void> Engine::Impl::rewardPoll(Context ctx, int64_t n,
                                               std::shared_ptr<std::set<int64_t>> claimed) {
  const ActivityInfo& a = ctx->activity;
  const request::Reply reply = co_await ctx->collectReq->HomeDetail(a.ActId, a.LotteryId);
  const auto answer = answered(reply);
  // A request without an answer ends this poll alone; the rest of the burst still runs.
  if (!answer) co_return;
  if (!answer->good()) {
    logger::Fields f = logger::Data("thread", n, "act_id", a.ActId, "lottery_id", a.LotteryId);
    append(f, timingFields(*reply));
    append(f, logger::Data("response", answer->body()));
    log().error("查询可领取物品失败!", std::move(f));
    co_return;
  }
  for (const auto& entry : answer->json.list("data.collect_list.collect_infos")) {
    const int64_t id = entry.integer("collect_id");
    const auto selected = a.RedeemInfo.find(id);
    // Tested before the insert on purpose. If poll 4 sees 2 of 3 items, it leaves the id out of
    // the set, and poll 5, seeing 3 of 3, can still take it. Inserting first would shut the reward
    // out for the rest of the burst.
    if (selected == a.RedeemInfo.end() || !claimable(entry)) continue;
    // Only the poll whose insert added the id claims it: one series per reward per burst.
    if (!claimed->insert(id).second) continue;
    // Spawned, not awaited: the loop goes straight on to the next reward, and the series of
    // several rewards run side by side.
    spawn(*ctx, "drawRewardTry",
          attemptSeries(tasksOf(*ctx), ctx->collectReq, d.timings.tryAttempts, d.timings.trySpacing,
                        int64_t{0}, id, selected->second, ctx->status));
    log().info("物品已经可以领取", logger::Data("name", selected->second, "collect_id", id));
  }
}

// Tries to claim one reward up to `attempts` times, `spacing` apart, until a try succeeds. The
// attempts set the shared flag and repeat watches it. `thread` affects just the log records, and
// `status` may be null for a caller that keeps no run status.
asio::awaitable<void> Engine::Impl::attemptSeries(runtime::TaskGroup& in,
                                                  std::shared_ptr<request::Request> client,
                                                  int attempts, std::chrono::milliseconds spacing,
                                                  std::optional<int64_t> thread, int64_t collectId,
                                                  std::string name,
                                                  std::shared_ptr<RunStatus> status) {
  // A fresh flag for each series, so winning one reward does not stop the tries for another.
  StopFlag succeeded = stopFlag();
  std::function<asio::awaitable<void>(int64_t)> claim = [this, client, thread, collectId, name,
                                                         succeeded, status](int64_t) {
    return attempt(client, thread, collectId, name, succeeded, status);
  };
  const SeriesPlan plan = SeriesPlan::times(attempts, spacing);
  co_await repeat(in, "drawReward attempt", plan, std::move(claim), succeeded);
}

// One claim request. A success is logged, noted in the status if there is one, and raises the flag
// that ends the series; a refusal leaves the flag down, so that later attempts go on.
asio::awaitable<void> Engine::Impl::attempt(std::shared_ptr<request::Request> client,
                                            std::optional<int64_t> thread, int64_t collectId,
                                            std::string name, StopFlag succeeded,
                                            std::shared_ptr<RunStatus> status) {
  const request::Reply reply = co_await client->DrawReward(collectId);
  const auto answer = answered(reply);
  if (!answer) co_return;
  logger::Fields f;
  // The key is left out altogether when the caller gave no thread number.
  if (thread) f = logger::Data("thread", *thread);
  append(f, logger::Data("name", name, "collect_id", collectId));
  append(f, timingFields(*reply));
  append(f, logger::Data("response", answer->body()));
  if (answer->good()) {
    log().info("尝试领取典藏卡成功", std::move(f));
    // A second success of the same series (replies crossing) is not a second reward.
    if (status && !*succeeded) status->claimed(name);
    *succeeded = true;
  } else {
    log().debug("尝试领取典藏卡失败", std::move(f));
  }
}

// Waits `sweepPause`, then runs all its cycles whatever they win, as no stop flag is passed.
// Unlike the burst, it does not look at which rewards were selected.
asio::awaitable<void> Engine::Impl::sweep(Context ctx) {
  co_await runtime::sleepFor(local(), d.timings.sweepPause);
  log().info("开始检查开售后可领取的物品");
  std::function<asio::awaitable<void>(int64_t)> cycle = [this, ctx](int64_t) {
    return sweepCycle(ctx);
  };
  const SeriesPlan plan = SeriesPlan::times(d.timings.sweepCycles, d.timings.sweepSpacing);
  co_await repeat(tasksOf(*ctx), "sweep cycle", plan, std::move(cycle));
}

// Reads the rewards once and checks each entry of both lists, the collect infos and the collect
// chain, in a task of its own, so a slow claim does not hold up the others. No ids are kept
// between cycles: an entry is passed over once the service reports it as redeemed.
asio::awaitable<void> Engine::Impl::sweepCycle(Context ctx) {
  const ActivityInfo& a = ctx->activity;
  const request::Reply reply = co_await ctx->base->HomeDetail(a.ActId, a.LotteryId);
  const auto answer = answered(reply);
  if (!answer) co_return;
  if (!answer->good()) {
    log().error("查询可领取物品失败!", logger::Data("act_id", a.ActId, "lottery_id", a.LotteryId,
                                                    "response", answer->body()));
    co_return;
  }
  for (const auto& entry : answer->json.list("data.collect_list.collect_infos"))
    spawn(*ctx, "sweep check", sweepCheck(ctx, entry, true));
  for (const auto& entry : answer->json.list("data.collect_list.collect_chain"))
    spawn(*ctx, "sweep check", sweepCheck(ctx, entry, false));
}

// Claims one entry with a single request; another try has to come from a later cycle. `info` tells
// which list the entry came from.
asio::awaitable<void> Engine::Impl::sweepCheck(Context ctx, net::JsonReader entry, bool info) {
  // Type 9 among the rewards is never claimed here; chain entries are claimed whatever their type.
  if (info && entry.integer("redeem_item_type") == 9) co_return;
  if (!claimable(entry)) co_return;
  const int64_t id = entry.integer("collect_id");
  const std::string name = entry.text("redeem_item_name");
  const request::Reply reply = co_await ctx->base->DrawReward(id);
  const auto answer = answered(reply);
  if (!answer) co_return;
  auto fields = logger::Data("name", name, "collect_id", id, "collect_info", entry.text(""),
                             "response", answer->body());
  if (answer->good()) {
    log().info("尝试领取物品成功", std::move(fields));
    ctx->status->claimed(name);
  } else {
    log().debug("尝试领取物品失败", std::move(fields));
  }
}

}  // namespace tui::run
