#pragma once
/// The purchase form's plan for the lottery runs and a run's one-shot latches.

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

/// What the purchase form's Save made of the settings, for the lottery runs started after it: the
/// mode, one order worker per delay, one timed draw per delay, and the details screen's summaries.
/// Interface thread only; a run copies it when it starts.
struct PurchasePlan {
  std::optional<PurchaseMode> mode;  // set when an option form is built
  std::vector<int64_t> orders;       // one order worker per delay (ms from the sale)
  std::vector<int64_t> draws;        // one timed draw per delay
  std::string rawOrders;
  std::string rawStreamDraws;
  std::string rawFixedDraws;
};

/// A run's one-shot jobs: each is taken by the first of the run's tasks to try and never
/// released, so a second run (another lottery, a test draw before it) starts its own.
struct RunLatches {
  runtime::Latch drawLock;
  runtime::Latch streamLock;
  runtime::Latch collectLock;
  runtime::Latch checkLock;
};

/// Refuses settings whose schedules would never end (an interval below 1 where the start lies
/// before the end) or would make more than kMaxWorkers workers, for the mode's order schedule and
/// (coupon modes) the stream schedule; and no mode at all.
runtime::Result<void> checkRunSettings(std::optional<PurchaseMode> mode, const config::Purchase& p);

/// The form's Save for `plan.mode`: the order schedule (coupon or B-coin settings), then the
/// draw schedules and the three summaries. On an Error (bad settings, a fixed draw delay that is
/// not an integer) the plan is left as it was.
runtime::Result<void> updateSchedules(PurchasePlan& plan, const config::Purchase& p);

}  // namespace tui::run
