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

// What every client of a lottery run carries for it.
void fillForLottery(request::Request& r, const RunContext& ctx) {
  r.activityId = ctx.activity.ActId;
  r.lotteryId = ctx.activity.LotteryId;
  r.goodsId = ctx.activity.GoodsId;
  r.saleTime = ctx.activity.StartTime;
  r.count = ctx.purchase().Count;
  r.bp = ctx.bcoin;
}

}  // namespace

asio::awaitable<void> Engine::Impl::prepareAndInit(std::shared_ptr<RunContext> ctx) {
  fillForLottery(*ctx->base, *ctx);
  spawn(*ctx, "ActBook",
        [](std::shared_ptr<request::Request> client,
           std::shared_ptr<logger::Logger> logger) -> asio::awaitable<void> {
          const request::Reply reply = co_await client->ActBook();
          if (auto a = request::answered(reply, *logger))
            logger->info("尝试预约收藏集", logger::Data("response", a->body()));
        }(ctx->base, d.logger));

  co_await orderInit(std::move(ctx));
}

asio::awaitable<std::optional<std::string>> Engine::Impl::setUpClients(
    std::shared_ptr<RunContext> ctx) {
  if (!ctx->status) ctx->status = std::make_shared<RunStatus>(ctx->saleMs());
  std::optional<std::string> address;
  if (d.chooseAddress) {
    const runtime::TimePoint stopAt =
        runtime::TimePoint(std::chrono::seconds(ctx->activity.StartTime)) - d.timings.addressLead;
    ctx->status->choosingAddress(ctx->saleMs() - d.timings.addressLead.count());
    address = co_await d.chooseAddress(stopAt);
    if (!address)
      ctx->status->fail("choosing address",
                        "no address answered a probe; the clients resolve the host names");
  }
  if (address) log().info("IP 优选完成!", logger::Data("addr", *address));
  ctx->status->clientsMade(address);

  // Filled as they are made, so that no worker can see a client without the run's values.
  ctx->clients = ClientPool(*ctx->base, address, 4,
                            [&ctx = *ctx](request::Request& r) { fillForLottery(r, ctx); });
  ctx->orderReq = ctx->clients.at(0);
  ctx->drawReq = ctx->clients.at(1);
  ctx->detectReq = ctx->clients.at(2);
  ctx->collectReq = ctx->clients.at(3);
  spawn(*ctx, "requestReady", requestReady(ctx));
  co_return address;
}

asio::awaitable<void> Engine::Impl::orderInit(std::shared_ptr<RunContext> ctx) {
  (void)co_await setUpClients(ctx);
  std::sort(ctx->draws.begin(), ctx->draws.end());
  const Context run = std::move(ctx);
  spawn(*run, "consumeSlowRequest", consumeSlowRequest(run));

  if (run->traits().order == OrderOp::BpOrderCreate) {
    log().info("准备获取 spu_id", logger::Data("threads", run->orders.size()));
    co_await trySpuId(run);
    co_return;
  }
  startOrderWorkers(run);
  for (std::size_t i = 0; i < run->draws.size(); ++i)
    spawnJob("forceDrawItem", run, timedDraw(run, 10000 + static_cast<int64_t>(i), run->draws[i]));
}

void Engine::Impl::startOrderWorkers(const Context& ctx) {
  ctx->status->expectWorkers(static_cast<int64_t>(ctx->orders.size()));
  for (std::size_t i = 0; i < ctx->orders.size(); ++i)
    spawn(*ctx, "createOrderThread", orderWorker(ctx, static_cast<int64_t>(i), ctx->orders[i]));
}

asio::awaitable<void> Engine::Impl::trySpuId(Context ctx) {
  const int64_t guess = ctx->activity.GoodsId / 10;
  const request::Reply reply = co_await ctx->orderReq->PayPanel();
  // Without an answer the guess is as good as after a refusal: go on rather than give up the
  // sale.
  const auto a = answered(reply);
  if (a && a->good()) {
    ctx->orderReq->spuId = a->json.integer("data.act_info.spu_id");
    log().info("获取 spu_id 成功",
               logger::Data("spu_id", ctx->orderReq->spuId, "response", a->body()));
  } else {
    ctx->orderReq->spuId = guess;
    log().error("获取 spu_id 失败, 猜测 spu_id 为 goods_id/10",
                logger::Data("spu_id", guess, "response", a ? a->body() : std::string()));
  }
  startOrderWorkers(ctx);
}

asio::awaitable<void> Engine::Impl::requestReady(Context ctx) {
  co_await runtime::waitUntil(d.clock,
                              ctx->saleMs() - static_cast<int64_t>(d.timings.warmUpLead.count()));
  // The cookies as the account holds them now: a login while the run waited counts.
  ctx->clients.takeAccount(*ctx->base);

  // The order client's connection must be open when the workers fire: wait for its reply.
  request::Reply warmed = net::HttpReply{};
  switch (ctx->traits().keepAlive) {
    case OrderKeepAlive::CouponUseKeepAlive:
      warmed = co_await ctx->orderReq->CouponUseKeepAlive();
      break;
    case OrderKeepAlive::PayPanel:
      warmed = co_await ctx->orderReq->PayPanel();
      break;
    case OrderKeepAlive::None:
      break;
  }
  // The run goes on (the workers may still get through), but the screen says the warm-up failed.
  if (warmed)
    ctx->status->clientsWarmed();
  else
    ctx->status->fail("warm-up", warmed.error().text());

  spawnDiscard(*ctx, "DrawItemKeepAlive", ctx->drawReq->DrawItemKeepAlive());
  spawnDiscard(*ctx, "ActBasic", ctx->detectReq->ActBasic(ctx->activity.ActId));
  spawnDiscard(*ctx, "DrawRewardKeepAlive", ctx->collectReq->DrawRewardKeepAlive());
  spawnDiscard(*ctx, "Nav", ctx->base->Nav());
  spawnDiscard(*ctx, "CouponListUsed", ctx->base->CouponListUsed());
  spawnDiscard(*ctx, "CouponUsable", ctx->base->CouponUsable());
  spawnDiscard(*ctx, "CouponList", ctx->base->CouponList());
  spawnDiscard(*ctx, "ActBook", ctx->base->ActBook());

  const auto& detect = ctx->purchase().Detect;
  if (detect.ActBasic) startDetector(ctx, Detector::ActBasic);
  if (detect.CouponUsed) startDetector(ctx, Detector::CouponUsed);
  if (detect.CouponUsable) startDetector(ctx, Detector::CouponUsable);
  startSweep(ctx);

  log().info("已完成下单前准备工作", logger::Data("threads", ctx->orders.size()));
  if (warmed) ctx->status->ready();
}

asio::awaitable<void> Engine::Impl::consumeSlowRequest(Context ctx) {
  co_await sleepUntilLocal(runtime::TimePoint(std::chrono::seconds(ctx->activity.StartTime)) -
                           d.timings.slowUseLead);
  if (!ctx->purchase().CreateOrder.ConsumeSlowCreateOrder) co_return;
  for (int i = 0; i < d.timings.slowUses; ++i)
    spawnDiscard(*ctx, "slow CouponUse", ctx->base->CouponUse());
  log().info("已消耗所有下单慢抽次数");
}

}  // namespace tui::run
