#pragma once
/// The health check screens: its lottery list, its option form, its details screen.

#include <cstdint>
#include <string>

#include "tui/run/health_check.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The discovered lotteries to check; the scan runs on the loop first.
GridPtr healthCheck(UI& ui);
/// The three periods of the check of `activity`; Save asks before the check starts.
GridPtr healthCheckOption(UI& ui, const ActivityInfo& activity);
/// What the check of `checks` for a sale at `startTime` (Unix seconds) sends to `host`, seen at
/// `nowMs` (local clock, Unix ms): how many checks of each kind, on what, from when until when,
/// and when the address selection probes before them. For the question asked before it starts.
std::string healthCheckPlan(std::int64_t startTime, const HealthCheckPeriods& checks,
                            std::int64_t nowMs, const std::string& host);
/// Starts the check of `activity` and returns its details screen.
GridPtr healthCheckDetails(UI& ui, const ActivityInfo& activity, const HealthCheckPeriods& checks);

}  // namespace tui::modes
