/*
 * Turns each ranking that a selection publishes into text for a waiting screen, one line per
 * address, and goes on until the screen declines more.
 */
#include "tui/run/address_display.hpp"

#include <utility>

#include "runtime/duration_text.hpp"

namespace tui::run {

std::string addressLines(const Ranking& ranking) {
  std::string text;
  for (const auto& r : ranking)
    text += "addr: " + r.Addr.to_string() +
            "\tavg_delay: " + runtime::durationText(r.AverageDelay) +
            "\tcurrent_delay:" + runtime::durationText(r.CurrentDelay) + "\n";
  return text;
}

asio::awaitable<void> followRankings(IpResults& results,
                                     std::function<asio::awaitable<bool>(std::string)> show) {
  // Starting from the current version leaves out a ranking published before the call; only a newer
  // one wakes the loop.
  std::uint64_t seen = results.latest().version;
  for (;;) {
    const IpResults::Published next = co_await results.next(seen);
    seen = next.version;
    if (!next.ranking) co_return;
    std::string lines = addressLines(*next.ranking);
    if (!co_await show(std::move(lines))) co_return;
  }
}

}  // namespace tui::run
