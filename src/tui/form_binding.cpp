/*
 * Turns what a form holds into settings and says why a value was refused or changed. Number text
 * goes through readNumber, which reads a whole number or a local date and time, applies the
 * field's NumberRule and words the refusal. applyFormData finds a Binding for each label, converts
 * the values through convert, and writes to the settings after the last one has passed. Changes
 * made on the way are gathered as FixUp entries, which fixUpText turns into one line for the user.
 * The binding table is the shared state: built once, then only read.
 */
#include "tui/form_binding.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <variant>

#include "runtime/clock.hpp"
#include "tui/schedules.hpp"

namespace tui {
namespace {

// The text goes in unescaped. The form save code finds a refused field by cutting the label out
// from between the first two quotes of a message, so a label must not contain a quote itself.
std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// TooLarge and TooSmall mean that the text does not fit in 64 bits. A number that fits but breaks
// its field's rule is refused later, in readNumber.
enum class Problem { None, Empty, NotWhole, TooLarge, TooSmall };

// The one reading of a decimal signed 64-bit integer; every number field goes through it.
Problem readInteger(std::string_view text, int64_t& value) {
  if (text.empty()) return Problem::Empty;
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  // Covers a lone sign as well: "-" leaves no digits and is refused as not whole, not as empty.
  // Spaces and a second sign fail the digit test.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Problem::NotWhole;
  // from_chars accepts a minus but no plus, so the text is rebuilt with at most a minus: "+5" is
  // parsed as "5".
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  auto [ptr, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // With digits already proven, overflow is the one error left, and the sign tells which end was
  // passed. The value is not set in that case, so callers must look at the result first.
  if (ec == std::errc::result_out_of_range) return negative ? Problem::TooSmall : Problem::TooLarge;
  return Problem::None;
}

std::string problemText(Problem p, std::string_view text) {
  switch (p) {
    case Problem::Empty:
      return "empty";
    case Problem::NotWhole:
      return "not a whole number: " + quoted(text);
    case Problem::TooLarge:
      return "too large: " + quoted(text);
    case Problem::TooSmall:
      return "too small: " + quoted(text);
    case Problem::None:
      break;
  }
  return {};
}

// A price in hundredths as the amount in units: 17900 → "179.00", -5 → "-0.05".
std::string units(int64_t hundredths) {
  const bool negative = hundredths < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined, as its magnitude does not fit in
  // int64_t. The sign is added separately because the whole part may be 0: -5 gives magnitude 5,
  // whole part 0 and cents "05".
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
  char cents[4];
  std::snprintf(cents, sizeof cents, "%02u", static_cast<unsigned>(magnitude % 100));
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

// What a value means, beside it in a message: a time as its local date, a price in units.
std::string meaning(int64_t value, Unit unit) {
  if (unit == Unit::Hundredths) return " (" + units(value) + ")";
  // A time before 1970 or past kLastUnixSecond gets no date; the message then shows the bare
  // number.
  if (unit == Unit::UnixSeconds && value >= 0 && value <= kLastUnixSecond)
    return " (" + runtime::localDateTime(value) + ")";
  return {};
}

}  // namespace

runtime::Result<int64_t> parseDataValueInt64(std::string_view text) {
  int64_t value = 0;
  const Problem p = readInteger(text, value);
  if (p != Problem::None) return runtime::Error{"parse", problemText(p, text)};
  return value;
}

runtime::Result<int64_t> parseLocalDateTime(std::string_view text) {
  const runtime::Error refused{"parse", "not a local date and time: " + quoted(text)};
  // Digits where the pattern has 'd', the pattern's own character everywhere else.
  constexpr std::string_view pattern = "dddd-dd-dd dd:dd:dd";
  // The equal length keeps each index of the loop, and the fixed offsets used below, inside the
  // text.
  if (text.size() != pattern.size()) return refused;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return refused;
  }
  const auto part = [text](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so "2024-03-05" is stored as year 124, month 2,
  // day 5.
  tm.tm_year = part(0, 4) - 1900;
  tm.tm_mon = part(5, 2) - 1;
  tm.tm_mday = part(8, 2);
  tm.tm_hour = part(11, 2);
  tm.tm_min = part(14, 2);
  tm.tm_sec = part(17, 2);
  tm.tm_isdst = -1;  // the zone's own rule for that day
  // mktime rewrites its argument in place, so the typed fields are kept here for the comparison
  // after the call.
  std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  // mktime moves what does not exist (31 February, an hour skipped in spring) to another
  // time: only a time that comes back as typed is one.
  if (t == static_cast<std::time_t>(-1)) return refused;  // also one second before 1970 UTC
  // For "2023-02-31 10:00:00" mktime gives 3 March, so the month and day differ from those typed
  // and the text is refused. A seconds value of 60 rolls into the next minute and is refused the
  // same way.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return runtime::Error{"parse", "no such local time: " + quoted(text)};
  return static_cast<int64_t>(t);
}

std::string ruleText(const NumberRule& rule) {
  if (rule.unit == Unit::UnixSeconds)
    return "Unix seconds " + std::to_string(rule.min) + "–" + std::to_string(rule.max) +
           " or a local YYYY-MM-DD HH:MM:SS";
  // A zero that stands for 1 is no value of its own: the range starts at 1.
  const int64_t lo = rule.zeroIsOne && rule.min == 0 ? 1 : rule.min;
  std::string range;
  // The open ends are tested first so that the 64-bit limits are not printed as if they were
  // bounds. A rule from 0 to 1000 with zeroIsOne reads "1–1000 (0 means 1)".
  if (lo == INT64_MIN && rule.max == INT64_MAX)
    range = "a whole number";
  else if (lo == INT64_MIN)
    range = "at most " + std::to_string(rule.max);
  else if (rule.max == INT64_MAX)
    range = "at least " + std::to_string(lo);
  else
    range = std::to_string(lo) + "–" + std::to_string(rule.max);
  if (rule.unit == Unit::Milliseconds) range += " ms";
  if (rule.unit == Unit::Hundredths) range += ", in hundredths (17900 is 179.00)";
  if (rule.zeroIsOne) range += " (0 means 1)";
  return range;
}

runtime::Result<int64_t> readNumber(std::string_view label, std::string_view text,
                                    const NumberRule& rule, std::vector<FixUp>* fixUps) {
  // The quoted label must stay first in each refusal: the form save code reads it from there to
  // put the focus on the field.
  const std::string field = quoted(label) + ": ";
  const std::string must = "must be " + ruleText(rule);
  int64_t value = 0;
  // A time with a date's marks is read as one; a bare number is Unix seconds.
  const bool dated =
      rule.unit == Unit::UnixSeconds && (text.find_first_of(" :") != std::string_view::npos ||
                                         text.find('-', 1) != std::string_view::npos);
  // The search for '-' starts at index 1, so the sign of "-5" is no date mark: it is read as a
  // number and left to the range check. "2024-01-01" counts as a date and is refused for lacking
  // its time.
  if (dated) {
    auto local = parseLocalDateTime(text);
    if (!local) return runtime::Error{"form", field + local.error().message + "; " + must};
    value = *local;
  } else if (const Problem p = readInteger(text, value); p != Problem::None) {
    return runtime::Error{"form", field + problemText(p, text) + "; " + must};
  }
  // This has to come before the range check, since countOrStep rules have a minimum of 0 and would
  // let the 0 through unchanged. Without a fixUps list the value still becomes 1, but nothing
  // records it.
  if (rule.zeroIsOne && value == 0) {
    if (fixUps) fixUps->push_back({std::string(label), 0, 1});
    value = 1;
  }
  // The last test holds a zero-is-one field to 1 or more even if its rule has a negative minimum.
  if (value < rule.min || value > rule.max || (rule.zeroIsOne && value < 1))
    return runtime::Error{
        "form", field + must + ", got " + std::to_string(value) + meaning(value, rule.unit)};
  return value;
}

namespace {

enum class Kind { Number, Text, Boolean, Index };

// Ties a form label to one setting. Each entry sets exactly one of the three accessors, and
// applyFormData picks its write by which one is set, so it must fit the kind: integer for Number
// and Index, boolean for Boolean, text for Text. The rule is used for Number alone. Accessors take
// the Config as an argument, so the table works on whichever copy is being filled.
struct Binding {
  const char* label;
  Kind kind;
  NumberRule rule;
  std::function<int64_t&(config::Config&)> integer;
  std::function<bool&(config::Config&)> boolean;
  std::function<std::string&(config::Config&)> text;
};

// The field is pasted after "c.Purchase.", so nested members such as CouponUse.Start work. The
// accessor returns a reference, so the member must be an int64_t; another integer type would not
// compile.
#define SALVO_NUM(label, rule, field)                                                              \
  Binding {                                                                                        \
    label, Kind::Number, rule, [](config::Config& c) -> int64_t& { return c.Purchase.field; }, {}, \
    {}                                                                                             \
  }
#define SALVO_BOOL(label, field)                                                                  \
  Binding {                                                                                       \
    label, Kind::Boolean, {}, {}, [](config::Config& c) -> bool& { return c.Purchase.field; }, {} \
  }

// One table for every option form, so a label means the same setting, and the same rule, on
// every screen: delays within a day either way, and every step, count and workers per delay at
// least 1 with a typed 0 taken as 1.
const std::vector<Binding>& bindings() {
  const NumberRule delay = NumberRule::delay();
  const NumberRule step = NumberRule::countOrStep(kMaxDelayMs, Unit::Milliseconds);
  const NumberRule workers = NumberRule::countOrStep(kMaxWorkers);
  const NumberRule count = NumberRule::countOrStep();
  // Built on the first call and kept for the life of the program, which lets findBinding and
  // boundRule hand out pointers into it. Two labels may share a setting, as the two Card Activity
  // counts do: if a form held both, the values would be written in label order and the Draw one
  // would stand.
  static const std::vector<Binding> table = {
      SALVO_NUM("Count", count, Count),
      SALVO_NUM("Coupon Use Start", delay, CouponUse.Start),
      SALVO_NUM("Coupon Use End", delay, CouponUse.End),
      SALVO_NUM("Coupon Use Interval", step, CouponUse.Interval),
      SALVO_NUM("Coupon Use Period Thread", workers, CouponUse.PeriodThread),
      SALVO_NUM("Create Order Start", delay, CreateOrder.Start),
      SALVO_NUM("Create Order End", delay, CreateOrder.End),
      SALVO_NUM("Create Order Interval", step, CreateOrder.Interval),
      SALVO_NUM("Create Order Period Thread", workers, CreateOrder.PeriodThread),
      SALVO_NUM("Draw Delay", NumberRule::between(0, kMaxDelayMs, Unit::Milliseconds),
                CreateOrder.DrawDelay),
      SALVO_BOOL("Consume Slow Create Order", CreateOrder.ConsumeSlowCreateOrder),
      Binding{"Fixed Draw Delay",
              Kind::Text,
              {},
              {},
              {},
              [](config::Config& c) -> std::string& { return c.Purchase.Draw.FixedDelay; }},
      SALVO_NUM("Stream Draw Start", delay, Draw.StreamStart),
      SALVO_NUM("Stream Draw End", delay, Draw.StreamEnd),
      SALVO_NUM("Stream Draw Interval", step, Draw.StreamInterval),
      SALVO_NUM("Stream Draw Period Thread", workers, Draw.StreamPeriodThread),
      SALVO_BOOL("Lock Normal Draw", Draw.LockNormal),
      SALVO_BOOL("Detect Act Basic", Detect.ActBasic),
      SALVO_BOOL("Detect Coupon Used", Detect.CouponUsed),
      SALVO_BOOL("Detect Coupon Usable", Detect.CouponUsable),
      Binding{"Collection Mode",
              Kind::Index,
              {},
              [](config::Config& c) -> int64_t& { return c.Purchase.Collect.Mode; },
              {},
              {}},
      SALVO_NUM("Card Activity Buy Num", count, CardActivity.Count),
      SALVO_NUM("Card Activity Draw Num", count, CardActivity.Count),
      SALVO_NUM("Card Activity Order Start", delay, CardActivity.OrderStart),
      SALVO_NUM("Card Activity Order End", delay, CardActivity.OrderEnd),
      SALVO_NUM("Card Activity Order Interval", step, CardActivity.OrderInterval),
      SALVO_NUM("Card Activity Order Period Thread", workers, CardActivity.OrderPeriodThread),
      SALVO_NUM("Monopoly Buy Num", count, Monopoly.Count),
      SALVO_NUM("Monopoly Order Start", delay, Monopoly.OrderStart),
      SALVO_NUM("Monopoly Order End", delay, Monopoly.OrderEnd),
      SALVO_NUM("Monopoly Order Interval", step, Monopoly.OrderInterval),
      SALVO_NUM("Monopoly Order Period Thread", workers, Monopoly.OrderPeriodThread),
      SALVO_NUM("Monopoly Sweep Start", delay, Monopoly.SweepStart),
      SALVO_NUM("Monopoly Sweep End", delay, Monopoly.SweepEnd),
      SALVO_NUM("Monopoly Sweep Interval", step, Monopoly.SweepInterval),
      SALVO_NUM("Monopoly Sweep Period Thread", workers, Monopoly.SweepPeriodThread),
  };
  return table;
}

#undef SALVO_NUM
#undef SALVO_BOOL

// Labels are compared exactly, including case and spaces; a renamed form label therefore stops
// being bound, and applyFormData passes over it without an error.
const Binding* findBinding(std::string_view label) {
  for (const auto& b : bindings())
    if (label == b.label) return &b;
  return nullptr;
}

runtime::Error formError(const std::string& label, const std::string& problem) {
  return runtime::Error{"form", quoted(label) + ": " + problem};
}

// A bound field's value after its rule, or the reason it is refused.
using Converted = std::variant<int64_t, bool, std::string>;

// Checks that the form value has the type its binding expects and returns it in the alternative
// that applyFormData will take out. A mismatch is an Error, not an exception, because get_if gives
// null for another type.
runtime::Result<Converted> convert(const Binding& b, const FormValue& value,
                                   std::vector<FixUp>* fixUps) {
  const std::string label = b.label;
  switch (b.kind) {
    case Kind::Boolean:
      if (const bool* v = std::get_if<bool>(&value)) return Converted{*v};
      return formError(label, "expected a check box");
    case Kind::Index:
      // Widened to int64_t because the integer accessor serves drop-downs and number fields alike.
      if (const int* v = std::get_if<int>(&value)) return Converted{int64_t{*v}};
      return formError(label, "expected a drop-down");
    case Kind::Text:
      if (const std::string* v = std::get_if<std::string>(&value)) {
        // Stored as typed, but a piece that is no delay would only fail at sale time.
        if (auto draws = parseFixedDraws(*v); !draws) return draws.error();
        return Converted{*v};
      }
      return formError(label, "expected a text");
    case Kind::Number:
      break;
  }
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) return formError(label, "expected a text");
  auto read = readNumber(label, *text, b.rule, fixUps);
  if (!read) return read.error();
  return Converted{*read};
}

}  // namespace

// Also null for a label that is bound to a check box, a text or a drop-down, so null does not
// prove that the label is missing from the table.
const NumberRule* boundRule(std::string_view label) {
  const Binding* b = findBinding(label);
  return b && b->kind == Kind::Number ? &b->rule : nullptr;
}

runtime::Result<void> applyFormData(const FormData& data, config::Config& cfg,
                                    std::vector<FixUp>* fixUps) {
  std::vector<std::pair<const Binding*, Converted>> ready;
  // Kept apart from the caller's list until the end, so a refused form adds nothing to it.
  std::vector<FixUp> fixed;
  for (const auto& [label, value] : data) {
    const Binding* b = findBinding(label);
    if (b == nullptr) continue;  // screens read their own unbound fields
    auto converted = convert(*b, value, &fixed);
    if (!converted) return converted.error();
    ready.emplace_back(b, std::move(*converted));
  }
  for (auto& [b, v] : ready) {
    // std::get throws on the wrong alternative; it fits here because convert chose the alternative
    // by the binding's kind.
    if (b->integer) b->integer(cfg) = std::get<int64_t>(v);
    if (b->boolean) b->boolean(cfg) = std::get<bool>(v);
    if (b->text) b->text(cfg) = std::get<std::string>(v);
  }
  // end − start < 1, written so that neither side can overflow at the ends of the range (the
  // settings file may hold what no form takes).
  const auto fixEnd = [&fixed](const char* label, int64_t start, int64_t& end) {
    if (end > start) return;
    const int64_t from = end;
    // With start and end both 500, the end becomes 501. At INT64_MAX there is no room above the
    // start, so the end is set equal to it, and an end already there is not reported as changed.
    end = start == INT64_MAX ? start : start + 1;
    if (end != from) fixed.push_back({label, from, end});
  };
  auto& p = cfg.Purchase;
  // Runs on the settings, not on the form, so an end that the form does not show can change too;
  // showChanges logs those instead of showing them. The other start and end pairs are not adjusted
  // here.
  fixEnd("Coupon Use End", p.CouponUse.Start, p.CouponUse.End);
  fixEnd("Create Order End", p.CreateOrder.Start, p.CreateOrder.End);
  if (fixUps) fixUps->insert(fixUps->end(), fixed.begin(), fixed.end());
  return {};
}

std::string fixUpText(const std::vector<FixUp>& fixUps) {
  std::string text;
  for (const FixUp& f : fixUps) {
    // A FixUp carries no reason, so the label decides the wording. A zero-is-one field whose label
    // ended in " End" would be explained wrongly.
    const bool end = f.label.ends_with(" End");
    text += (text.empty() ? "\"" : "; \"") + f.label + "\" " + std::to_string(f.from) + " became " +
            std::to_string(f.to) + (end ? " (an end must lie above its start)" : " (0 means 1)");
  }
  return text;
}

std::string formText(const FormData& data, std::string_view label) {
  const auto it = data.find(std::string(label));
  // A missing field looks the same as an empty one to the caller; readIntFields then gets the
  // refusal "empty" from readNumber.
  if (it == data.end() || !std::holds_alternative<std::string>(it->second)) return {};
  return std::get<std::string>(it->second);
}

}  // namespace tui
