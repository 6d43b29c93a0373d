// The run set-up: base client values and booking, the pinned clients, the warm-up, the slow
// coupon uses and the spu lookup; it starts the order workers and the timed draws.

#include <algorithm>
#include <utility>

#include "request/option.hpp"
#include "runtime/wait.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/records.hpp"

namespace tui::run {

namespace {

std::shared_ptr<request::Request> pinnedClient(const RunContext& ctx,
                                               const std::optional<std::string>& address) {
  auto r = request::NewRequest2(*ctx.base, address);
  // Filled here, before any worker can see the client, instead of by the warm-up.
  r->activityId = ctx.activity.ActId;
  r->lotteryId = ctx.activity.LotteryId;
  r->goodsId = ctx.activity.GoodsId;
  r->saleTime = ctx.activity.StartTime;
  r->count = ctx.purchase().Count;
  r->bp = ctx.bcoin;
  r->setCookies(request::accountCookies(ctx.settings));
  return r;
}

}  // namespace

asio::awaitable<void> Engine::Impl::prepareAndInit(std::shared_ptr<RunContext> ctx) {
  auto& b = *ctx->base;
  b.activityId = ctx->activity.ActId;
  b.lotteryId = ctx->activity.LotteryId;
  b.goodsId = ctx->activity.GoodsId;
  b.saleTime = ctx->activity.StartTime;
  b.count = ctx->purchase().Count;
  b.bp = ctx->bcoin;

  spawn("ActBook",
        [](std::shared_ptr<request::Request> client,
           std::shared_ptr<logger::Logger> logger) -> asio::awaitable<void> {
          auto reply = co_await client->ActBook();
          if (!reply) {
            logger->error(reply.error().text());
            co_return;
          }
          logger->info("尝试预约收藏集", logger::Data("response", trimmedBody(*reply)));
        }(ctx->base, d.logger));

  co_await orderInit(std::move(ctx));
}

asio::awaitable<void> Engine::Impl::orderInit(std::shared_ptr<RunContext> ctx) {
  std::optional<std::string> address;
  if (d.chooseAddress) {
    const runtime::TimePoint stopAt =
        runtime::TimePoint(std::chrono::seconds(ctx->activity.StartTime)) - d.timings.addressLead;
    address = co_await d.chooseAddress(stopAt);
  }
  if (address) log().info("IP 优选完成!", logger::Data("addr", *address));

  ctx->orderReq = pinnedClient(*ctx, address);
  ctx->drawReq = pinnedClient(*ctx, address);
  ctx->detectReq = pinnedClient(*ctx, address);
  ctx->collectReq = pinnedClient(*ctx, address);
  d.state.orderReq = ctx->orderReq;
  d.state.drawReq = ctx->drawReq;
  d.state.detectReq = ctx->detectReq;
  d.state.collectReq = ctx->collectReq;

  std::sort(ctx->draws.begin(), ctx->draws.end());
  const Context run = std::move(ctx);
  spawn("requestReady", requestReady(run));
  spawn("consumeSlowRequest", consumeSlowRequest(run));

  if (run->mode == kBcoin) {
    log().info("准备获取 spu_id", logger::Data("threads", run->orders.size()));
    co_await trySpuId(run);
    co_return;
  }
  startOrderWorkers(run);
  for (std::size_t i = 0; i < run->draws.size(); ++i)
    spawn("forceDrawItem", timedDraw(run, 10000 + static_cast<int64_t>(i), run->draws[i]));
}

void Engine::Impl::startOrderWorkers(const Context& ctx) {
  for (std::size_t i = 0; i < ctx->orders.size(); ++i)
    spawn("createOrderThread", orderWorker(ctx, static_cast<int64_t>(i), ctx->orders[i]));
}

asio::awaitable<void> Engine::Impl::trySpuId(Context ctx) {
  const int64_t guess = ctx->activity.GoodsId / 10;
  auto reply = co_await ctx->orderReq->PayPanel();
  if (!reply) {
    // Without an answer the guess is as good as after a refusal: go on rather than give up the
    // sale.
    log().error(reply.error().text());
    ctx->orderReq->spuId = guess;
    log().error("获取 spu_id 失败, 猜测 spu_id 为 goods_id/10",
                logger::Data("spu_id", guess, "response", ""));
  } else {
    const net::JsonReader j(reply->body);
    if (goodReply(*reply, j)) {
      ctx->orderReq->spuId = j.integer("data.act_info.spu_id");
      log().info("获取 spu_id 成功",
                 logger::Data("spu_id", ctx->orderReq->spuId, "response", trimmedBody(*reply)));
    } else {
      ctx->orderReq->spuId = guess;
      log().error("获取 spu_id 失败, 猜测 spu_id 为 goods_id/10",
                  logger::Data("spu_id", guess, "response", trimmedBody(*reply)));
    }
  }
  startOrderWorkers(ctx);
}

asio::awaitable<void> Engine::Impl::requestReady(Context ctx) {
  co_await runtime::waitUntil(d.clock,
                              ctx->saleMs() - static_cast<int64_t>(d.timings.warmUpLead.count()));

  // The order client's connection must be open when the workers fire: wait for its reply.
  if (ctx->mode == kCouponFlexible || ctx->mode == kCouponReliability)
    (void)co_await ctx->orderReq->CouponUseKeepAlive();
  else if (ctx->mode == kBcoin)
    (void)co_await ctx->orderReq->PayPanel();

  spawnDiscard("DrawItemKeepAlive", ctx->drawReq->DrawItemKeepAlive());
  spawnDiscard("ActBasic", ctx->detectReq->ActBasic(ctx->activity.ActId));
  spawnDiscard("DrawRewardKeepAlive", ctx->collectReq->DrawRewardKeepAlive());
  spawnDiscard("Nav", ctx->base->Nav());
  spawnDiscard("CouponListUsed", ctx->base->CouponListUsed());
  spawnDiscard("CouponUsable", ctx->base->CouponUsable());
  spawnDiscard("CouponList", ctx->base->CouponList());
  spawnDiscard("ActBook", ctx->base->ActBook());

  const auto& detect = ctx->purchase().Detect;
  if (detect.ActBasic) startDetector(ctx, Detector::ActBasic);
  if (detect.CouponUsed) startDetector(ctx, Detector::CouponUsed);
  if (detect.CouponUsable) startDetector(ctx, Detector::CouponUsable);
  startSweep(ctx);

  log().info("已完成下单前准备工作", logger::Data("threads", ctx->orders.size()));
}

asio::awaitable<void> Engine::Impl::consumeSlowRequest(Context ctx) {
  co_await sleepUntilLocal(runtime::TimePoint(std::chrono::seconds(ctx->activity.StartTime)) -
                           d.timings.slowUseLead);
  if (!ctx->purchase().CreateOrder.ConsumeSlowCreateOrder) co_return;
  for (int i = 0; i < d.timings.slowUses; ++i)
    spawnDiscard("slow CouponUse", ctx->base->CouponUse());
  log().info("已消耗所有下单慢抽次数");
}

}  // namespace tui::run
