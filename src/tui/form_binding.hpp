#pragma once
/// Form values bound to settings: the rule of every number field, its messages, and the one
/// table that binds labels to settings.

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

/// A decimal signed 64-bit integer: optional sign, digits only, nothing else. The Error says
/// "empty", "not a whole number" or "too large" / "too small", with the text quoted.
runtime::Result<int64_t> parseDataValueInt64(std::string_view text);

/// The text of the field `label` in `data`; empty when there is none or it holds no text.
std::string formText(const FormData& data, std::string_view label);

/// What a number field counts, so that its message can say the unit and show what a value means.
enum class Unit {
  Plain,
  Milliseconds,  // relative to a sale or a start
  UnixSeconds,   // a point in time; the field also takes a local "YYYY-MM-DD HH:MM:SS"
  Hundredths,    // a price: 17900 is 179.00
};

/// A value that a form took other than as typed: a 0 taken as 1, an end raised above its start.
struct FixUp {
  std::string label;
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const FixUp&) const = default;
};

/// The rule of one number field: its range, its unit, and whether a typed 0 stands for 1.
struct NumberRule {
  int64_t min = INT64_MIN;
  int64_t max = INT64_MAX;
  Unit unit = Unit::Plain;
  bool zeroIsOne = false;

  /// Any 64-bit value.
  static constexpr NumberRule any() { return {}; }
  static constexpr NumberRule between(int64_t lo, int64_t hi, Unit u = Unit::Plain) {
    return {lo, hi, u, false};
  }
  static constexpr NumberRule atLeast(int64_t lo, Unit u = Unit::Plain) {
    return {lo, INT64_MAX, u, false};
  }
  /// An id of the service: a positive number.
  static constexpr NumberRule id() { return atLeast(1); }
  /// A delay in ms from the sale or start, either way.
  static constexpr NumberRule delay();
  /// A step of a schedule, or a count of workers or draws: at least 1, and 0 stands for 1.
  static constexpr NumberRule countOrStep(int64_t hi = INT64_MAX, Unit u = Unit::Plain) {
    return {0, hi, u, true};
  }
  /// A point in time, in Unix seconds, up to the last day of the year 9999.
  static constexpr NumberRule time();
  /// A price in hundredths of the unit shown.
  static constexpr NumberRule price() { return atLeast(1, Unit::Hundredths); }
};

/// How far from its sale or start a delay may lie, either way (a day): a run that fires days
/// away from its sale is a typing slip, and the instant must be one the clock can wait for.
inline constexpr int64_t kMaxDelayMs = 86'400'000;
/// 9999-12-31 00:00:00 UTC: every zone still writes it with four digits of year.
inline constexpr int64_t kLastUnixSecond = 253'402'214'400;

constexpr NumberRule NumberRule::delay() {
  return between(-kMaxDelayMs, kMaxDelayMs, Unit::Milliseconds);
}
constexpr NumberRule NumberRule::time() {
  return between(0, kLastUnixSecond, Unit::UnixSeconds);
}

/// "YYYY-MM-DD HH:MM:SS" in the local time zone as Unix seconds; an Error for any other text
/// and for a date or a local time that does not exist.
runtime::Result<int64_t> parseLocalDateTime(std::string_view text);

/// What the field holds, as its messages say it: "1–1000", "at least 1 ms (0 means 1)",
/// "Unix seconds 0–… or a local YYYY-MM-DD HH:MM:SS".
std::string ruleText(const NumberRule& rule);

/// Reads the text of the field `label` by `rule`. Refusals name the field first, then what is
/// wrong and the rule: "\"Clients\": must be 1–1000, got 0", "\"Count\": empty; must be at least
/// 1 (0 means 1)". A typed 0 of a zero-is-one rule is taken as 1 and added to `fixUps`.
runtime::Result<int64_t> readNumber(std::string_view label, std::string_view text,
                                    const NumberRule& rule, std::vector<FixUp>* fixUps = nullptr);

/// A form field read as a number into a member of `T`, by its rule.
template <class T>
struct IntField {
  const char* label;
  int64_t T::*value;
  NumberRule rule = NumberRule::any();
};

/// Reads every field of `fields` from `data` into `into` with readNumber. The first refusal is
/// the Error; `into` may then be part-filled (read into a copy).
template <class T, std::size_t N>
runtime::Result<void> readIntFields(const FormData& data, const IntField<T> (&fields)[N], T& into,
                                    std::vector<FixUp>* fixUps = nullptr) {
  for (const auto& f : fields) {
    auto read = readNumber(f.label, formText(data, f.label), f.rule, fixUps);
    if (!read) return read.error();
    into.*f.value = *read;
  }
  return {};
}

/// The rule of a label of the binding table; null for a label the table does not bind.
const NumberRule* boundRule(std::string_view label);

/// Checks every bound field of `data` first and applies them only when all are valid, then the
/// two end fix-ups. On an Error the settings are untouched; its message names the field. Every
/// value stored other than as typed is added to `fixUps` when given, so that the form can say so.
runtime::Result<void> applyFormData(const FormData& data, config::Config& cfg,
                                    std::vector<FixUp>* fixUps = nullptr);

/// Every fix-up as "\"Count\" 0 became 1 (0 means 1)", joined by "; ".
std::string fixUpText(const std::vector<FixUp>& fixUps);

}  // namespace tui
