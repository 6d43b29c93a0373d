// The order workers: one coupon use or B-coin order each, fired at the sale time plus a delay;
// the first good reply starts the draws, the draw-count chain and the reward burst.

#include <utility>

#include "runtime/timers.hpp"
#include "runtime/wait.hpp"
#include "tui/parameter.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/records.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

asio::awaitable<void> Engine::Impl::orderWorker(Context ctx, int64_t worker, int64_t delay) {
  co_await runtime::waitUntil(d.clock, ctx->saleMs() + delay);
  ctx->status->fired();
  const runtime::TimePoint sentAt = d.clock.now();

  const ModeTraits& mode = ctx->traits();
  const bool coupon = mode.order == OrderOp::CouponUse;
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  request::Reply reply = runtime::Error{};
  if (coupon)
    reply = co_await ctx->orderReq->CouponUse();
  else
    reply = co_await ctx->orderReq->BpOrderCreate();
  const auto a = answered(reply);
  if (!a) {
    // A reply refused unread (nested too deep) is in, as a failure of its own.
    ctx->status->transportError(reply ? std::string("reply refused") : reply.error().text());
    co_return;
  }
  const int64_t code = a->code();
  const auto& p = ctx->purchase();

  // Coupons or B-coins went only on the service's own "accepted", never on a gateway's page.
  if (a->accepted()) {
    if (mode.draws == DrawPolicy::PerOrder) {
      startDraw(ctx, 10000, p.CreateOrder.DrawDelay, false);
    } else if (!p.Draw.LockNormal && ctx->latches.drawLock.tryTake()) {
      startDraw(ctx, worker, 0, false);
      if (ctx->latches.checkLock.tryTake()) startDrawCountCheck(ctx);
    }
    startBurst(ctx);
    if (mode.draws == DrawPolicy::AfterFirstGood && ctx->latches.streamLock.tryTake())
      startStreamDraws(ctx, false);
  }
  // The dynamic mode takes any answer of the service as the sign that the sale is near; a
  // gateway's page is no such sign, and the latch is taken once.
  if (mode.draws == DrawPolicy::AfterAnyReply && a->fromService() &&
      ctx->latches.streamLock.tryTake())
    startStreamDraws(ctx, true);
  // Counted after the draws it started, so that the run never looks finished in between.
  ctx->status->replied(*a, firingError(sentAt, ctx->saleMs() + delay, *a->http));

  if (a->good()) {
    log().info("下单成功", traceRecord(worker, delay, offset(), *a->http));
  } else if (code == request::kNoneLeft || code == request::kNotOnSale) {
    // Routine answers of a sale (nothing left, not on sale yet): not worth a record.
    co_return;
  } else {
    log().info(coupon ? "通兑券使用失败" : "b币下单失败",
               traceRecord(worker, delay, offset(), *a->http));
  }
  viewOf(*ctx).showResult(shownReply(a->body()));
}

void Engine::Impl::startStreamDraws(const Context& ctx, bool doubled) {
  const auto& draw = ctx->purchase().Draw;
  // The same walk as the stream schedule; a non-positive interval gives nothing (and is refused
  // before a run starts).
  const Schedule stream =
      buildSchedule(draw.StreamStart, draw.StreamEnd, draw.StreamInterval, draw.StreamPeriodThread);
  int64_t n = 0;
  for (int64_t k : stream.delays) {
    ++n;
    if (!doubled) {
      startDraw(ctx, n, k, false);
      continue;
    }
    // Sleeps K here and K again in the draw: the draw goes out 2·K after the reply.
    spawnJob("stream draw", ctx,
             [](std::shared_ptr<Impl> self, Context c, int64_t worker,
                int64_t delay) -> asio::awaitable<void> {
               co_await runtime::sleepFor(self->local(), std::chrono::milliseconds(delay));
               co_await self->drawItem(std::move(c), worker, delay, false);
             }(shared_from_this(), ctx, n, k));
  }
}

}  // namespace tui::run
