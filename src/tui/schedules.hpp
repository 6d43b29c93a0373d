#pragma once
/// The run schedules built from the settings: worker delays, fixed draws, and the run's cost.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tui {

/// The delays of one worker schedule and its summary "(start~end) * threads / interval".
struct Schedule {
  std::vector<int64_t> delays;
  std::string summary;
};

/// The most workers one schedule may make, for every schedule of every mode. A sale needs tens
/// to hundreds; each worker costs a coroutine frame and a timer while it waits, and its hand-off
/// to the connection 17–22 µs of the network thread at its instant, so 10 000 workers already
/// spend ~0.2 s firing: beyond that a schedule cannot fire on time and only eats memory.
inline constexpr int64_t kMaxWorkers = 10'000;

/// The number of workers of a schedule (see buildSchedule), in checked arithmetic: every
/// schedule of every mode is checked by it before it is built. An Error when the interval is below
/// 1 while start < end (it would never end) or the schedule would make more than kMaxWorkers
/// workers; its message gives the number it would make, then the schedule as `shown` (by
/// default "(start~end) * threads / interval").
runtime::Result<int64_t> checkedScheduleSize(int64_t start, int64_t end, int64_t interval,
                                             int64_t threads, std::string_view shown = {});

/// For d = start, start+interval, … while d < end: `threads` copies of d. A schedule that
/// checkedScheduleSize refuses yields no delays (callers refuse it on the form before).
Schedule buildSchedule(int64_t start, int64_t end, int64_t interval, int64_t threads);

/// The fixed draw delays: pieces split at single blanks, each a delay in ms within a day of the
/// sale either way.
struct FixedDraws {
  std::vector<int64_t> delays;
  std::string summary;  // "100 250 " or "Nil"
};
runtime::Result<FixedDraws> parseFixedDraws(const std::string& text);

/// The run's B-coin cost in the service's price units.
int64_t calculateBp(bool isVip, int64_t price, int64_t discountPrice, int64_t count);

}  // namespace tui
