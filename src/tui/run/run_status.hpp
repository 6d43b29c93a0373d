#pragma once
/// Where a run stands: its phase, a failure with its reason, and what it has done so far. The
/// run's tasks write it on the loop; the screen reads snapshots of it on the interface thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/json_path.hpp"
#include "request/answer.hpp"
#include "runtime/clock.hpp"

namespace tui::run {

enum class RunPhase { ChoosingAddress, ClientsMade, ClientsWarmed, Ready, Firing, Done };

/// One card of a draw reply.
struct DrawnCard {
  std::string name;
  std::string scarcity;
  std::string cardId;
  std::string cardNo;
  bool operator==(const DrawnCard&) const = default;
};

/// What a run spends per accepted request.
enum class Spending { Coupons, Bcoins, Nothing };

/// A copy of the status at one moment.
struct RunSnapshot {
  RunPhase phase = RunPhase::ChoosingAddress;
  std::int64_t saleMs = 0;          // the instant the run fires at (service time, Unix ms)
  std::int64_t addressFixedMs = 0;  // when the address choice ends (0: not known)
  std::optional<std::string> address;
  std::string failure;       // "<what failed>: <why>"; empty while nothing failed
  std::int64_t workers = 0;  // requests the run fires on its schedule
  std::int64_t sent = 0;
  std::int64_t accepted = 0;
  std::int64_t transportErrors = 0;
  std::int64_t skipped = 0;  // bulk attempts (prays) not sent: no stream was free for them
  std::map<std::int64_t, std::int64_t> refused;  // code → replies
  std::map<long, std::int64_t> foreign;  // HTTP status → replies that were not the service's answer
  std::vector<DrawnCard> cards;
  std::vector<std::string> rewards;
  bool prays = false;               // the run's orders go with pray bursts
  std::vector<std::string> prizes;  // what the prays won, one entry a prize
  std::int64_t sweepWorkers = 0;    // sweeps the run fires on its own schedule
  std::int64_t sweeps = 0;          // sweep replies from the service
  std::int64_t sweepsAccepted = 0;
  std::vector<std::string> sweepRewards;  // "金币 × 100", one entry per reward of a sweep
  bool cancelled = false;
  std::vector<std::int64_t> firingErrorsNs;  // send − instant per traced reply
  std::int64_t jobs = 0;                     // draws and claims still under way
  Spending spending = Spending::Nothing;
  std::int64_t perAccepted = 0;  // coupons, or thousandths of a B-coin, per accepted request
  std::string item;  // what the run buys, by the service's name ("冬日典藏-第一弹"); empty: unnamed
  std::string lastReply;
  /// Every worker's reply is in and no draw or claim is under way.
  bool finished() const { return phase == RunPhase::Done; }
};

/// How a finished run ended: something accepted, the service refused everything, or the service
/// never answered (every request failed on the wire or met a page that was not its answer).
enum class RunOutcome { Accepted, NothingAccepted, Failed };
RunOutcome outcomeOf(const RunSnapshot& s);

class RunStatus {
 public:
  explicit RunStatus(std::int64_t saleMs, Spending spending = Spending::Nothing,
                     std::int64_t perAccepted = 0);

  /// What each accepted request spends, once the run knows its cost, and what it buys (`item`,
  /// the lottery's or package's name).
  void spends(Spending spending, std::int64_t perAccepted, std::string item = {});

  void choosingAddress(std::int64_t fixedAtMs);
  void clientsMade(std::optional<std::string> address);
  void clientsWarmed();
  void ready();
  /// A phase failed; the run may go on, but the screen keeps saying so.
  void fail(std::string what, std::string why);

  /// The run fires `n` requests on its schedule.
  void expectWorkers(std::int64_t n);
  /// The run's orders go with pray bursts (`prays`), and it fires `sweepWorkers` sweeps beside
  /// them: the summary says what they won.
  void plays(bool prays, std::int64_t sweepWorkers);
  /// Every worker of the run is counted: a run of none is done once its jobs have ended.
  void allExpected();
  /// The user cancelled the run: it is done, and says so.
  void cancel();
  /// One of them reached its instant and goes out.
  void fired();
  /// Its reply, and how long after its instant it left (none: no timing trace). Accepted only by
  /// the service's own answer with `code` 0 (request::Answer::accepted).
  void replied(const request::Answer& answer, std::optional<std::chrono::nanoseconds> firingError);
  void transportError(const std::string& why);
  /// `n` bulk attempts beside the workers' requests were skipped for want of a stream.
  void skipped(std::int64_t n);

  void drawn(std::vector<DrawnCard> cards);
  void claimed(std::string reward);
  /// A pray the service answered with a prize (`list` or `data.list` not empty): one entry each.
  void prayWon(const request::Answer& answer);
  /// A sweep's reply from the service; its rewards count when it was accepted.
  void swept(const request::Answer& answer);
  /// A draw, draw-count check or claim burst began or ended.
  void jobStarted();
  void jobEnded();

  RunSnapshot snapshot() const;

 private:
  void settle();  // Done once every worker is in and no job runs
  mutable std::mutex mutex_;
  RunSnapshot s_;
  std::int64_t in_ = 0;  // replies and transport errors of the workers
  bool allExpected_ = false;
  bool unreachable_ = false;  // the failure shown is the one transportError() set
};

/// Counts a job for as long as it lives (a draw's frame, say), even when it ends by an exception.
/// Counted from its making (before the job's coroutine first runs), so that no moment passes in
/// which a started draw is not counted yet.
class JobGuard {
 public:
  explicit JobGuard(std::shared_ptr<RunStatus> status) : status_(std::move(status)) {
    if (status_) status_->jobStarted();
  }
  ~JobGuard() {
    if (status_) status_->jobEnded();
  }
  JobGuard(JobGuard&& other) noexcept : status_(std::move(other.status_)) { other.status_.reset(); }
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  JobGuard& operator=(JobGuard&&) = delete;

 private:
  std::shared_ptr<RunStatus> status_;
};

/// The cards of a draw reply (`data.item_list`), in reply order, scarcity by name.
std::vector<DrawnCard> drawnCards(const net::JsonReader& reply);

/// How long after `instantMs` (service time, Unix ms) a request left: `sentAt` is the service
/// clock when the worker sent it, and its timing trace says when it was handed to its connection.
/// None without a trace.
std::optional<std::chrono::nanoseconds> firingError(runtime::TimePoint sentAt,
                                                    std::int64_t instantMs,
                                                    const net::HttpReply& reply);

/// "T − 01:05.3" before the instant, "T + 00:00.2" from it on (tenths, rounded toward the sale).
std::string countdownText(std::int64_t nowMs, std::int64_t saleMs);

/// The current best of the address ranking, for the choosing phase.
struct BestNow {
  std::string address;
  std::chrono::nanoseconds averageDelay{0};
};

/// The phase in one line without the countdown: "ready: 3 requests wait for their instants"; no
/// time until the address is fixed (the line is not redrawn as it passes).
std::string phaseSummary(const RunSnapshot& s);

/// The status lines (colour tags): the countdown and the phase's name, what there is to say about
/// the phase, and a failure in red.
std::string statusLine(const RunSnapshot& s, std::int64_t nowMs,
                       const std::optional<BestNow>& best);

/// The 50th and 99th percentiles (nearest rank) of `values`; none when empty.
std::optional<std::pair<std::int64_t, std::int64_t>> percentiles50and99(
    std::vector<std::int64_t> values);

/// The run summary as lines: counts, every card with column names, rewards, spending, firing
/// error, the last reply and where the log is.
std::string summaryText(const RunSnapshot& s, const std::string& logPath);

}  // namespace tui::run
