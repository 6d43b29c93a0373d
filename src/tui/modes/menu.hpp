#pragma once
/// The mode menu: one table of modes, each opening its own screen.

#include "tui/ui.hpp"

namespace tui::modes {

/// The mode menu ("Mode Guide").
GridPtr modeMenu(UI& ui);

}  // namespace tui::modes
