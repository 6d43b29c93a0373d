#pragma once
/// What a run shows of its replies: the result screen's text and the cards drawn.

#include <string>

namespace tui::run {

/// Called on the network loop; the interface implements it with queued updates to its own
/// thread. Each call replaces what the previous one showed.
class RunView {
 public:
  virtual ~RunView() = default;
  /// The latest order or coupon-use reply (trimmed body): the result screen's text.
  virtual void showResult(const std::string& text) = 0;
  /// The cards of one draw: "[Rewards]\n" then "\n<name> <scarcity> <card id> <card no>" each.
  virtual void showCards(const std::string& text) = 0;
};

}  // namespace tui::run
