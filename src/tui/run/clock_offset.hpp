#pragma once
/// The clock offset task: an SNTP query once a second, a robust estimate into the service clock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/service_clock.hpp"

namespace logger {
class Logger;
}

namespace tui {

/// One validated exchange: its offset and the round trip that bounds the offset's error.
struct OffsetSample {
  std::chrono::nanoseconds offset{0};
  std::chrono::nanoseconds delay{0};
};

struct OffsetFilterOptions {
  std::size_t window = 60;      // accepted samples the median is taken over
  std::size_t quorum = 3;       // agreeing samples before there is any offset at all
  std::size_t stepSamples = 5;  // consecutive refused samples agreeing on a new offset: a step
  std::size_t recent = 5;       // the latest accepted samples a new one is judged against
  /// Allowed beyond the round trips when samples are compared: stamp jitter and the drift of
  /// the local clock between samples.
  std::chrono::nanoseconds margin = std::chrono::microseconds(500);
};

/// What became of a sample.
enum class SampleFate {
  Gathering,    // no offset yet: waiting for a quorum of agreeing samples
  Accepted,     // agrees with the window and joined it
  Refused,      // an outlier against the window
  StepAdopted,  // the last `stepSamples` refused samples agree: they replace the window
  StepHeld,     // they would, but steps are held now; the window stays
};

/// The offset from validated samples, so that no single reply can move it: the median of the
/// last accepted samples, where a sample is accepted only when it agrees with the median of the
/// latest few within the two round trips. Agreement of samples a and b: |a − b| ≤ (da + db) / 2 +
/// margin, as the true offset lies within half the round trip of each. Nothing is published until
/// `quorum` samples agree, a published offset moves by at most one sample's tolerance per
/// sample, and only a run of `stepSamples` agreeing outliers (a genuine step of the server's
/// time) may replace the window.
class OffsetFilter {
 public:
  explicit OffsetFilter(OffsetFilterOptions options = {});

  /// `holdSteps`: a step that shows now is not adopted (the samples stay pending, and the step
  /// is adopted by the first sample after the hold that still agrees with them).
  SampleFate add(OffsetSample sample, bool holdSteps = false);

  /// Whether an offset has been established.
  bool ready() const { return !window_.empty(); }
  std::chrono::nanoseconds offset() const { return offset_; }
  /// The median round trip of the accepted samples.
  std::chrono::nanoseconds roundTrip() const;
  std::size_t count() const { return window_.size(); }
  /// New offset − current one, while the refused samples agree on a step.
  std::optional<std::chrono::nanoseconds> pendingStep() const;

  /// Moves every sample by `d`, for a step of the local clock by −d (measured, not guessed).
  void shift(std::chrono::nanoseconds d);

 private:
  std::optional<std::vector<OffsetSample>> agreeing(const std::deque<OffsetSample>& from,
                                                    std::size_t need) const;
  bool agrees(const OffsetSample& a, const OffsetSample& b) const;

  OffsetFilterOptions options_;
  std::deque<OffsetSample> window_;      // accepted, oldest first
  std::deque<OffsetSample> candidates_;  // refused (or, before the quorum, gathered), in a row
  std::chrono::nanoseconds offset_{0};
};

/// Timing of the task; tests shrink the period.
struct ClockOffsetOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  std::chrono::milliseconds queryTimeout{5000};
  OffsetFilterOptions filter{};
  /// A step of network time is held from this long before a marked sale to this long after it:
  /// the workers waiting for their instants keep the offset they were aimed by.
  std::chrono::milliseconds holdBefore{30'000};
  std::chrono::milliseconds holdAfter{30'000};
  /// A kiss-o'-death RATE doubles the interval between queries, up to this many periods.
  int maxBackoffPeriods = 64;
};

/// What the task uses from the program.
struct ClockOffsetContext {
  asio::io_context* loop = nullptr;
  std::string server;                             // the profile's ntp_server, "host:port"
  runtime::ServiceClock* serviceClock = nullptr;  // `UI.timeOffset`: gets every new estimate
  std::shared_ptr<runtime::Clock> clock = runtime::systemClock();  // paces the ticks
  /// Paints `footerLeft` ("\tAvg Offset: %v", purple) with the text and palette index; on the loop.
  std::function<void(std::string text, int color)> footerLeft;
  /// Steps and kiss-o'-death replies are logged here (single bad replies are not); may be null.
  std::shared_ptr<logger::Logger> logger;
  ClockOffsetOptions options{};
};

/// The notice for a step of network time kept out near a sale, e.g.
/// "clock step of +3.0 s seen 10 s before the sale: keeping the offset".
std::string heldStepNotice(std::chrono::nanoseconds step, std::int64_t nowMs, std::int64_t saleMs);

/// The task behind `flashTimeOffset`: one query per period (the first one period after start),
/// never two at once — a tick that falls due during a query is taken right after it, later ones
/// are skipped. A failed or refused query changes nothing. A kiss-o'-death RATE doubles the
/// interval; DENY or RSTR ends the queries for good. A step of the local clock (against the
/// steady clock) moves the offset by exactly that step. Runs until cancelled or until its loop
/// ends; spawn it on the loop.
asio::awaitable<void> runClockOffset(ClockOffsetContext context);

}  // namespace tui
