#pragma once
/// Target-number redemption: relay clients that read the issued counts, the watch list, and the
/// watch that fires a volley of claims when the next copy of a card is the wanted number.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "tui/run/series.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}
namespace runtime {
class TaskGroup;
}

namespace tui::run {

/// The relay clients: each option form "Save" adds its clients, none is ever dropped. One poll
/// uses one client; the rotation moves on after a poll through it got a reply, or after
/// kRelayFailures failures of it in a row (a dead relay from an earlier Save must not stall the
/// watch for good). Saves (interface thread) and polls (loop) may meet: the list is guarded, the
/// index atomic.
class RelayPool {
 public:
  void add(std::vector<std::shared_ptr<request::Request>> clients);
  std::size_t size() const;
  /// The client whose turn it is, with its position; null when the pool is empty.
  std::pair<std::shared_ptr<request::Request>, std::size_t> current() const;
  /// The poll through position `used` got a reply: the next one takes the turn.
  void advance(std::size_t used);
  /// The poll through position `used` failed. Returns how many times in a row the relay whose
  /// turn it is has failed now (0 when the turn had already moved on); at kRelayFailures the next
  /// relay takes the turn.
  int fail(std::size_t used);
  static constexpr int kRelayFailures = 3;
  std::size_t index() const { return index_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<request::Request>> clients_;
  std::atomic<std::size_t> index_{0};
  int failures_ = 0;  // of the relay whose turn it is, in a row; under the mutex
};

/// The option form's values.
struct TargetOptions {
  int64_t actId = 0;
  int64_t lotteryId = 0;
  std::string proxyUrl;
  int64_t clients = 40;
  std::chrono::milliseconds slow{100};
  std::chrono::milliseconds fast{20};
};

/// The clients of one option form "Save": the copy of the base client that carries the IDs
/// (the target form's asset bag) and the claim client with the account's five cookies.
struct TargetSession {
  TargetOptions options;
  std::shared_ptr<request::Request> request;
  std::shared_ptr<request::Request> drawReq;
};

/// Adds `options.clients` relay clients (copies of `base` through the proxy, with the IDs) to
/// `pool` and makes the session's two clients. On the loop, where every client is made.
TargetSession setUpTarget(const request::Request& base, RelayPool& pool,
                          const TargetOptions& options);

/// A claimable card of the target form.
struct TargetCard {
  int64_t collectId = 0;
  std::string label;  // "典藏卡: name (owned/required) | collect id"
};

/// The card label of one card.
std::string cardLabel(const std::string& name, int64_t owned, int64_t required, int64_t collectId);
/// The collect ID after the last "|" of a card label; none when it holds no integer there.
std::optional<int64_t> collectIdOfLabel(const std::string& label);

/// What the target form shows: the lottery's name and the cards the account can still claim.
struct TargetForm {
  std::string lotteryName;
  std::vector<TargetCard> cards;
};

/// Reads the asset bag on `client` (a failure is logged and reads as empty).
asio::awaitable<TargetForm> collectDrawWithTarget(std::shared_ptr<request::Request> client,
                                                  std::shared_ptr<logger::Logger> log,
                                                  int64_t lotteryId);

/// Collect ID → target serial number, one per watch. Only the loop's thread touches it.
using WatchList = std::map<int64_t, int64_t>;

/// Collect ID → issued count of one poll.
using IssuedCounts = std::map<int64_t, int64_t>;

/// One poll of the asset bag through the relay whose turn it is: empty after a transport error
/// (the turn stays) or when the reply lists no rewards of kind 1.
/// `status`, when given, hears how the poll went in words: a relay's failure (and whether the
/// rotation moved past it), or that the counts were read.
asio::awaitable<IssuedCounts> collectActivity(
    RelayPool& pool, logger::Logger& log,
    const std::function<void(const std::string&)>& status = {});

/// The two poll spacings and the claims of a volley.
struct WatchTimings {
  std::chrono::milliseconds slow{100};
  std::chrono::milliseconds fast{20};
  std::chrono::milliseconds keepAlive{5'000};
  int volley = 20;
};

/// What a watch runs on.
struct WatchContext {
  std::shared_ptr<RelayPool> relays;
  std::shared_ptr<request::Request> drawReq;  // the keep-alive and the claims
  std::shared_ptr<logger::Logger> logger;
  runtime::Clock* clock = nullptr;
  runtime::TaskGroup* tasks = nullptr;
  WatchTimings timings;
  /// Set to end the keep-alive (tests only: in the program it runs as long as the process).
  StopFlag stopKeepAlive = stopFlag();
  /// How the polls go, in words, for the watch's status line (on the loop); may be empty.
  std::function<void(const std::string&)> status;
};

/// The poll interval. Polls start `slow` apart. The pace follows the latest poll that read the
/// counts (latest by start order: polls overlap and may finish out of order): fast while that
/// poll saw a card two numbers short of its target, slow again once a later poll sees none; a
/// poll that read nothing (relay failure) leaves the pace as it was. The watch loop looks at the
/// pace while an interval runs, so a report shortens the interval under way to `fast`.
class PollPace {
 public:
  /// Poll number `seq` (from 1, in start order) read the counts; `near`: a card was two away.
  void report(std::uint64_t seq, bool near);
  bool fast() const { return fast_; }

 private:
  std::uint64_t latest_ = 0;
  bool fast_ = false;
};

/// Starts the keep-alive and the watch loop of `watch` on `ctx.tasks`; returns at once.
void collectDrawMonitor(const WatchContext& ctx, WatchList watch);

/// One poll (exposed for tests): reads the counts and fires, drops or reports each card.
asio::awaitable<void> watchPoll(WatchContext ctx, std::shared_ptr<WatchList> watch,
                                std::shared_ptr<PollPace> pace, std::uint64_t seq);

}  // namespace tui::run
