#pragma once
/// The monitoring screens: the option form and the monitor screen.

#include "tui/run/monitor.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The option form; Save starts the monitor and shows its screen.
GridPtr MonitorModeOption(UI& ui);
/// Starts the monitor on the loop (its wait for the whole second included) and returns its
/// screen at once.
GridPtr MonitorLottery(UI& ui, const run::MonitorOptions& options);

}  // namespace tui::modes
