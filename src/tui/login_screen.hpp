#pragma once
/// The QR-code login: its working screen, the code, its poll, and what a confirmed login stores.

#include "tui/ui.hpp"

namespace tui {

/// A working screen while the login code is fetched, then the QR-code screen, which starts its
/// poll task. A failure gives a screen that says so.
GridPtr qrCodeLogin(UI& ui);

}  // namespace tui
