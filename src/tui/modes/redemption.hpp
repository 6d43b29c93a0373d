#pragma once
/// Redemption mode's screens: the option form and the details screen that starts the check.

#include <cstdint>

#include "tui/run/redemption.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The option form "Collect Draw Option": "Act ID" and "Start Time" (empty: now).
GridPtr collectDrawOption(UI& ui);
/// A working screen while the lottery and its rewards are read on the loop; then the check
/// starts (whether or not the user waited for the screen) and the details screen shows.
GridPtr collectDraw(UI& ui, int64_t actId, int64_t startTime);
/// The details screen of `d`: read-only rows under the title "Collect Draw", no buttons.
GridPtr collectDrawDetails(const run::RedemptionDetails& d);
/// What the redemption check of `ui` runs on.
run::RedemptionContext redemptionContext(UI& ui);

}  // namespace tui::modes
