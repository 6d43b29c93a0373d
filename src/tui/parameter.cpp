#include "tui/parameter.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>

namespace tui {
namespace {

runtime::Error formError(const std::string& label, const std::string& problem) {
  return runtime::Error{"form", "\"" + label + "\": " + problem};
}

enum class Rule { Integer, IntegerZeroIsOne, Interval, IntervalZeroIsOne, Text, Boolean, Index };

struct Binding {
  const char* label;
  Rule rule;
  std::function<int64_t&(config::Config&)> integer;
  std::function<bool&(config::Config&)> boolean;
  std::function<std::string&(config::Config&)> text;
};

#define SALVO_INT(label, rule, field)                                                   \
  Binding {                                                                             \
    label, rule, [](config::Config& c) -> int64_t& { return c.Purchase.field; }, {}, {} \
  }
#define SALVO_BOOL(label, field)                                                              \
  Binding {                                                                                   \
    label, Rule::Boolean, {}, [](config::Config& c) -> bool& { return c.Purchase.field; }, {} \
  }

// One table for every option form, so a label means the same setting on every screen.
const std::vector<Binding>& bindings() {
  static const std::vector<Binding> table = {
      SALVO_INT("Count", Rule::IntegerZeroIsOne, Count),
      SALVO_INT("Coupon Use Start", Rule::Integer, CouponUse.Start),
      SALVO_INT("Coupon Use End", Rule::Integer, CouponUse.End),
      SALVO_INT("Coupon Use Interval", Rule::IntervalZeroIsOne, CouponUse.Interval),
      SALVO_INT("Coupon Use Period Thread", Rule::IntegerZeroIsOne, CouponUse.PeriodThread),
      SALVO_INT("Create Order Start", Rule::Integer, CreateOrder.Start),
      SALVO_INT("Create Order End", Rule::Integer, CreateOrder.End),
      SALVO_INT("Create Order Interval", Rule::IntervalZeroIsOne, CreateOrder.Interval),
      SALVO_INT("Create Order Period Thread", Rule::IntegerZeroIsOne, CreateOrder.PeriodThread),
      SALVO_INT("Draw Delay", Rule::Integer, CreateOrder.DrawDelay),
      SALVO_BOOL("Consume Slow Create Order", CreateOrder.ConsumeSlowCreateOrder),
      Binding{"Fixed Draw Delay",
              Rule::Text,
              {},
              {},
              [](config::Config& c) -> std::string& { return c.Purchase.Draw.FixedDelay; }},
      SALVO_INT("Stream Draw Start", Rule::Integer, Draw.StreamStart),
      SALVO_INT("Stream Draw End", Rule::Integer, Draw.StreamEnd),
      SALVO_INT("Stream Draw Interval", Rule::IntervalZeroIsOne, Draw.StreamInterval),
      SALVO_INT("Stream Draw Period Thread", Rule::IntegerZeroIsOne, Draw.StreamPeriodThread),
      SALVO_BOOL("Lock Normal Draw", Draw.LockNormal),
      SALVO_BOOL("Detect Act Basic", Detect.ActBasic),
      SALVO_BOOL("Detect Coupon Used", Detect.CouponUsed),
      SALVO_BOOL("Detect Coupon Usable", Detect.CouponUsable),
      SALVO_INT("Collection Mode", Rule::Index, Collect.Mode),
      SALVO_INT("Card Activity Buy Num", Rule::Integer, CardActivity.Count),
      SALVO_INT("Card Activity Draw Num", Rule::Integer, CardActivity.Count),
      SALVO_INT("Card Activity Order Start", Rule::Integer, CardActivity.OrderStart),
      SALVO_INT("Card Activity Order End", Rule::Integer, CardActivity.OrderEnd),
      SALVO_INT("Card Activity Order Interval", Rule::Interval, CardActivity.OrderInterval),
      SALVO_INT("Card Activity Order Period Thread", Rule::Integer, CardActivity.OrderPeriodThread),
      SALVO_INT("Monopoly Buy Num", Rule::Integer, Monopoly.Count),
      SALVO_INT("Monopoly Order Start", Rule::Integer, Monopoly.OrderStart),
      SALVO_INT("Monopoly Order End", Rule::Integer, Monopoly.OrderEnd),
      SALVO_INT("Monopoly Order Interval", Rule::Interval, Monopoly.OrderInterval),
      SALVO_INT("Monopoly Order Period Thread", Rule::Integer, Monopoly.OrderPeriodThread),
      SALVO_INT("Monopoly Sweep Start", Rule::Integer, Monopoly.SweepStart),
      SALVO_INT("Monopoly Sweep End", Rule::Integer, Monopoly.SweepEnd),
      SALVO_INT("Monopoly Sweep Interval", Rule::Interval, Monopoly.SweepInterval),
      SALVO_INT("Monopoly Sweep Period Thread", Rule::Integer, Monopoly.SweepPeriodThread),
  };
  return table;
}

#undef SALVO_INT
#undef SALVO_BOOL

const Binding* findBinding(const std::string& label) {
  for (const auto& b : bindings())
    if (label == b.label) return &b;
  return nullptr;
}

// A bound field's value after its rule, or the reason it is refused.
using Converted = std::variant<int64_t, bool, std::string>;

runtime::Result<Converted> convert(const Binding& b, const FormValue& value,
                                   std::vector<FixUp>* fixUps) {
  const std::string label = b.label;
  switch (b.rule) {
    case Rule::Boolean:
      if (const bool* v = std::get_if<bool>(&value)) return Converted{*v};
      return formError(label, "expected a check box");
    case Rule::Index:
      if (const int* v = std::get_if<int>(&value)) return Converted{int64_t{*v}};
      return formError(label, "expected a drop-down");
    case Rule::Text:
      if (const std::string* v = std::get_if<std::string>(&value)) {
        // Stored as typed, but a piece that is no integer would only fail at sale time.
        if (auto draws = parseFixedDraws(*v); !draws) return draws.error();
        return Converted{*v};
      }
      return formError(label, "expected a text");
    default:
      break;
  }
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) return formError(label, "expected a text");
  auto parsed = parseDataValueInt64(*text);
  if (!parsed) return formError(label, parsed.error().message);
  int64_t v = *parsed;
  const bool zeroIsOne = b.rule == Rule::IntegerZeroIsOne || b.rule == Rule::IntervalZeroIsOne;
  if (zeroIsOne && v == 0) {
    v = 1;
    if (fixUps) fixUps->push_back({label, 0, 1});
  }
  // A schedule step below 1 would never reach its end.
  if ((b.rule == Rule::Interval || b.rule == Rule::IntervalZeroIsOne) && v < 1)
    return formError(label, "the interval must be at least 1 (got " + *text + ")");
  return Converted{v};
}

}  // namespace

runtime::Result<int64_t> parseDataValueInt64(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return runtime::Error{"parse", "invalid syntax: " + quoted};
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [ptr, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return runtime::Error{"parse", "value out of range: " + quoted};
  return value;
}

runtime::Result<void> applyFormData(const FormData& data, config::Config& cfg,
                                    std::vector<FixUp>* fixUps) {
  std::vector<std::pair<const Binding*, Converted>> ready;
  std::vector<FixUp> fixed;
  for (const auto& [label, value] : data) {
    const Binding* b = findBinding(label);
    if (b == nullptr) continue;  // screens read their own unbound fields
    auto converted = convert(*b, value, &fixed);
    if (!converted) return converted.error();
    ready.emplace_back(b, std::move(*converted));
  }
  for (auto& [b, v] : ready) {
    if (b->integer) b->integer(cfg) = std::get<int64_t>(v);
    if (b->boolean) b->boolean(cfg) = std::get<bool>(v);
    if (b->text) b->text(cfg) = std::get<std::string>(v);
  }
  // end − start < 1, written so that neither side can overflow at the ends of the range.
  const auto fixEnd = [&fixed](const char* label, int64_t start, int64_t& end) {
    if (end > start) return;
    const int64_t from = end;
    end = start == INT64_MAX ? start : start + 1;
    if (end != from) fixed.push_back({label, from, end});
  };
  auto& p = cfg.Purchase;
  fixEnd("Coupon Use End", p.CouponUse.Start, p.CouponUse.End);
  fixEnd("Create Order End", p.CreateOrder.Start, p.CreateOrder.End);
  if (fixUps) fixUps->insert(fixUps->end(), fixed.begin(), fixed.end());
  return {};
}

std::string fixUpText(const std::vector<FixUp>& fixUps) {
  std::string text;
  for (const FixUp& f : fixUps) {
    const bool end = f.label.ends_with(" End");
    text += (text.empty() ? "\"" : "; \"") + f.label + "\" " + std::to_string(f.from) + " became " +
            std::to_string(f.to) + (end ? " (an end must lie above its start)" : " (0 means 1)");
  }
  return text;
}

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
  return (span - 1) / static_cast<uint64_t>(interval) + 1;
}

}  // namespace

runtime::Result<int64_t> checkedScheduleSize(int64_t start, int64_t end, int64_t interval,
                                             int64_t threads, std::string_view shown) {
  const std::string summary =
      shown.empty() ? scheduleSummary(start, end, interval, threads) : std::string(shown);
  if (interval < 1 && start < end)
    return runtime::Error{"schedule", "the interval must be at least 1: " + summary};
  if (threads < 1) return int64_t{0};
  const uint64_t steps = scheduleSteps(start, end, interval);
  uint64_t workers = 0;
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
  if (!size || *size == 0) return s;
  s.delays.reserve(static_cast<std::size_t>(*size));
  const uint64_t steps = scheduleSteps(start, end, interval);
  for (uint64_t k = 0; k < steps; ++k) {
    // start + k·interval < end: no step overflows.
    const int64_t d =
        static_cast<int64_t>(static_cast<uint64_t>(start) + k * static_cast<uint64_t>(interval));
    for (int64_t i = 0; i < threads; ++i) s.delays.push_back(d);
  }
  return s;
}

namespace {
// Characters of the longest decimal signed 64-bit integer, sign included.
constexpr std::size_t kLongestNumber = 20;
}  // namespace

runtime::Result<FixedDraws> parseFixedDraws(const std::string& text) {
  FixedDraws out;
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    out.summary = "Nil";
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const auto blank = text.find(' ', pos);
    const std::string piece = text.substr(pos, blank == std::string::npos ? blank : blank - pos);
    auto value = parseDataValueInt64(piece);
    if (!value) {
      // The piece is quoted whole up to a length no number has; beyond it, its start and length.
      std::string problem = value.error().message;
      if (piece.size() > kLongestNumber)
        problem = "not a number: \"" + piece.substr(0, kLongestNumber) + "…\" (" +
                  std::to_string(piece.size()) + " characters)";
      return runtime::Error{"form", "\"Fixed Draw Delay\": delay " +
                                        std::to_string(out.delays.size() + 1) + ": " + problem};
    }
    if (static_cast<int64_t>(out.delays.size()) == kMaxWorkers)
      return runtime::Error{
          "form", "\"Fixed Draw Delay\": more than " + std::to_string(kMaxWorkers) + " delays"};
    out.delays.push_back(*value);
    out.summary += std::to_string(*value) + " ";
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  return out;
}

int64_t calculateBp(bool isVip, int64_t price, int64_t discountPrice, int64_t count) {
  if (isVip && discountPrice != 0) return discountPrice + (count - 1) * price;
  return count * price;
}

std::string formText(const FormData& data, std::string_view label) {
  const auto it = data.find(std::string(label));
  if (it == data.end() || !std::holds_alternative<std::string>(it->second)) return {};
  return std::get<std::string>(it->second);
}

}  // namespace tui
