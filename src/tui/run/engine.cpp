#include "tui/run/engine.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>

#include "runtime/timers.hpp"
#include "tui/parameter.hpp"
#include "tui/run/engine_impl.hpp"

namespace tui::run {

Engine::Engine(Deps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

Engine::~Engine() = default;

runtime::Result<void> Engine::purchase(const ActivityInfo& activity, bool isVip) {
  auto& d = impl_->d;
  // The run works on a copy of the settings: a form saved meanwhile changes the next run only.
  const config::Config settings = *d.config;
  if (auto ok = checkRunSettings(d.state.mode, settings.Purchase); !ok) return ok;

  const int64_t count = settings.Purchase.Count;
  const int64_t bcoin = calculateBp(isVip, activity.Price, activity.DiscountPrice, count);
  d.state.bcoin = bcoin;
  d.state.activity = activity;
  impl_->log().debug("计算 b 币",
                     logger::Data("act_id", activity.ActId, "act_title", activity.ActTitle, "price",
                                  activity.Price, "discount_price", activity.DiscountPrice, "count",
                                  count, "total_price", bcoin));

  auto ctx = std::make_shared<RunContext>();
  ctx->activity = activity;
  ctx->mode = d.state.mode;
  ctx->settings = settings;
  // The reliability form forces Lock Normal Draw off; hold to that whatever the file says.
  if (ctx->mode == kCouponReliability) ctx->settings.Purchase.Draw.LockNormal = false;
  ctx->bcoin = bcoin;
  ctx->orders = d.state.orders;
  ctx->draws = d.state.draws;
  ctx->base = impl_->baseRequest();
  impl_->spawn("purchase set-up", impl_->prepareAndInit(std::move(ctx)));
  return {};
}

void Engine::setBaseRequest(std::shared_ptr<request::Request> request) {
  std::lock_guard lock(impl_->baseMutex);
  impl_->base = std::move(request);
}

void Engine::createOrderThread(Context ctx, int64_t worker, int64_t delay) {
  impl_->spawn("createOrderThread", impl_->orderWorker(std::move(ctx), worker, delay));
}

void Engine::drawItemThread(Context ctx, int64_t worker, int64_t delay, bool immediate) {
  impl_->startDraw(ctx, worker, delay, immediate);
}

void Engine::forceDrawItem(Context ctx, int64_t worker, int64_t delay) {
  impl_->spawn("forceDrawItem", impl_->timedDraw(std::move(ctx), worker, delay));
}

void Engine::checkLotteryDrawCount(Context ctx) {
  impl_->startDrawCountCheck(ctx);
}

void Engine::actBasicDetect(Context ctx) {
  impl_->startDetector(ctx, Detector::ActBasic);
}

void Engine::couponUsableDetect(Context ctx) {
  impl_->startDetector(ctx, Detector::CouponUsable);
}

void Engine::couponUsedDetect(Context ctx) {
  impl_->startDetector(ctx, Detector::CouponUsed);
}

void Engine::drawReward(Context ctx) {
  impl_->startBurst(ctx);
}

void Engine::checkRemainSlow(Context ctx) {
  impl_->startSweep(ctx);
}

asio::awaitable<void> Engine::drawRewardLong(int64_t collectId, std::string name) {
  return impl_->attemptSeries(impl_->baseRequest(), impl_->d.timings.longAttempts,
                              impl_->d.timings.longSpacing, std::nullopt, collectId,
                              std::move(name));
}

std::size_t Engine::activeTasks() const {
  return impl_->active.load();
}

bool Engine::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->idleMutex);
  return impl_->idleCv.wait_for(lock, timeout, [this] { return impl_->active.load() == 0; });
}

const Timings& Engine::timings() const {
  return impl_->d.timings;
}

// ---- plumbing ----------------------------------------------------------------------------

void Engine::Impl::spawn(const char* name, asio::awaitable<void> task) {
  active.fetch_add(1);
  asio::co_spawn(d.loop.context(), std::move(task),
                 [self = shared_from_this(), name](std::exception_ptr e) {
                   if (e) self->d.loop.report(name, e);
                   if (self->active.fetch_sub(1) == 1) {
                     std::lock_guard lock(self->idleMutex);
                     self->idleCv.notify_all();
                   }
                 });
}

namespace {
asio::awaitable<void> discard(asio::awaitable<request::Reply> op) {
  (void)co_await std::move(op);
}
}  // namespace

void Engine::Impl::spawnDiscard(const char* name, asio::awaitable<request::Reply> op) {
  spawn(name, discard(std::move(op)));
}

std::shared_ptr<request::Request> Engine::Impl::baseRequest() const {
  std::lock_guard lock(baseMutex);
  return base;
}

asio::awaitable<void> Engine::Impl::sleepUntilLocal(runtime::TimePoint wall) {
  const auto left = wall - local().now();
  if (left > std::chrono::nanoseconds::zero()) co_await runtime::sleepFor(local(), left);
}

}  // namespace tui::run
