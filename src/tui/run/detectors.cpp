// The sale detectors: from the first order's moment to one second after the sale they poll the
// draw count or the usable coupons every few milliseconds and start a draw when they change.

#include <utility>

#include "runtime/duration_text.hpp"
#include "runtime/timers.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/records.hpp"

namespace tui::run {

namespace {

int64_t drawWorkerOf(Detector kind) {
  switch (kind) {
    case Detector::ActBasic:
      return 1111;
    case Detector::CouponUsable:
      return 2222;
    case Detector::CouponUsed:
      return 3333;
  }
  return 0;
}

logger::Fields checkKeys(int64_t checkNo, std::chrono::nanoseconds timeOffset,
                         const net::HttpReply& reply) {
  logger::Fields f =
      logger::Data("check_time", checkNo, "time_offset", runtime::durationText(timeOffset));
  append(f, timingFields(reply));
  return f;
}

}  // namespace

void Engine::Impl::startDetector(const Context& ctx, Detector kind) {
  static constexpr const char* kNames[] = {"actBasicDetect", "couponUsableDetect",
                                           "couponUsedDetect"};
  spawn(*ctx, kNames[static_cast<int>(kind)], detector(ctx, kind));
}

asio::awaitable<void> Engine::Impl::detector(Context ctx, Detector kind) {
  // By the local clock, as the window is only roughly tied to the sale: from the mode's first
  // order moment to a little after the sale.
  const auto sale = runtime::TimePoint(std::chrono::seconds(ctx->activity.StartTime));
  const auto& p = ctx->purchase();
  const int64_t firstOrder = spendsCoupons(ctx->mode) ? p.CouponUse.Start : p.CreateOrder.Start;
  co_await sleepUntilLocal(sale + std::chrono::milliseconds(firstOrder));

  log().info(kind == Detector::ActBasic ? "开始检查可用抽卡数" : "开始检查通兑券列表数",
             activityKeys(ctx->activity));

  auto st = std::make_shared<DetectorState>();
  // Named before the co_await: g++ 12 may destroy a temporary made inside one twice.
  std::function<asio::awaitable<void>(int64_t)> check = [this, ctx, kind, st](int64_t n) {
    return checkTask(ctx, kind, st, n);
  };
  const SeriesPlan plan = SeriesPlan::upTo(sale + d.timings.detectClose, d.timings.detectPeriod);
  co_await repeat(tasksOf(*ctx), "detector check", plan, std::move(check), st->stop);
}

asio::awaitable<void> Engine::Impl::checkTask(Context ctx, Detector kind,
                                              std::shared_ptr<DetectorState> st, int64_t checkNo) {
  bool fired = false;
  if (kind == Detector::ActBasic)
    fired = co_await checkActBasic(ctx, checkNo, *st);
  else
    fired = co_await checkCouponUsable(ctx, checkNo);
  if (!fired) co_return;
  // The act-basic detector shares the order workers' latch; each coupon detector has its own.
  runtime::Latch& latch = kind == Detector::ActBasic ? ctx->latches.drawLock : st->own;
  if (latch.tryTake()) {
    startDraw(ctx, drawWorkerOf(kind), 0, false);
    if (ctx->latches.checkLock.tryTake()) startDrawCountCheck(ctx);
    *st->stop = true;
  }
  startBurst(ctx);
}

asio::awaitable<bool> Engine::Impl::checkActBasic(Context ctx, int64_t checkNo, DetectorState& st) {
  const ActivityInfo& a = ctx->activity;
  const request::Reply reply = co_await ctx->detectReq->ActBasic(a.ActId);
  const auto answer = answered(reply);
  if (!answer) co_return false;
  if (!answer->good()) {
    logger::Fields f = activityKeys(a);
    append(f, checkKeys(checkNo, offset(), *reply));
    append(f, logger::Data("response", answer->body()));
    log().error("抽卡数检查失败", std::move(f));
    co_return false;
  }
  const int64_t now = answer->json.integer("data.cur_time");
  for (const auto& lot : answer->json.list("data.lottery_list")) {
    if (lot.integer("lottery_id") != a.LotteryId) continue;
    if (now == lot.integer("start_time") && !st.opened) {
      st.opened = true;
      logger::Fields f = activityKeys(a);
      append(f, checkKeys(checkNo, offset(), *reply));
      log().info("卡池已开启", std::move(f));
    }
    const int64_t left = lot.integer("draw_cnt");
    if (left >= ctx->purchase().Count && !st.counted) {
      st.counted = true;
      logger::Fields f = activityKeys(a);
      append(f, logger::Data("draw_cnt", left));
      append(f, checkKeys(checkNo, offset(), *reply));
      log().info("抽卡数检查数量通过", std::move(f));
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<bool> Engine::Impl::checkCouponUsable(Context ctx, int64_t checkNo) {
  const request::Reply reply = co_await ctx->detectReq->CouponUsable();
  const auto answer = answered(reply);
  if (!answer) co_return false;
  if (!answer->good()) {
    logger::Fields f = checkKeys(checkNo, offset(), *reply);
    append(f, logger::Data("response", answer->body()));
    log().error("coupon usable error", std::move(f));
    co_return false;
  }
  const int64_t now = answer->json.integer("data.usable_num");
  int64_t known = d.couponUsable.load();
  // The first detector to see the decrease lowers the number, so the other does not fire for it.
  do {
    if (now >= known) co_return false;
  } while (!d.couponUsable.compare_exchange_weak(known, now));
  log().info("可用通兑券数量更新: " + std::to_string(known) + " -> " + std::to_string(now),
             checkKeys(checkNo, offset(), *reply));
  co_return true;
}

}  // namespace tui::run
