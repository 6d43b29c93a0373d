#pragma once
/// The lottery purchase screens: the five option forms, the lottery lists, the waiting screen.

#include <memory>
#include <string>

#include "tui/confirm.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The option forms: one per purchase mode, and the test-order form, which runs the flexible
/// mode against a fixed list of past lotteries.
enum class PurchaseForm { Flexible, Reliability, Dynamic, Bcoin, TestOrder };

/// The form; building it makes its mode the one `ui.plan.mode` names.
GridPtr purchaseOption(UI& ui, PurchaseForm form);
/// The form of the mode `ui.plan.mode` names; null when none was chosen yet.
GridPtr modeOption(UI& ui);

/// The discovered lotteries and the demonstration entry; the scan runs on the loop first.
GridPtr purchaseItemSelection(UI& ui);
/// The fixed list of past lotteries of the test-order form.
GridPtr testItemSelection(UI& ui);

/// Starts the run of `activity` and returns its waiting screen (or a screen that says why the
/// run could not start).
GridPtr purchaseWaiting(UI& ui, const ActivityInfo& activity);
/// What a details form says of the run besides the lottery.
struct RunSummaryRows {
  std::string orders, fixedDraws, streamDraws, mode;
};
/// What a lottery run's details show, taken when the run starts: a run started later, or a form
/// saved meanwhile, changes the next run's details, not this one's.
struct LotteryDetails {
  ActivityInfo activity;
  int64_t count = 0;
  int64_t bcoin = 0;  // thousandths
  RunSummaryRows rows;
};
/// The purchase run's details as they stand now: the selected lottery, its cost and schedules.
LotteryDetails lotteryDetails(const UI& ui, const ActivityInfo& activity);
/// The read-only description of the lottery (and its rewards) with the run's rows.
std::shared_ptr<widgets::Form> activityDetailsForm(const LotteryDetails& d);
/// The waiting screen with `status` (yellow) in its last row: also the run's result screen.
/// With `runLine`, the run's status line stands under the title, and `ready` under it.
GridPtr purchaseRunScreen(const UI& ui, const LotteryDetails& d, const std::string& status,
                          bool centred, TextViewPtr runLine = nullptr, Readiness ready = {});

}  // namespace tui::modes
