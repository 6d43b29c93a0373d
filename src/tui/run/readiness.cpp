/*
 * Turns a ReadinessFacts snapshot into coloured check lines and a one-line plan of the requests.
 * Each line has its own small builder that reads only the facts, so the same facts give the same
 * texts, and the current time comes in with them. readinessLines puts the lines in a fixed order,
 * and redTexts filters its result. planText shares the spends test with it, so a worst case shows
 * in both or in neither.
 */
#include "tui/run/readiness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/duration_text.hpp"

namespace tui::run {

namespace {

constexpr const char* kMinus = "\u2212";

std::string plural(std::int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// "T+50", "T−200".
std::string instant(std::int64_t delayMs) {
  // The sign is written by hand to get the typographic minus: -200 gives "T−200", and 0 counts as
  // "T+0".
  return delayMs < 0 ? std::string("T") + kMinus + std::to_string(-delayMs)
                     : "T+" + std::to_string(delayMs);
}

// "18:00:00" of a sale in Unix ms, local time.
std::string clockTime(std::int64_t ms) {
  return runtime::localTimeOfDay(ms / 1000);
}

// How long ago, in the coarsest unit that still says something: "42 s", "6 min", "3 h".
std::string agoText(std::int64_t ms) {
  // Each division drops the remainder. Minutes run up to two hours, so 7199 s reads "119 min" and
  // 7200 s reads "2 h".
  const std::int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  return std::to_string(s / 3600) + " h";
}

ReadyLine accountLine(const ReadinessFacts& f) {
  switch (f.account) {
    case AccountAnswer::LoggedIn:
      return {"Logged in", ReadyLevel::Green};
    case AccountAnswer::LoggedOut:
      return {"Not logged in: log in first (home, 1)", ReadyLevel::Red};
    case AccountAnswer::Unreachable:
      return {"Account status unknown (" + f.accountTrouble + "): check the network",
              ReadyLevel::Yellow};
    // Leaves the switch for the yellow line below, which also serves as the return for a value
    // outside the enum.
    case AccountAnswer::Unknown:
      break;
  }
  return {"Account status not in yet", ReadyLevel::Yellow};
}

ReadyLine signingLine(const ReadinessFacts& f) {
  if (f.missingSigning.empty()) return {"Signing values present", ReadyLevel::Green};
  std::string names;
  for (const auto& m : f.missingSigning) names += (names.empty() ? "" : ", ") + m;
  return {"service.yaml lacks " + names + ": add them, restart salvo", ReadyLevel::Red};
}

ReadyLine offsetLine(const ReadinessFacts& f) {
  // Tests that an offset exists, not its value: a measured offset of zero still gives the green
  // line.
  if (!f.offset)
    return {"Clock offset not measured: firing on the local clock", ReadyLevel::Yellow};
  const std::string sign = f.offset->count() > 0 ? "+" : "";
  return {"Clock offset " + sign + runtime::durationText(*f.offset) + " measured",
          ReadyLevel::Green};
}

ReadyLine saleLine(const ReadinessFacts& f) {
  // Zero counts as opened, so at the exact sale time the line is already red with "0 s ago".
  const std::int64_t left = f.saleMs - f.nowMs;
  if (left <= 0)
    return {"Sale opened " + agoText(-left) + " ago: orders go out at once", ReadyLevel::Red};
  // The countdown is the status line's; this line stays as it is until the sale.
  return {"Sale at " + clockTime(f.saleMs) + ", ahead", ReadyLevel::Green};
}

ReadyLine requestsLine(const ReadinessFacts& f) {
  const auto n = static_cast<std::int64_t>(f.orders.delays.size());
  if (n == 0)
    return {"0 " + std::string(f.orders.noun) + " requests: set " + f.scheduleLabel +
                " End above Start",
            ReadyLevel::Red};
  // An empty label means the run has no count to show, so the count is not checked on this line.
  if (f.countLabel.empty()) return {plural(n, f.orders.noun), ReadyLevel::Green};
  if (f.count < 1)
    return {f.countLabel + " is " + std::to_string(f.count) + ": set it to 1 or more",
            ReadyLevel::Red};
  return {plural(n, f.orders.noun) + ", " + f.countLabel + " " + std::to_string(f.count),
          ReadyLevel::Green};
}

// Whether a worst case exists: something goes out and each request spends something.
bool spends(const ReadinessFacts& f) {
  // The perOrder test also guards worstCaseLine, which divides by perOrder; call that one only
  // when this holds.
  return !f.orders.delays.empty() && f.count >= 1 && f.perOrder > 0 &&
         f.spending != Spending::Nothing;
}

ReadyLine worstCaseLine(const ReadinessFacts& f) {
  const auto n = static_cast<std::int64_t>(f.orders.delays.size());
  const bool coupons = f.spending == Spending::Coupons;
  // Coupons are whole numbers, while the other amounts are thousandths that go through unitsText.
  const std::string each = coupons ? std::to_string(f.perOrder) : unitsText(f.perOrder);
  std::string text = "Up to " + std::to_string(n) + " \u00d7 " + each + (coupons ? " coupons" : "");
  if (!f.have) {
    text += coupons ? "; the usable coupons are not in yet" : "; the balance is not in yet";
    return {text, ReadyLevel::Yellow};
  }
  text += coupons ? " against " + std::to_string(*f.have) + " usable"
                  : " against a balance of " + unitsText(*f.have);
  // With 3 requests at 5000 each, 15000 is needed. Having 12000 pays for 12000 / 5000 = 2 of them,
  // a yellow line; having 4000 pays for none, a red one.
  if (*f.have >= n * f.perOrder) return {text, ReadyLevel::Green};
  const std::int64_t paid = *f.have / f.perOrder;
  if (paid > 0)
    return {text + ": only " + std::to_string(paid) + " can go through", ReadyLevel::Yellow};
  return {text + (coupons ? ": none can go through" : ": recharge (home, 2)"), ReadyLevel::Red};
}

ReadyLine addressLine(const ReadinessFacts& f) {
  // Settled without an address is only yellow, since requests can still go out by host name.
  if (f.addressSettled) {
    if (f.address) return {"Address " + *f.address + " chosen", ReadyLevel::Green};
    return {"No address answered the probes: requests go by name", ReadyLevel::Yellow};
  }
  if (f.addressFixedMs > 0)
    return {"Address chosen by " + clockTime(f.addressFixedMs), ReadyLevel::Yellow};
  return {"Address not chosen yet", ReadyLevel::Yellow};
}

// "at T+0 and T+50 ms", "from T−200 to T+100 ms every 100 ms"; `sorted` holds each delay once.
std::string instantsText(const std::vector<std::int64_t>& sorted) {
  const std::size_t k = sorted.size();
  // Up to three instants are listed, so 0, 50, 100 gives "at T+0, T+50 and T+100 ms". Past this
  // return there are at least four, which the indexing below relies on.
  if (k <= 3) {
    std::string text = "at ";
    for (std::size_t i = 0; i < k; ++i) {
      if (i > 0) text += i + 1 == k ? " and " : ", ";
      text += instant(sorted[i]);
    }
    return text + " ms";
  }
  const std::int64_t step = sorted[1] - sorted[0];
  bool even = true;
  // One differing gap drops the "every" part: 0, 100, 200, 300 keeps "every 100 ms", while 0, 100,
  // 200, 350 shows only the two ends.
  for (std::size_t i = 2; i < k; ++i) even = even && sorted[i] - sorted[i - 1] == step;
  std::string text = "from " + instant(sorted.front()) + " to " + instant(sorted.back()) + " ms";
  if (even) text += " every " + std::to_string(step) + " ms";
  return text;
}

std::string scheduleText(const RequestPlan& plan) {
  std::vector<std::int64_t> delays = plan.delays;
  std::sort(delays.begin(), delays.end());
  // Sorting comes first because unique removes only neighbouring repeats, and instantsText expects
  // ascending order.
  std::vector<std::int64_t> distinct = delays;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto n = static_cast<std::int64_t>(delays.size());
  // Needs at least one delay, or this divides by zero; planText tests for that before both of its
  // calls.
  std::string text = plural(n, plan.noun);
  // The same number at every instant reads as one figure.
  const auto perInstant = static_cast<std::int64_t>(delays.size() / distinct.size());
  // The average alone proves nothing, so each instant is counted. 0, 0, 50, 50 gives "2 at a
  // time"; 0, 0, 0, 50 also averages 2 but holds 3 and 1, so the phrase is left out.
  bool same = perInstant > 1;
  for (std::int64_t d : distinct)
    same = same && std::count(delays.begin(), delays.end(), d) == perInstant;
  if (same) text += ", " + std::to_string(perInstant) + " at a time,";
  text += " " + instantsText(distinct);
  text += " on " + plural(std::max<std::int64_t>(plan.connections, 1), "connection");
  return text;
}

}  // namespace

std::string unitsText(std::int64_t thousandths) {
  const std::int64_t whole = thousandths / 1000;
  // Cut, not rounded: 1239 gives "1.23". The sign is taken off here because the whole part carries
  // it, except when that part is 0: -500 needs the explicit "-" to read "-0.50".
  const std::int64_t cents = std::llabs(thousandths % 1000) / 10;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", thousandths < 0 && whole == 0 ? "-" : "",
                static_cast<long long>(whole), static_cast<long long>(cents));
  return buf;
}

std::vector<ReadyLine> readinessLines(const ReadinessFacts& f) {
  std::vector<ReadyLine> lines{accountLine(f), signingLine(f), offsetLine(f), saleLine(f),
                               requestsLine(f)};
  // Left out when nothing would be spent, so the number of lines varies and the address line has
  // no fixed index.
  if (spends(f)) lines.push_back(worstCaseLine(f));
  lines.push_back(addressLine(f));
  return lines;
}

std::vector<std::string> redTexts(const std::vector<ReadyLine>& lines) {
  std::vector<std::string> red;
  for (const auto& l : lines)
    if (l.level == ReadyLevel::Red) red.push_back(l.text);
  return red;
}

std::string planText(const ReadinessFacts& f) {
  std::string text;
  if (f.orders.delays.empty()) {
    text = "No " + std::string(f.orders.noun) + "s go out";
  } else {
    text = scheduleText(f.orders);
    if (spends(f)) {
      // f.count is not a factor here: the total is the number of requests times perOrder, as in
      // worstCaseLine.
      const std::int64_t most = static_cast<std::int64_t>(f.orders.delays.size()) * f.perOrder;
      text += f.spending == Spending::Coupons ? ", up to " + plural(most, "coupon")
                                              : ", up to " + unitsText(most) + " B-coins";
    }
  }
  // Sweeps are appended even when there are no orders, and add nothing to the spending total.
  if (f.sweeps && !f.sweeps->delays.empty()) text += "; " + scheduleText(*f.sweeps);
  return text;
}

}  // namespace tui::run
