/*
 * Starts purchase runs and supplies the task plumbing that the run's workers share. A purchase
 * checks the settings, works out the cost, fills a RunContext and spawns the set-up; from then on
 * the run lives in its tasks, which read that context. Tasks go to the run's own group when it has
 * one and to the engine's otherwise, and spawnIn is the single point where they all start. The
 * public Engine methods mostly forward to the shared Impl.
 */
#include "tui/run/engine.hpp"

#include <utility>

#include "runtime/timers.hpp"
#include "tui/parameter.hpp"
#include "tui/run/engine_impl.hpp"
#include "tui/run/run.hpp"

namespace tui::run {

Engine::Engine(Deps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

// Destroying the engine does not stop its tasks: each holds a share of Impl, which goes away with
// the last of them. The loop, clock and other objects that Deps refers to must therefore outlive
// the tasks, not just the engine.
Engine::~Engine() = default;

runtime::Result<void> Engine::purchase(const PurchasePlan& plan, const ActivityInfo& activity,
                                       bool isVip, std::shared_ptr<RunStatus> status) {
  return impl_->purchase(plan, activity, isVip, std::move(status), nullptr);
}

runtime::Result<void> Engine::purchase(const PurchasePlan& plan, const ActivityInfo& activity,
                                       bool isVip, const std::shared_ptr<Run>& run) {
  return impl_->purchase(plan, activity, isVip, run->status(), run);
}

runtime::Result<void> Engine::Impl::purchase(const PurchasePlan& plan, const ActivityInfo& activity,
                                             bool isVip, std::shared_ptr<RunStatus> status,
                                             const std::shared_ptr<Run>& run) {
  // The run works on a copy of the settings: a form saved meanwhile changes the next run only.
  const config::Config settings = *d.config;
  // Has to come first, as `*plan.mode` is dereferenced further down and a plan may carry no mode.
  if (auto ok = checkRunSettings(plan.mode, settings.Purchase); !ok) return ok;

  const int64_t count = settings.Purchase.Count;
  const int64_t bcoin = calculateBp(isVip, activity.Price, activity.DiscountPrice, count);
  log().debug("计算 b 币",
              logger::Data("act_id", activity.ActId, "act_title", activity.ActTitle, "price",
                           activity.Price, "discount_price", activity.DiscountPrice, "count", count,
                           "total_price", bcoin));

  auto ctx = std::make_shared<RunContext>();
  ctx->activity = activity;
  ctx->mode = *plan.mode;
  ctx->settings = settings;
  // Changes the context's copy only; the shared configuration keeps what the user saved.
  ctx->traits().forceOnRun(ctx->settings.Purchase);
  ctx->bcoin = bcoin;
  ctx->orders = plan.orders;
  ctx->draws = plan.draws;
  // The run writes its ids on a copy of its own.
  ctx->base = run ? run->client() : request::RunCopy(*d.request);
  // saleMs() reads the activity's start time, so the activity must be in the context by now.
  ctx->status = status ? std::move(status) : std::make_shared<RunStatus>(ctx->saleMs());
  if (run) {
    ctx->tasks = run->tasks();
    ctx->view = run;
  }
  const std::string item = activity.poolName();
  if (ctx->traits().order == OrderOp::BpOrderCreate)
    ctx->status->spends(Spending::Bcoins, bcoin, item);
  else
    ctx->status->spends(Spending::Coupons, count, item);
  // Bound before the move below, which leaves `ctx` null; the spawn still needs the context to
  // pick the task group.
  const RunContext& c = *ctx;
  // The caller gets success as soon as the set-up is spawned, so a failure inside the set-up does
  // not show in the returned Result.
  spawn(c, "purchase set-up", prepareAndInit(std::move(ctx)));
  return {};
}

asio::awaitable<std::optional<std::string>> Engine::setUpClients(std::shared_ptr<RunContext> ctx) {
  return impl_->setUpClients(std::move(ctx));
}

void Engine::detect(Context ctx, Detector kind) {
  impl_->startDetector(ctx, kind);
}

void Engine::drawReward(Context ctx) {
  impl_->startBurst(ctx);
}

// With the default timings, 999 attempts spaced 20 ms apart cover about 20 seconds.
asio::awaitable<void> Engine::drawRewardLong(std::shared_ptr<request::Request> client,
                                             int64_t collectId, std::string name) {
  return impl_->attemptSeries(*impl_->group, std::move(client), impl_->d.timings.longAttempts,
                              impl_->d.timings.longSpacing, std::nullopt, collectId,
                              std::move(name), nullptr);
}

runtime::TaskGroup& Engine::tasks() {
  return *impl_->group;
}

runtime::TaskGroup& Engine::tasksOf(const RunContext& ctx) {
  return impl_->tasksOf(ctx);
}

const AddressChooser& Engine::addressChooser() const {
  return impl_->d.chooseAddress;
}

// Runs that brought their own task group are not counted here, nor does waitIdle wait for them.
std::size_t Engine::activeTasks() const {
  return impl_->group->active();
}

bool Engine::waitIdle(std::chrono::milliseconds timeout) const {
  return impl_->group->waitIdle(timeout);
}

// ---- plumbing ----------------------------------------------------------------------------

namespace {
// Turns a request into the void task a group accepts. The reply is dropped, but an exception still
// passes through.
asio::awaitable<void> discard(asio::awaitable<request::Reply> op) {
  (void)co_await std::move(op);
}
}  // namespace

void Engine::Impl::spawn(const char* name, asio::awaitable<void> task) {
  spawnIn(*group, name, std::move(task));
}

// `ctx` is read only to find the group and is not kept, so the task must hold its own share of the
// context.
void Engine::Impl::spawn(const RunContext& ctx, const char* name, asio::awaitable<void> task) {
  spawnIn(tasksOf(ctx), name, std::move(task));
}

void Engine::Impl::spawnIn(runtime::TaskGroup& in, const char* name, asio::awaitable<void> task) {
  // A lambda without captures: its parameters live in the coroutine's frame.
  in.spawn(name, [](std::shared_ptr<Impl>, asio::awaitable<void> t) -> asio::awaitable<void> {
    // The unnamed first parameter keeps Impl alive until this frame is destroyed, which lets
    // member coroutines use `this` across their suspensions.
    co_await std::move(t);
  }(shared_from_this(), std::move(task)));
}

namespace {
// The guard lives in the frame from the call on: the job counts before its task first runs.
asio::awaitable<void> counted(JobGuard, asio::awaitable<void> task) {
  co_await std::move(task);
}
}  // namespace

// The guard is made during this call and released with the frame, however the task ends. A job
// that starts its successor before it finishes, as drawCountCheck does, thus leaves no gap in
// which the run seems to have no jobs.
void Engine::Impl::spawnJob(const char* name, const Context& ctx, asio::awaitable<void> task) {
  spawn(*ctx, name, counted(JobGuard(ctx->status), std::move(task)));
}

void Engine::Impl::spawnDiscard(const RunContext& ctx, const char* name,
                                asio::awaitable<request::Reply> op) {
  spawn(ctx, name, discard(std::move(op)));
}

asio::awaitable<std::int64_t> Engine::Impl::repeat(
    runtime::TaskGroup& in, const char* name, SeriesPlan plan,
    std::function<asio::awaitable<void>(std::int64_t)> attempt, StopFlag stop) {
  return series(in, local(), name, plan, std::move(attempt), std::move(stop));
}

asio::awaitable<void> Engine::Impl::sleepUntilLocal(runtime::TimePoint wall) {
  // The remaining time is worked out once. A moment already past, say by 300 ms, gives a negative
  // value and the coroutine returns without sleeping.
  const auto left = wall - local().now();
  if (left > std::chrono::nanoseconds::zero()) co_await runtime::sleepFor(local(), left);
}

}  // namespace tui::run
