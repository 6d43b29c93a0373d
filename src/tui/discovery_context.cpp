// What the lottery scans take from the UI.

#include <chrono>

#include "tui/ui.hpp"

namespace tui {

run::DiscoveryContext UI::discoveryContext() const {
  run::DiscoveryContext ctx;
  ctx.request = request;
  ctx.logger = logger;
  ctx.collectMode = config->Purchase.Collect.Mode;
  ctx.purchaseCount = config->Purchase.Count;
  ctx.nowUnix = [clock = localClock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch())
        .count();
  };
  return ctx;
}

}  // namespace tui
