#pragma once
/// A run's outcome in words, first on its summary and in its notices: what it bought and what
/// that cost, or why nothing was bought, with the refusals in words.

#include <string>

#include "notify/notice.hpp"
#include "tui/run/run_status.hpp"

namespace tui::run {

/// What the accepted requests cost: "9.80 B-coins", "2 coupons"; empty when the run spends
/// nothing.
std::string spentText(const RunSnapshot& s);

/// The summary's first lines, outcome first, in the run's own terms: "Bought: 2 orders of
/// 冬日典藏-第一弹 for 9.80 B-coins" and the cards drawn by name, or "Nothing bought: all 20 orders
/// of 冬日典藏-第一弹 refused — none left (code 206101)", then the refusals or "Nothing spent".
/// Counts only the service's own answers as bought.
std::string outcomeLines(const RunSnapshot& s);

/// The notice of a run whose first request went out (`run`: which run, e.g. its sale's instant).
notify::Notice firedNotice(const RunSnapshot& s, const std::string& run);
/// The notice of a finished run: its outcome's first line (and the cards drawn) and what it
/// spent.
notify::Notice endedNotice(const RunSnapshot& s, const std::string& run);

}  // namespace tui::run
