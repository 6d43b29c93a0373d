#pragma once
/// Requests that many workers fire at one instant on one pinned client, handed over to the
/// client ahead of the instant and written at it. Handing a request over costs a worker a few
/// microseconds; a hundred workers doing it after the instant put the last request on the wire
/// a millisecond or more late, while a volley puts them all there in one write at the instant.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "request/option.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"

namespace tui::run {

class Volleys {
 public:
  /// One volley's hand-over begins this long before its instant, for each worker it has (on
  /// every client together, as one loop hands them all over), plus kLeadBaseMs.
  static constexpr std::int64_t kLeadBaseMs = 3;
  static constexpr std::int64_t kLeadPerWorkerUs = 20;

  Volleys() = default;
  /// `workers` holds each worker's client and instant (service time, Unix ms). An instant gets
  /// a volley when the one before it is further away than its lead: a request handed over
  /// ahead must never go out with the release of an earlier instant.
  explicit Volleys(const std::vector<std::pair<const request::Request*, std::int64_t>>& workers);

  /// Waits until the worker should hand its request over: the instant itself, or its volley's
  /// lead before it. On return from a volley's wait the client's writes are held, and a task in
  /// `group` ends the hold at the instant; a client that cannot hold its writes hands over at the
  /// instant.
  asio::awaitable<void> handOverTime(runtime::TaskGroup& group, runtime::ServiceClock& clock,
                                     const std::shared_ptr<request::Request>& client,
                                     std::int64_t instantMs) const;

  /// How long before `instantMs` its workers hand over; 0 when it has no volley.
  std::int64_t leadMs(std::int64_t instantMs) const;

 private:
  std::map<std::int64_t, std::int64_t> leadMs_;  // instant → lead, volleys only
  // Per client and instant of a volley: whether its hold was taken (and is over once the instant
  // came), or the client cannot hold its writes (an unpinned one), so its workers hand over at
  // the instant.
  enum class Hold { NotYet, Taken, Unable };
  mutable std::map<std::pair<const request::Request*, std::int64_t>, Hold> held_;
};

}  // namespace tui::run
