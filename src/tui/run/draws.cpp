// The draw workers, the timed draws and the draw-count chain.

#include <utility>

#include "runtime/timers.hpp"
#include "runtime/wait.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/records.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

namespace {

constexpr int64_t kChainWorker = 99999;

}  // namespace

// Starting through spawnJob counts the draw as one of the run's jobs from this call on, so a draw
// still sleeping out its delay is already included.
void Engine::Impl::startDraw(const Context& ctx, int64_t worker, int64_t delay, bool immediate) {
  spawnJob("drawItemThread", ctx, drawItem(ctx, worker, delay, immediate));
}

void Engine::Impl::startDrawCountCheck(const Context& ctx) {
  spawnJob("checkLotteryDrawCount", ctx, drawCountCheck(ctx));
}

asio::awaitable<void> Engine::Impl::drawItem(Context ctx, int64_t worker, int64_t delay,
                                             bool immediate) {
  // `immediate` drops only the first of the two waits. With a delay of 200 under PerOrder, an
  // ordinary draw sleeps 400 ms and an immediate one still sleeps 200 ms.
  const auto wait = std::chrono::milliseconds(delay);
  if (!immediate) co_await runtime::sleepFor(local(), wait);
  // A draw after a B-coin order waits its delay twice.
  if (ctx->traits().draws == DrawPolicy::PerOrder) co_await runtime::sleepFor(local(), wait);

  // The batch size lives on the draw client that the run's draws share, so a size stored here or
  // by drawCountCheck stays in force for later draws.
  auto& batch = ctx->drawReq->count;
  if (batch.load() > 10) batch.store(10);
  const request::Reply reply = co_await ctx->drawReq->DrawItem();
  // A reply that says nothing is left ends the draw before the attempt is logged; other refusals
  // are logged first and dropped afterwards.
  const auto a = answered(reply);
  if (!a || a->code() == request::kNoneLeft) co_return;

  logger::Fields f = logger::Data("thread", worker, "draw_delay", delay);
  append(f, timingFields(*a->http));
  append(f, logger::Data("response", a->body(), "server_cpu_usage", a->http->header("Cpu_usage")));
  log().info("抽卡尝试", std::move(f));

  // Cards are shown and counted only from the service's own answer.
  if (!a->accepted()) co_return;
  std::vector<DrawnCard> cards = drawnCards(a->json);
  if (cards.empty()) co_return;
  std::string text = "[Rewards]\n";
  for (const DrawnCard& c : cards) {
    text += "\n" + c.name + " " + c.scarcity + " " + c.cardId + " " + c.cardNo;
    log().info("获得卡片",
               logger::Data("thread", worker, "draw_delay", delay, "name", c.name, "card_id",
                            c.cardId, "card_no", c.cardNo, "scarcity", c.scarcity));
  }
  // This hands the cards over, so the text and the log lines above have to be built first.
  ctx->status->drawn(std::move(cards));
  viewOf(*ctx).showCards(shownReply(text));
}

asio::awaitable<void> Engine::Impl::timedDraw(Context ctx, int64_t worker, int64_t delay) {
  co_await runtime::waitUntil(d.clock, ctx->saleMs() + delay);
  // The instant has already been waited for, hence `immediate`. The checkLock latch below is the
  // one the detectors try too, so a run starts one draw-count chain however many timed draws it
  // has.
  startDraw(ctx, worker, delay, true);
  if (ctx->latches.checkLock.tryTake()) startDrawCountCheck(ctx);
}

// One link of a chain: while draws are left it starts its successor and one more draw. The chain
// ends on a count of zero, a failed reply or a lottery missing from the list.
asio::awaitable<void> Engine::Impl::drawCountCheck(Context ctx) {
  co_await runtime::sleepFor(local(), d.timings.drawCheckPause);
  const ActivityInfo& a = ctx->activity;
  log().info("开始漏抽检查", activityKeys(a));

  const request::Reply reply = co_await ctx->detectReq->ActBasic(a.ActId);
  const auto answer = answered(reply);
  if (!answer) co_return;
  if (!answer->good()) {
    logger::Fields f = activityKeys(a);
    append(f, logger::Data("response", answer->body()));
    log().error("抽卡数检查失败", std::move(f));
    co_return;
  }
  for (const auto& lot : answer->json.list("data.lottery_list")) {
    if (lot.integer("lottery_id") != a.LotteryId) continue;
    const int64_t left = lot.integer("draw_cnt");
    if (left == 0) co_return;
    logger::Fields f = activityKeys(a);
    append(f, logger::Data("draw_cnt", left));
    log().info("仍有未完成的抽卡数", std::move(f));
    // Rounds down to a batch of 10, 5 or 1, and is stored before the draw starts. If each draw
    // succeeds, 17 left goes 10, 5, 1, 1 over four checks.
    ctx->drawReq->count.store(left >= 10 ? 10 : left >= 5 ? 5 : 1);
    startDrawCountCheck(ctx);
    startDraw(ctx, kChainWorker, 0, false);
  }
}

}  // namespace tui::run
