#pragma once
// The engine's insides, shared by its source files (setup, orders, draws, detectors, rewards).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/series.hpp"

namespace tui::run {

/// Per detector run: the act-basic detector's two flags, the coupon detectors' own latch, and
/// the stop signal of its series. All on the loop's thread.
struct DetectorState {
  bool opened = false;   // "pool open" logged
  bool counted = false;  // draw count reached
  runtime::Latch own;
  StopFlag stop = stopFlag();
};

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  explicit Impl(Deps deps) : d(std::move(deps)), group(runtime::TaskGroup::make(d.loop)) {}

  Deps d;
  std::shared_ptr<runtime::TaskGroup> group;

  // ---- plumbing (engine.cpp) ----
  /// Starts `task` on the loop as a task of the engine's group; the engine's insides live at
  /// least as long as the task, which runs on them.
  void spawn(const char* name, asio::awaitable<void> task);
  /// The same as a task of the run `ctx` (its own group; the engine's when it has none).
  void spawn(const RunContext& ctx, const char* name, asio::awaitable<void> task);
  void spawnIn(runtime::TaskGroup& in, const char* name, asio::awaitable<void> task);
  /// The group the tasks of `ctx` start in.
  runtime::TaskGroup& tasksOf(const RunContext& ctx) const {
    return ctx.tasks ? *ctx.tasks : *group;
  }
  /// The same for a draw or claim of the run `ctx`: its status counts the task until it ends.
  void spawnJob(const char* name, const Context& ctx, asio::awaitable<void> task);
  /// Sends one request of the run `ctx` whose reply nobody reads.
  void spawnDiscard(const RunContext& ctx, const char* name, asio::awaitable<request::Reply> op);
  /// Starts attempt(n) on the plan's grid as tasks of `in` (see `series`).
  asio::awaitable<std::int64_t> repeat(runtime::TaskGroup& in, const char* name, SeriesPlan plan,
                                       std::function<asio::awaitable<void>(std::int64_t)> attempt,
                                       StopFlag stop = nullptr);
  logger::Logger& log() const { return *d.logger; }
  RunView& viewOf(const RunContext& ctx) const { return ctx.view ? *ctx.view : d.view; }
  runtime::Clock& local() const { return d.clock.local(); }
  std::chrono::nanoseconds offset() const { return d.clock.offset(); }
  /// The reply read as JSON, or none after its transport error has been logged.
  std::optional<request::Answer> answered(const request::Reply& reply) const {
    return request::answered(reply, log());
  }
  /// Sleeps until the local wall clock reads `wall` (no offset).
  asio::awaitable<void> sleepUntilLocal(runtime::TimePoint wall);

  // ---- set-up (setup.cpp) ----
  runtime::Result<void> purchase(const PurchasePlan& plan, const ActivityInfo& activity, bool isVip,
                                 std::shared_ptr<RunStatus> status,
                                 const std::shared_ptr<Run>& run);
  asio::awaitable<void> prepareAndInit(std::shared_ptr<RunContext> ctx);
  asio::awaitable<void> orderInit(std::shared_ptr<RunContext> ctx);
  asio::awaitable<std::optional<std::string>> setUpClients(std::shared_ptr<RunContext> ctx);
  asio::awaitable<void> requestReady(Context ctx);
  asio::awaitable<void> consumeSlowRequest(Context ctx);
  asio::awaitable<void> trySpuId(Context ctx);
  void startOrderWorkers(const Context& ctx);

  // ---- orders (orders.cpp) ----
  asio::awaitable<void> orderWorker(Context ctx, int64_t worker, int64_t delay);
  void startStreamDraws(const Context& ctx, bool doubled);

  // ---- draws (draws.cpp) ----
  void startDraw(const Context& ctx, int64_t worker, int64_t delay, bool immediate);
  void startDrawCountCheck(const Context& ctx);
  asio::awaitable<void> drawItem(Context ctx, int64_t worker, int64_t delay, bool immediate);
  asio::awaitable<void> timedDraw(Context ctx, int64_t worker, int64_t delay);
  asio::awaitable<void> drawCountCheck(Context ctx);

  // ---- detectors (detectors.cpp) ----
  void startDetector(const Context& ctx, Detector kind);
  asio::awaitable<void> detector(Context ctx, Detector kind);
  asio::awaitable<void> checkTask(Context ctx, Detector kind, std::shared_ptr<DetectorState> st,
                                  int64_t checkNo);
  asio::awaitable<bool> checkActBasic(Context ctx, int64_t checkNo, DetectorState& st);
  asio::awaitable<bool> checkCouponUsable(Context ctx, int64_t checkNo);

  // ---- rewards (rewards.cpp) ----
  void startBurst(const Context& ctx);
  void startSweep(const Context& ctx);
  asio::awaitable<void> burst(Context ctx);
  asio::awaitable<void> rewardPoll(Context ctx, int64_t n,
                                   std::shared_ptr<std::set<int64_t>> claimed);
  /// Claims `collectId` on `client` up to `attempts` times `spacing` apart, until one works.
  asio::awaitable<void> attemptSeries(runtime::TaskGroup& in,
                                      std::shared_ptr<request::Request> client, int attempts,
                                      std::chrono::milliseconds spacing,
                                      std::optional<int64_t> thread, int64_t collectId,
                                      std::string name, std::shared_ptr<RunStatus> status);
  asio::awaitable<void> attempt(std::shared_ptr<request::Request> client,
                                std::optional<int64_t> thread, int64_t collectId, std::string name,
                                StopFlag succeeded, std::shared_ptr<RunStatus> status);
  asio::awaitable<void> sweep(Context ctx);
  asio::awaitable<void> sweepCycle(Context ctx);
  asio::awaitable<void> sweepCheck(Context ctx, net::JsonReader entry, bool info);
};

}  // namespace tui::run
