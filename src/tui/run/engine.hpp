#pragma once
/// The lottery purchase run: set-up, order workers, draws, sale detectors and reward workers.
//
// Every worker is a coroutine on the network loop, started as a task of its run's own task group
// (the engine's group holds only what belongs to no run); a timed worker waits for its instant with
// runtime::waitUntil on the service clock (one timer queue for all of them), so a thousand waiting
// workers cost one armed timer and no thread. The one-shot starts are the latches of each run's
// context: a second run starts its own draws, checks and reward burst.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/client_pool.hpp"
#include "tui/run/purchase_mode.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/run_view.hpp"
#include "tui/run/run_status.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}
namespace runtime {
class Loop;
class ServiceClock;
class TaskGroup;
}  // namespace runtime

namespace tui::run {

class Run;

/// Chooses the address the run's clients are pinned to. It may measure until `stopAt` (service
/// time); no address means ordinary clients that resolve the hosts by name.
using AddressChooser =
    std::function<asio::awaitable<std::optional<std::string>>(runtime::TimePoint stopAt)>;

/// The run's fixed waits. Production values by default; tests shrink the long ones.
struct Timings {
  std::chrono::milliseconds addressLead{10'000};  // address selection ends at T − this
  std::chrono::milliseconds warmUpLead{3'000};    // warm-up, detectors, sweep start (service clock)
  std::chrono::milliseconds slowUseLead{900};     // slow coupon uses (local clock)
  int slowUses = 20;
  std::chrono::milliseconds drawCheckPause{1'000};  // before each draw-count check
  std::chrono::milliseconds detectPeriod{5};
  std::chrono::milliseconds detectClose{1'000};  // detectors stop at T + this (local clock)
  int burstPolls = 554;
  std::chrono::milliseconds burstSpacing{5};
  int tryAttempts = 1;
  std::chrono::milliseconds trySpacing{3};
  int longAttempts = 999;
  std::chrono::milliseconds longSpacing{20};
  std::chrono::milliseconds sweepPause{5'000};  // from the warm-up to the first sweep cycle
  int sweepCycles = 60;
  std::chrono::milliseconds sweepSpacing{1'000};
};

/// One purchase run: what its workers read, fixed when it starts, and its four pinned clients
/// (made by the set-up before any worker can use them).
struct RunContext {
  ActivityInfo activity;
  PurchaseMode mode = PurchaseMode::CouponFlexible;
  config::Config settings;  // as they were when the run started
  int64_t bcoin = 0;
  std::vector<int64_t> orders;
  std::vector<int64_t> draws;
  std::shared_ptr<request::Request> base;
  ClientPool clients;  // the four below, in that order
  std::shared_ptr<request::Request> orderReq;
  std::shared_ptr<request::Request> drawReq;
  std::shared_ptr<request::Request> detectReq;
  std::shared_ptr<request::Request> collectReq;
  /// Where the run stands, for its screen; never null once the run has started.
  std::shared_ptr<RunStatus> status;
  /// The run's own tasks (none: the engine's) and where its results go (none: the engine's view).
  std::shared_ptr<runtime::TaskGroup> tasks;
  std::shared_ptr<RunView> view;
  /// Taken from any of the run's tasks, which share the context read-only otherwise.
  mutable RunLatches latches;

  const ModeTraits& traits() const { return run::traits(mode); }
  const config::Purchase& purchase() const { return settings.Purchase; }
  /// The sale time in Unix milliseconds.
  int64_t saleMs() const { return activity.StartTime * 1000; }
};
using Context = std::shared_ptr<const RunContext>;

/// The sale detectors and the draw worker number each starts.
enum class Detector { ActBasic, CouponUsable, CouponUsed };

class Engine {
 public:
  struct Deps {
    runtime::Loop& loop;
    runtime::ServiceClock& clock;  // offset-corrected; its local clock drives the plain sleeps
    std::shared_ptr<config::Config> config;
    std::shared_ptr<logger::Logger> logger;
    std::shared_ptr<request::Request> request;  // the base client
    /// The account's usable coupons as last known: the account status sets it, the coupon
    /// detectors lower it.
    std::atomic<int64_t>& couponUsable;
    RunView& view;  // for runs started without a run object (which has its own)
    AddressChooser chooseAddress;
    Timings timings = {};
  };

  explicit Engine(Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// A lottery was chosen: the run of `plan` on `activity`, its cost computed on the calling
  /// thread; then, on the loop, it prepares its client, books the activity and runs the set-up.
  /// Settings that would never end a schedule (or no mode) are refused with an Error before
  /// anything is sent. The run reports to `status` (null: its own), its tasks are the engine's
  /// and its results go to the engine's view.
  runtime::Result<void> purchase(const PurchasePlan& plan, const ActivityInfo& activity, bool isVip,
                                 std::shared_ptr<RunStatus> status = nullptr);
  /// The same for the run object `run`: its client copy, its tasks, its status and its view.
  runtime::Result<void> purchase(const PurchasePlan& plan, const ActivityInfo& activity, bool isVip,
                                 const std::shared_ptr<Run>& run);

  /// The set-up every lottery run shares, on the loop: chooses the address (the selection ends
  /// `addressLead` before the sale), makes the four pinned clients into `ctx` and starts the
  /// warm-up, which fills them, warms them 3 s before the sale and starts the detectors and the
  /// sweep. Returns the chosen address (none: the clients resolve the hosts by name).
  asio::awaitable<std::optional<std::string>> setUpClients(std::shared_ptr<RunContext> ctx);

  /// Starts one sale detector; it runs until its window closes.
  void detect(Context ctx, Detector kind);
  /// The reward burst: once per run (its collectLock), polls and claims the selected rewards.
  void drawReward(Context ctx);
  /// The long attempt series on `client`: up to 999 claims 20 ms apart, until one works.
  asio::awaitable<void> drawRewardLong(std::shared_ptr<request::Request> client, int64_t collectId,
                                       std::string name);

  /// The engine's own tasks: runs started without a run object, and the redemption claims.
  runtime::TaskGroup& tasks();
  /// The group the tasks of `ctx` start in: its own, or the engine's.
  runtime::TaskGroup& tasksOf(const RunContext& ctx);
  /// The address chooser the engine's runs use; the play runs choose theirs with it too.
  const AddressChooser& addressChooser() const;
  /// How many tasks of the engine's own group are running.
  std::size_t activeTasks() const;
  /// Blocks until no task of the engine runs or `timeout` passes; true when idle. Not from the
  /// loop's own thread.
  bool waitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tui::run
