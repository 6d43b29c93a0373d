#pragma once
/// The card activity screens: the option form, the package list, the details form and the
/// waiting screen of a purchase run.

#include <memory>

#include "tui/run/play.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The option form, with a fresh record (activity 434200710217808).
GridPtr cardActivityOption(UI& ui);
/// The detail fetch on the loop, then the packages of `activity` by price.
GridPtr cardActivityPackageSelection(UI& ui, const CardActivity& activity);
/// The read-only details of a run, with the settings as they are now.
std::shared_ptr<widgets::Form> cardActivityInfoForm(const UI& ui, const CardActivity& activity);
/// Starts the run of `activity` and returns its waiting screen (or a screen that says why the
/// run could not start).
GridPtr cardActivityPurchaseWaiting(UI& ui, const CardActivity& activity);

}  // namespace tui::modes
