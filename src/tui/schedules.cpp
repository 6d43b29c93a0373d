/*
 * Turns the numbers of the settings into lists of delays and computes what a run costs. A worker
 * schedule is first sized in unsigned, overflow-checked arithmetic and then filled, so a huge
 * range is refused before memory is reserved for it. Fixed draws come from text instead and stop
 * at the first bad piece, with an error that names the position of that piece.
 */
#include "tui/schedules.hpp"

#include <cstdint>

#include "tui/form_binding.hpp"

namespace tui {

namespace {

std::string scheduleSummary(int64_t start, int64_t end, int64_t interval, int64_t threads) {
  return "(" + std::to_string(start) + "~" + std::to_string(end) + ") * " +
         std::to_string(threads) + " / " + std::to_string(interval);
}

// The steps d = start, start+interval, … below end; the difference is taken unsigned, where it
// cannot overflow for end > start.
uint64_t scheduleSteps(int64_t start, int64_t end, int64_t interval) {
  if (start >= end || interval < 1) return 0;
  const uint64_t span = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
  // Rounds up without adding the interval to the span, which could overflow: start 0, end 100 and
  // interval 30 give 99 / 30 + 1 = 4 steps, at 0, 30, 60 and 90.
  return (span - 1) / static_cast<uint64_t>(interval) + 1;
}

}  // namespace

runtime::Result<int64_t> checkedScheduleSize(int64_t start, int64_t end, int64_t interval,
                                             int64_t threads, std::string_view shown) {
  const std::string summary =
      shown.empty() ? scheduleSummary(start, end, interval, threads) : std::string(shown);
  // An interval below 1 is accepted when start >= end, since such a schedule has no steps. This
  // test comes before the one on threads, so a bad interval is reported even with no threads.
  if (interval < 1 && start < end)
    return runtime::Error{"schedule", "the interval must be at least 1: " + summary};
  if (threads < 1) return int64_t{0};
  const uint64_t steps = scheduleSteps(start, end, interval);
  uint64_t workers = 0;
  // threads is at least 1 here, so the cast keeps its value. With 6000 steps and 2 threads,
  // workers is 12000 and the schedule is refused.
  const bool overflow = __builtin_mul_overflow(steps, static_cast<uint64_t>(threads), &workers);
  if (overflow || workers > static_cast<uint64_t>(kMaxWorkers)) {
    const std::string count =
        overflow ? "more than " + std::to_string(UINT64_MAX) : std::to_string(workers);
    // The count first: a form's error line shows the start of the message.
    return runtime::Error{"schedule", "would make " + count + " workers (at most " +
                                          std::to_string(kMaxWorkers) + "): " + summary};
  }
  return static_cast<int64_t>(workers);
}

Schedule buildSchedule(int64_t start, int64_t end, int64_t interval, int64_t threads) {
  Schedule s;
  s.summary = scheduleSummary(start, end, interval, threads);
  const auto size = checkedScheduleSize(start, end, interval, threads);
  // A refused or empty schedule still carries its summary. Past this point the steps times the
  // threads are at most kMaxWorkers.
  if (!size || *size == 0) return s;
  s.delays.reserve(static_cast<std::size_t>(*size));
  const uint64_t steps = scheduleSteps(start, end, interval);
  for (uint64_t k = 0; k < steps; ++k) {
    // start + k·interval < end: no step overflows.
    const int64_t d =
        static_cast<int64_t>(static_cast<uint64_t>(start) + k * static_cast<uint64_t>(interval));
    // Copies of one instant stay together: start 0, end 20, interval 10 and 2 threads give 0, 0,
    // 10, 10.
    for (int64_t i = 0; i < threads; ++i) s.delays.push_back(d);
  }
  return s;
}

namespace {
// Characters of the longest decimal signed 64-bit integer, sign included.
constexpr std::size_t kLongestNumber = 20;
constexpr const char* kFixedLabel = "Fixed Draw Delay";
}  // namespace

runtime::Result<FixedDraws> parseFixedDraws(const std::string& text) {
  FixedDraws out;
  // Serves only to recognise empty or all-blank text, which is valid and means no delays. The loop
  // still starts at position 0, so a leading blank before a number makes an empty first piece and
  // an error; a trailing blank does the same at the end.
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    out.summary = "Nil";
    return out;
  }
  const NumberRule rule = NumberRule::delay();
  std::size_t pos = 0;
  while (true) {
    const auto blank = text.find(' ', pos);
    const std::string piece = text.substr(pos, blank == std::string::npos ? blank : blank - pos);
    const std::string which = "delay " + std::to_string(out.delays.size() + 1);
    const std::string field = "\"" + std::string(kFixedLabel) + "\": " + which + ": ";
    // A piece longer than any number is quoted by its start and its length, not whole.
    if (piece.size() > kLongestNumber)
      return runtime::Error{"form", field + "not a number: \"" + piece.substr(0, kLongestNumber) +
                                        "…\" (" + std::to_string(piece.size()) +
                                        " characters); must be " + ruleText(rule)};
    if (piece.empty())
      return runtime::Error{
          "form", field + "empty (delays are split at single blanks); must be " + ruleText(rule)};
    auto value = readNumber(which, piece, rule);
    if (!value) {
      // The piece's own name is said once, after the field's.
      const std::string& message = value.error().message;
      // Relies on readNumber starting its message with `which` and four more characters; if that
      // wording changes, this offset must change too.
      return runtime::Error{"form", field + message.substr(which.size() + 4)};
    }
    // Tested before adding, so exactly kMaxWorkers delays pass and one more is refused.
    if (static_cast<int64_t>(out.delays.size()) == kMaxWorkers)
      return runtime::Error{"form", "\"" + std::string(kFixedLabel) + "\": more than " +
                                        std::to_string(kMaxWorkers) + " delays"};
    out.delays.push_back(*value);
    out.summary += std::to_string(*value) + " ";
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  return out;
}

int64_t calculateBp(bool isVip, int64_t price, int64_t discountPrice, int64_t count) {
  // The discount covers one item only: price 1000, discount price 800 and count 3 give 800 + 2 *
  // 1000 = 2800. A discount price of 0 means there is none.
  if (isVip && discountPrice != 0) return discountPrice + (count - 1) * price;
  return count * price;
}

}  // namespace tui
