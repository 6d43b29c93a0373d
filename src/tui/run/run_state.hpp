#pragma once
/// The run state the interface keeps for the purchase modes, and what a run shows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "runtime/latch.hpp"
#include "runtime/result.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/purchase_mode.hpp"

namespace tui::run {

/// The run fields of the interface object. The interface thread writes the schedules, the mode
/// and the selected activity (a run copies them when it starts); the latches and `couponUsable`
/// may be used from any thread.
struct RunState {
  std::optional<PurchaseMode> mode;  // set when an option form is built
  int64_t bcoin = 0;                 // the run's cost, thousandths of a B-coin
  std::vector<int64_t> orders;       // one order worker per delay (ms from the sale)
  std::vector<int64_t> draws;        // one timed draw per delay
  std::string rawOrders;
  std::string rawStreamDraws;
  std::string rawFixedDraws;
  ActivityInfo activity;

  // One-shot jobs: taken by the first to try, never released, for the life of the process.
  runtime::Latch drawLock;
  runtime::Latch streamLock;
  runtime::Latch collectLock;
  runtime::Latch checkLock;

  /// The last known number of usable coupons: the account status task sets it, the coupon
  /// detectors lower it.
  std::atomic<int64_t> couponUsable{0};
};

/// What a run shows. Called on the network loop; the interface implements it with queued updates
/// to its own thread. Each call replaces what the previous one showed.
class RunView {
 public:
  virtual ~RunView() = default;
  /// The latest order or coupon-use reply (trimmed body): the result screen's text.
  virtual void showResult(const std::string& text) = 0;
  /// The cards of one draw: "[Rewards]\n" then "\n<name> <scarcity> <card id> <card no>" each.
  virtual void showCards(const std::string& text) = 0;
};

/// Refuses settings whose schedules would never end (an interval below 1 where the start lies
/// before the end) or would make more than kMaxWorkers workers, for the mode's order schedule and
/// (coupon modes) the stream schedule; and no mode at all.
runtime::Result<void> checkRunSettings(std::optional<PurchaseMode> mode, const config::Purchase& p);

/// The form's Save for `state.mode`: the order schedule (coupon or B-coin settings), then the
/// draw schedules and the three summaries. On an Error (bad settings, a fixed draw delay that is
/// not an integer) the state is left as it was.
runtime::Result<void> updateSchedules(RunState& state, const config::Purchase& p);

}  // namespace tui::run
