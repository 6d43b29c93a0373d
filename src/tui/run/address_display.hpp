#pragma once
/// The address lines of the waiting screens: every published ranking, as text, to a screen.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "tui/run/best_address.hpp"

namespace tui::run {

/// One line per ranked address: "addr: %v\tavg_delay: %v\tcurrent_delay:%v\n".
std::string addressLines(const Ranking& ranking);

/// Turns every ranking published on `results` from now on into its lines and hands them to
/// `show` (which puts them on its screen), until `show` returns false.
asio::awaitable<void> followRankings(IpResults& results,
                                     std::function<asio::awaitable<bool>(std::string)> show);

}  // namespace tui::run
