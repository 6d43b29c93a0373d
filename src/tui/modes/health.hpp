#pragma once
/// The health check screens: its lottery list, its option form, its details screen.

#include "tui/run/health_check.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The discovered lotteries to check; the scan runs on the loop first.
GridPtr healthCheck(UI& ui);
/// The three periods of the check of `activity`.
GridPtr healthCheckOption(UI& ui, const ActivityInfo& activity);
/// Starts the check of `activity` and returns its details screen.
GridPtr healthCheckDetails(UI& ui, const ActivityInfo& activity, const HealthCheckPeriods& checks);

}  // namespace tui::modes
