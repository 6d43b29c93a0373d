#pragma once
/// What the run modes share on screen: the address lines while a run waits, the run view.

#include <functional>
#include <memory>
#include <string>

#include "tui/run/run_state.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// Builds a run's screen with `status` in its last row (left-aligned for the address lines).
using RunScreenBuilder = std::function<GridPtr(const std::string& status, bool centred)>;

/// The screen every run mode waits and reports on: a bordered column of `title`, the read-only
/// `details` (`detailRows` high), `caption` and `status` in yellow (left-aligned unless
/// `centred`, for the address lines).
GridPtr detailsScreen(const std::string& title, std::shared_ptr<widgets::Form> details,
                      int detailRows, const std::string& caption, const std::string& status,
                      bool centred = true);

/// Shows the best-address rankings on the waiting screen `waiting` while it is shown: each new
/// ranking's lines replace the status through `rebuild`. It stops once the user or the run's
/// results replaced the screen, or a newer run started its own.
void followAddresses(UI& ui, GridPtr waiting, RunScreenBuilder rebuild);

/// The run view of `ui`: each result or draw of a run replaces the content with `screen`'s
/// build of it, through a queued update.
std::unique_ptr<run::RunView> makeRunView(UI& ui, RunScreenBuilder screen);

}  // namespace tui::modes
