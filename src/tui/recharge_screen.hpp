#pragma once
/// The B-coin recharge: the amount, the question before ordering, the payment code and its poll.

#include "tui/ui.hpp"

namespace tui {

/// The recharge amount form; Save asks before it orders.
GridPtr recharge(UI& ui);

}  // namespace tui
