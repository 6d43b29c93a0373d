#include "tui/run/volley.hpp"

#include <iterator>

#include "net/http_client.hpp"
#include "runtime/wait.hpp"

namespace tui::run {

Volleys::Volleys(const std::vector<std::pair<const request::Request*, std::int64_t>>& workers) {
  std::map<std::int64_t, std::int64_t> perInstant;
  for (const auto& w : workers) ++perInstant[w.second];
  for (auto it = perInstant.begin(); it != perInstant.end(); ++it) {
    const std::int64_t lead = kLeadBaseMs + (it->second * kLeadPerWorkerUs + 999) / 1000;
    if (it != perInstant.begin() && it->first - std::prev(it)->first <= lead) continue;
    leadMs_[it->first] = lead;
  }
  for (const auto& [client, instant] : workers)
    if (leadMs_.count(instant)) held_.try_emplace({client, instant}, Hold::NotYet);
}

std::int64_t Volleys::leadMs(std::int64_t instantMs) const {
  const auto it = leadMs_.find(instantMs);
  return it == leadMs_.end() ? 0 : it->second;
}

asio::awaitable<void> Volleys::handOverTime(runtime::TaskGroup& group, runtime::ServiceClock& clock,
                                            const std::shared_ptr<request::Request>& client,
                                            std::int64_t instantMs) const {
  const auto it = held_.find({client.get(), instantMs});
  if (it == held_.end()) {
    co_await runtime::waitUntil(clock, instantMs);
    co_return;
  }
  co_await runtime::waitUntil(clock, instantMs - leadMs(instantMs));
  // The first worker awake holds the client's writes; a worker that wakes after the release
  // (its hand-over ran past the lead) sends at once.
  if (it->second == Hold::Taken) co_return;
  std::shared_ptr<void> hold;
  if (it->second == Hold::NotYet && client->client) hold = client->client->holdWrites();
  if (!hold) {
    // This client writes what it is handed at once: handed over now, it would leave early.
    it->second = Hold::Unable;
    co_await runtime::waitUntil(clock, instantMs);
    co_return;
  }
  it->second = Hold::Taken;
  // The task owns the hold: however it ends (the run torn down too), the writes go.
  group.spawn("volley",
              [](std::shared_ptr<void> token, runtime::ServiceClock& c,
                 std::int64_t at) -> asio::awaitable<void> {
                co_await runtime::waitUntil(c, at);
                token.reset();
              }(std::move(hold), clock, instantMs));
}

}  // namespace tui::run
