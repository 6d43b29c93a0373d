#pragma once
/// Form values bound to settings, and the run schedules built from the settings.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "runtime/result.hpp"
#include "widgets/form.hpp"

namespace tui {

/// The value of one form field: input and read-only text, checkbox, drop-down index (−1: none).
using FormValue = widgets::FormValue;

/// Label → value of every field of a form; a later field with the same label wins.
using FormData = std::map<std::string, FormValue>;

/// A decimal signed 64-bit integer: optional sign, digits only, nothing else.
runtime::Result<int64_t> parseDataValueInt64(std::string_view text);

/// The text of the field `label` in `data`; empty when there is none or it holds no text.
std::string formText(const FormData& data, std::string_view label);

/// A form field read as a decimal integer into a member of `T`.
template <class T>
struct IntField {
  const char* label;
  int64_t T::*value;
};

/// Reads every field of `fields` from `data` into `into`. The first text that is not a decimal
/// integer is an Error naming its label; `into` may then be part-filled (read into a copy).
template <class T, std::size_t N>
runtime::Result<void> readIntFields(const FormData& data, const IntField<T> (&fields)[N], T& into) {
  for (const auto& f : fields) {
    auto parsed = parseDataValueInt64(formText(data, f.label));
    if (!parsed)
      return runtime::Error{"form", "\"" + std::string(f.label) + "\": " + parsed.error().message};
    into.*f.value = *parsed;
  }
  return {};
}

/// A value that Save stored other than as typed: a 0 stored as 1, an end raised above its start.
struct FixUp {
  std::string label;
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const FixUp&) const = default;
};

/// Checks every bound field of `data` first and applies them only when all are valid, then the
/// two end fix-ups. On an Error the settings are untouched; its message names the field. Every
/// value stored other than as typed is added to `fixUps` when given, so that the form can say so.
runtime::Result<void> applyFormData(const FormData& data, config::Config& cfg,
                                    std::vector<FixUp>* fixUps = nullptr);

/// Every fix-up as "\"Count\" 0 became 1 (0 means 1)", joined by "; ".
std::string fixUpText(const std::vector<FixUp>& fixUps);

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

/// The fixed draw delays: pieces split at single blanks, each a decimal integer.
struct FixedDraws {
  std::vector<int64_t> delays;
  std::string summary;  // "100 250 " or "Nil"
};
runtime::Result<FixedDraws> parseFixedDraws(const std::string& text);

/// The run's B-coin cost in the service's price units.
int64_t calculateBp(bool isVip, int64_t price, int64_t discountPrice, int64_t count);

}  // namespace tui
