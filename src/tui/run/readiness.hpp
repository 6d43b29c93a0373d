#pragma once
/// Whether a run is ready to fire, one check a line (green, yellow or red, with what to do),
/// and its plan in words: how many requests at which instants, on how many connections, and the
/// most it can spend. Pure: the screens gather the facts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/run/run_status.hpp"

namespace tui::run {

enum class ReadyLevel { Green, Yellow, Red };

struct ReadyLine {
  std::string text;
  ReadyLevel level = ReadyLevel::Green;
  bool operator==(const ReadyLine&) const = default;
};

/// What the account status call last said.
enum class AccountAnswer { Unknown, LoggedIn, LoggedOut, Unreachable };

/// One schedule of requests: their delays (ms from the sale), what they are called and how many
/// connections carry them.
struct RequestPlan {
  std::vector<std::int64_t> delays;
  const char* noun = "order";  // "order", "sweep"; an "s" makes the plural
  std::int64_t connections = 1;
};

struct ReadinessFacts {
  AccountAnswer account = AccountAnswer::Unknown;
  std::string accountTrouble;                      // why the status call failed (Unreachable)
  std::vector<std::string> missingSigning;         // signing values the service profile lacks
  std::optional<std::chrono::nanoseconds> offset;  // none: not measured
  std::int64_t nowMs = 0;                          // service time, Unix ms
  std::int64_t saleMs = 0;
  RequestPlan orders;
  std::optional<RequestPlan> sweeps;  // a second schedule that spends nothing
  /// The form's names of the order schedule and of the count ("Coupon Use", "Count").
  std::string scheduleLabel = "Order";
  std::string countLabel = "Count";       // empty: the requests take no count
  std::int64_t count = 0;                 // draws or goods per order
  Spending spending = Spending::Coupons;  // coupons or B-coins
  std::int64_t perOrder = 0;              // coupons, or thousandths of a B-coin, per order
  std::optional<std::int64_t> have;       // usable coupons or the balance (thousandths)
  std::optional<std::string> address;     // the address chosen
  bool addressSettled = false;            // the choice is over, with an address or none
  std::int64_t addressFixedMs = 0;        // when the choice ends (0: not known)
};

/// One line per check, always the same checks for the same schedule, in this order: account,
/// signing values, clock offset, sale time, requests and count, the worst case against what the
/// account has (when anything can be spent), the address.
std::vector<ReadyLine> readinessLines(const ReadinessFacts& f);

/// The red lines' texts.
std::vector<std::string> redTexts(const std::vector<ReadyLine>& lines);

/// "2 orders at T+0 and T+50 ms on 1 connection, up to 2 coupons".
std::string planText(const ReadinessFacts& f);

/// Thousandths of a unit as "%.2f" (the third decimal dropped, toward zero).
std::string unitsText(std::int64_t thousandths);

}  // namespace tui::run
