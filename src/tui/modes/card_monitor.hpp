#pragma once
/// The card activity's rank monitor screens: the B-coin and the balance option forms and the
/// monitor screen that runs the watch.

#include <cstdint>

#include "tui/run/rank_monitor.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The B-coin monitor's form (activity 431390869946480, item 74114, sku 3190434015, 17900).
GridPtr cardActivityMonitorBCoinOption(UI& ui);
/// The balance monitor's form (activity 8576, item 74114).
GridPtr cardActivityMonitorBalanceOption(UI& ui);

/// The detail fetch and the balance on the loop, then the monitor screen, which starts the
/// watch of `activity`. A transport failure of the balance read shows a screen that says so.
GridPtr cardActivityMonitor(UI& ui, run::MonitorAction action, const CardActivity& activity);

}  // namespace tui::modes
