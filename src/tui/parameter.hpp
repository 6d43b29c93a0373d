#pragma once
/// Form values bound to settings, and the run schedules built from the settings.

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

/// Checks every bound field of `data` first and applies them only when all are valid, then the
/// two end fix-ups. On an Error the settings are untouched; its message names the field.
runtime::Result<void> applyFormData(const FormData& data, config::Config& cfg);

/// The delays of one worker schedule and its summary "(start~end) * threads / interval".
struct Schedule {
  std::vector<int64_t> delays;
  std::string summary;
};

/// For d = start, start+interval, … while d < end: `threads` copies of d. A non-positive interval
/// with start < end would never end; callers refuse it before, and here it yields no delays.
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
