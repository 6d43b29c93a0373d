#pragma once
/// Target-number redemption's screens: the option form, the target form and the watch screen.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tui/run/target_redemption.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The option form "Collect Draw Option": IDs, relay URL, relay count and the two paces.
GridPtr collectDrawTargetOption(UI& ui);
/// A working screen while the clients are made and the asset bag is read; then the target form.
GridPtr collectDrawWithTarget(UI& ui, const run::TargetOptions& options);
/// The target form of `session`: a target field per claimable card; "Save" starts the watch.
GridPtr targetForm(UI& ui, const run::TargetSession& session, const run::TargetForm& cards);
/// Starts the keep-alive and the watch of `watch` and returns the watch screen, which lists
/// `rows` (card label, target).
GridPtr collectDrawMonitor(UI& ui, const run::TargetSession& session,
                           const std::string& lotteryName,
                           const std::vector<std::pair<std::string, int64_t>>& rows,
                           run::WatchList watch);

}  // namespace tui::modes
