#pragma once
/// The shell around every screen: the root grid with its key line. What the shell does for a
/// screen (ways back, the switch of screens, the working screen) are the frame members of `UI`
/// (shell.cpp); a background task changes its screen through its `Slot` (slot.hpp).

#include "tui/layouts.hpp"

namespace tui {

class UI;

/// The root grid: the header, the content and the footer; its bottom line shows the keys of the
/// screen, and an Esc that no widget used goes back.
GridPtr newLayout(UI& ui);

}  // namespace tui
