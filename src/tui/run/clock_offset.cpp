#include "tui/run/clock_offset.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "logger/logger.hpp"
#include "net/sntp_client.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/timers.hpp"

namespace tui {

namespace {

using std::chrono::nanoseconds;

constexpr int kPurple = 5;
constexpr int kYellow = 11;

nanoseconds absolute(nanoseconds d) {
  return d < nanoseconds(0) ? -d : d;
}

/// The median of `values` (the mean of the two middle ones for an even count).
nanoseconds median(std::vector<nanoseconds> values) {
  const std::size_t n = values.size();
  if (n == 0) return nanoseconds(0);
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (n % 2 == 1) return *mid;
  const nanoseconds upper = *mid;
  const nanoseconds lower = *std::max_element(values.begin(), mid);
  // Halves first: the sum of two offsets decades apart would overflow.
  return lower / 2 + upper / 2 + (lower % 2 + upper % 2) / 2;
}

template <class Samples>
nanoseconds medianOffset(const Samples& samples) {
  std::vector<nanoseconds> v;
  for (const auto& s : samples) v.push_back(s.offset);
  return median(std::move(v));
}

template <class Samples>
nanoseconds medianDelay(const Samples& samples) {
  std::vector<nanoseconds> v;
  for (const auto& s : samples) v.push_back(s.delay);
  return median(std::move(v));
}

}  // namespace

// ---- the filter
// ----------------------------------------------------------------------------------

OffsetFilter::OffsetFilter(OffsetFilterOptions options) : options_(options) {
  options_.window = std::max<std::size_t>(options_.window, 1);
  options_.quorum = std::max<std::size_t>(options_.quorum, 1);
  options_.stepSamples = std::max<std::size_t>(options_.stepSamples, 1);
  options_.recent = std::max<std::size_t>(options_.recent, 1);
}

bool OffsetFilter::agrees(const OffsetSample& a, const OffsetSample& b) const {
  // Differences of offsets decades apart do not fit 64 bits: compare in 128.
  __extension__ typedef __int128 Wide;
  Wide gap = static_cast<Wide>(a.offset.count()) - b.offset.count();
  if (gap < 0) gap = -gap;
  const Wide allowed =
      static_cast<Wide>(a.delay.count() / 2) + b.delay.count() / 2 + options_.margin.count();
  return gap <= allowed;
}

std::optional<std::vector<OffsetSample>> OffsetFilter::agreeing(
    const std::deque<OffsetSample>& from, std::size_t need) const {
  // The largest group that agrees with one of its members; ties go to the newest member.
  std::vector<OffsetSample> best;
  for (const auto& centre : from) {
    std::vector<OffsetSample> group;
    for (const auto& s : from)
      if (agrees(s, centre)) group.push_back(s);
    if (group.size() >= best.size()) best = std::move(group);
  }
  if (best.size() < need) return std::nullopt;
  return best;
}

nanoseconds OffsetFilter::roundTrip() const {
  return medianDelay(window_);
}

std::optional<nanoseconds> OffsetFilter::pendingStep() const {
  if (!ready() || candidates_.size() < options_.stepSamples) return std::nullopt;
  if (!agreeing(candidates_, candidates_.size())) return std::nullopt;
  return medianOffset(candidates_) - offset_;
}

void OffsetFilter::shift(nanoseconds d) {
  for (auto& s : window_) s.offset += d;
  for (auto& s : candidates_) s.offset += d;
  offset_ += d;
}

SampleFate OffsetFilter::add(OffsetSample sample, bool holdSteps) {
  if (!ready()) {
    // Before the first offset: the first `quorum` samples that agree found the window, so a
    // lone bad reply at start-up is outvoted rather than taken.
    candidates_.push_back(sample);
    while (candidates_.size() > 2 * options_.quorum + 1) candidates_.pop_front();
    auto group = agreeing(candidates_, options_.quorum);
    if (!group) return SampleFate::Gathering;
    window_.assign(group->begin(), group->end());
    candidates_.clear();
    offset_ = medianOffset(window_);
    return SampleFate::Accepted;
  }

  // Judged against the latest few accepted samples, so a drifting local clock (tens of
  // microseconds a second) is followed rather than taken for a stream of outliers.
  const std::size_t recent = std::min(window_.size(), options_.recent);
  const OffsetSample centre{
      medianOffset(std::deque<OffsetSample>(window_.end() - static_cast<std::ptrdiff_t>(recent),
                                            window_.end())),
      roundTrip()};
  if (agrees(sample, centre)) {
    window_.push_back(sample);
    while (window_.size() > options_.window) window_.pop_front();
    candidates_.clear();  // a good sample between them: the outliers were no step
    // The median moves by at most one neighbour; the clamp makes "one sample moves it at most
    // its own tolerance" hold whatever the window has drifted to.
    const nanoseconds bound = sample.delay / 2 + centre.delay / 2 + options_.margin;
    offset_ = std::clamp(medianOffset(window_), offset_ - bound, offset_ + bound);
    return SampleFate::Accepted;
  }

  candidates_.push_back(sample);
  while (candidates_.size() > options_.stepSamples) candidates_.pop_front();
  if (candidates_.size() < options_.stepSamples || !agreeing(candidates_, candidates_.size()))
    return SampleFate::Refused;
  if (holdSteps) return SampleFate::StepHeld;
  window_.assign(candidates_.begin(), candidates_.end());
  candidates_.clear();
  offset_ = medianOffset(window_);
  return SampleFate::StepAdopted;
}

// ---- the task
// ------------------------------------------------------------------------------------

std::string heldStepNotice(nanoseconds step, std::int64_t nowMs, std::int64_t saleMs) {
  char size[32];
  std::snprintf(size, sizeof size, "%+.1f s", static_cast<double>(step.count()) / 1e9);
  const std::int64_t ahead = saleMs - nowMs;
  const std::int64_t seconds = (std::max(ahead, -ahead) + 500) / 1000;
  return std::string("clock step of ") + size + " seen " + std::to_string(seconds) + " s " +
         (ahead >= 0 ? "before" : "after") + " the sale: keeping the offset";
}

namespace {

/// Local wall time minus steady time: it changes only when the wall clock is stepped (both are
/// slewed alike). Read between two steady readings close together, so a preemption between the
/// reads cannot pass for a step.
nanoseconds wallOverSteady(const runtime::Clock& clock) {
  nanoseconds best{0};
  nanoseconds bestSpan = nanoseconds::max();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto s1 = clock.steadyNow();
    const auto wall = clock.now();
    const auto s2 = clock.steadyNow();
    const nanoseconds span = s2 - s1;
    if (span < bestSpan) {
      bestSpan = span;
      best = nanoseconds(wall.time_since_epoch()) - nanoseconds((s1 + span / 2).time_since_epoch());
    }
    if (span < std::chrono::microseconds(20)) break;
  }
  return best;
}

// A change of wall − steady beyond this is a step of the local clock.
constexpr nanoseconds kLocalStep = std::chrono::milliseconds(1);

}  // namespace

asio::awaitable<void> runClockOffset(ClockOffsetContext ctx) {
  net::SntpClient sntp(*ctx.loop, ctx.server, ctx.options.queryTimeout, ctx.clock);
  OffsetFilter filter(ctx.options.filter);
  runtime::Clock& clock = *ctx.clock;
  runtime::ServiceClock& service = *ctx.serviceClock;
  nanoseconds base = wallOverSteady(clock);
  runtime::SteadyPoint quietUntil{};  // no query before this (a RATE back-off)
  nanoseconds interval = ctx.options.period;
  std::string footerNote;  // a short word after the offset in the footer
  bool holding = false;    // a step is being kept out

  const auto log = [&](std::string_view msg, logger::Fields fields) {
    if (ctx.logger) ctx.logger->warn(msg, std::move(fields));
  };
  const auto publish = [&] {
    if (!filter.ready()) return;
    service.setRoundTrip(filter.roundTrip());
    service.setOffset(filter.offset());
    if (!ctx.footerLeft) return;
    std::string text = "\tAvg Offset: " + runtime::durationText(filter.offset());
    if (!footerNote.empty()) text += " (" + footerNote + ")";
    ctx.footerLeft(std::move(text), footerNote.empty() ? kPurple : kYellow);
  };

  co_await runtime::every(clock, ctx.options.period, [&]() -> asio::awaitable<bool> {
    if (clock.steadyNow() < quietUntil) co_return true;
    // After a RATE the queries keep the longer interval; the tick in the middle of a period
    // lets the first one due after it through.
    quietUntil = clock.steadyNow() + interval - ctx.options.period / 2;
    const nanoseconds before = wallOverSteady(clock);
    if (absolute(before - base) > kLocalStep) {
      // The local clock was stepped by d: network time − local time moved by −d, exactly.
      filter.shift(base - before);
      base = before;
      publish();
    }
    auto reply = co_await sntp.query();
    const nanoseconds after = wallOverSteady(clock);

    if (!reply) {
      const std::string& kiss = sntp.kissCode();
      if (kiss == "RATE") {
        const nanoseconds longest = ctx.options.period * ctx.options.maxBackoffPeriods;
        interval = std::min(interval * 2, longest);
        quietUntil += interval / 2;
        log("time server asks to slow down",
            logger::Data("server", ctx.server, "kiss", kiss, "interval", interval));
      } else if (kiss == "DENY" || kiss == "RSTR") {
        footerNote = "time server refused: " + kiss;
        service.setNotice("the time server refused our queries (" + kiss +
                          "): the offset stays as measured");
        log("time server refused our queries", logger::Data("server", ctx.server, "kiss", kiss));
        publish();
        co_return false;  // it told us to stop asking
      }
      co_return true;
    }
    // A step of the local clock during the exchange mixes two clocks in one sample.
    if (absolute(after - before) > kLocalStep) co_return true;

    const std::int64_t nowMs = service.nowMs();
    const auto sale = service.saleNear(nowMs, ctx.options.holdBefore, ctx.options.holdAfter);
    const OffsetSample sample{reply->offset, reply->delay};
    switch (filter.add(sample, sale.has_value())) {
      case SampleFate::Gathering:
      case SampleFate::Refused:
        co_return true;
      case SampleFate::StepHeld:
        if (!holding) {
          holding = true;
          const nanoseconds step = filter.pendingStep().value_or(nanoseconds(0));
          const std::string notice = heldStepNotice(step, nowMs, *sale);
          footerNote = "step kept out";
          service.setNotice(notice);
          log(notice, logger::Data("step", step, "offset", filter.offset(), "sale_ms", *sale));
          publish();
        }
        co_return true;
      case SampleFate::StepAdopted:
        log("clock step adopted",
            logger::Data("offset", filter.offset(), "delay", filter.roundTrip()));
        [[fallthrough]];
      case SampleFate::Accepted:
        if (holding) {
          holding = false;
          footerNote.clear();
          service.setNotice("");
        }
        publish();
        co_return true;
    }
    co_return true;
  });
}

}  // namespace tui
