#pragma once
/// The monopoly screens: the option form, the package list, the details form and the waiting
/// screen of a purchase run.

#include <memory>

#include "tui/run/play.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The activity's display title in the package list and the details form.
inline constexpr const char* kMonopolyTitle = "新年大会";

/// The option form, with a fresh record (activity 436789125317055).
GridPtr MonopolyOption(UI& ui);
/// Home and shop on the loop, then the packages of `activity` by price.
GridPtr monopolyPackageSelection(UI& ui, const Monopoly& activity);
/// The read-only details of a run, with the settings as they are now (no sweep settings).
std::shared_ptr<widgets::Form> monopolyInfoForm(const UI& ui, const Monopoly& activity);
/// Starts the run of `activity` and returns its waiting screen (or a screen that says why the
/// run could not start).
GridPtr monopolyPurchaseWaiting(UI& ui, const Monopoly& activity);

}  // namespace tui::modes
