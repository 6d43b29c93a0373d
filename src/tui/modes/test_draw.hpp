#pragma once
/// The test draw screens: the live lottery list, the delay form, the waiting and result screens.

#include <memory>

#include "tui/modes/purchase.hpp"
#include "tui/run/test_draw.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The discovered lotteries (no demonstration entry); the scan runs on the loop first.
GridPtr testDrawItemSelection(UI& ui);
/// The six delays and the start mode of the test of `activity`.
GridPtr testDrawDelaySetting(UI& ui, const ActivityInfo& activity);
/// Moves the start of `activity` as `start` says, starts the test and returns its waiting screen.
GridPtr testDrawWaiting(UI& ui, ActivityInfo activity, const run::TestDrawOptions& options,
                        run::TestStart start);
/// What the test's details show, taken when it starts: the lottery, its cost, the draw workers.
LotteryDetails testDrawDetails(const UI& ui, const ActivityInfo& activity,
                               const run::TestDrawOptions& options);
/// The read-only details of the test as they stand now.
std::shared_ptr<widgets::Form> TestActivityInfoForm(const UI& ui, const ActivityInfo& activity,
                                                    const run::TestDrawOptions& options);

}  // namespace tui::modes
