// The readiness check of a run and its plan in words.

#include "tui/run/readiness.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_tz.hpp"

namespace {

using tui::run::AccountAnswer;
using tui::run::ReadinessFacts;
using tui::run::ReadyLevel;
using tui::run::ReadyLine;
using tui::run::Spending;

constexpr std::int64_t kSale = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// A coupon run that is ready in every respect: two orders of one coupon each, five usable.
ReadinessFacts ready() {
  // Tests start from this and change only the facts they are about, so a new check in the
  // readiness lines needs a passing value here, or unrelated cases stop being green.
  ReadinessFacts f;
  f.account = AccountAnswer::LoggedIn;
  // 1500 microseconds, shown as +1.5ms.
  f.offset = std::chrono::microseconds(1500);
  f.nowMs = kSale - 130'000;
  f.saleMs = kSale;
  // Milliseconds relative to the sale. Two entries at one coupon per order make a worst case of 2,
  // well within the 5 held below.
  f.orders.delays = {0, 50};
  f.scheduleLabel = "Coupon Use";
  f.count = 1;
  f.spending = Spending::Coupons;
  f.perOrder = 1;
  f.have = 5;
  f.address = "127.0.0.2";
  // Works together with the address: settled with an address reads as chosen, settled without one
  // means no probe was answered, and not settled means the choice is still to come.
  f.addressSettled = true;
  return f;
}

TEST(Readiness, AReadyRunIsGreenThroughout) {
  // The sale line shows a local wall clock time, so the zone is fixed to make it 22:13:20 on any
  // machine.
  ScopedTz utc("UTC0");
  const std::vector<ReadyLine> want{
      {"Logged in", ReadyLevel::Green},
      {"Signing values present", ReadyLevel::Green},
      {"Clock offset +1.5ms measured", ReadyLevel::Green},
      {"Sale at 22:13:20, ahead", ReadyLevel::Green},
      {"2 orders, Count 1", ReadyLevel::Green},
      {"Up to 2 \u00d7 1 coupons against 5 usable", ReadyLevel::Green},
      {"Address 127.0.0.2 chosen", ReadyLevel::Green},
  };
  // The whole list is compared, so the order of the lines counts too. Another test picks the
  // spending line by its index, 5.
  EXPECT_EQ(tui::run::readinessLines(ready()), want);
}

// Each case spoils one fact of a ready run; that check's line must say so, at its level, and
// every other line stays green.
struct Spoilt {
  // Becomes the last part of the test's name, so it may hold only letters and digits and must be
  // unique within the suite.
  const char* name;
  std::function<void(ReadinessFacts&)> spoil;
  ReadyLine line;
};

class ReadinessCheck : public ::testing::TestWithParam<Spoilt> {};

// Text and level must both match for a line to count as the expected one. A line with the right
// text at the wrong level is thus missed by the count below, and fails as not green too unless it
// is green.
TEST_P(ReadinessCheck, NamesTheFaultAndWhatToDo) {
  ScopedTz utc("UTC0");
  ReadinessFacts f = ready();
  GetParam().spoil(f);
  const auto lines = tui::run::readinessLines(f);
  int found = 0;
  for (const auto& l : lines) {
    if (l == GetParam().line)
      ++found;
    else
      EXPECT_EQ(l.level, ReadyLevel::Green) << l.text;
  }
  EXPECT_EQ(found, 1) << "no line \"" << GetParam().line.text << "\"";
}

// The sale cases pin the rounding and the edge: 7 min 5 s past reads as 7 min, and an instant
// equal to the sale already counts as opened, 0 s ago. The unit grows from seconds through minutes
// to hours.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadinessCheck,
    ::testing::Values(
        Spoilt{"LoggedOut",
               [](auto& f) { f.account = AccountAnswer::LoggedOut; },
               {"Not logged in: log in first (home, 1)", ReadyLevel::Red}},
        Spoilt{"StatusNotIn",
               [](auto& f) { f.account = AccountAnswer::Unknown; },
               {"Account status not in yet", ReadyLevel::Yellow}},
        Spoilt{
            "StatusUnreachable",
            [](auto& f) {
              // The reason is given apart from the state and ends up in the brackets of the line.
              f.account = AccountAnswer::Unreachable;
              f.accountTrouble = "connection refused";
            },
            {"Account status unknown (connection refused): check the network", ReadyLevel::Yellow}},
        Spoilt{
            "SigningMissing",
            [](auto& f) {
              // Several missing names share one line, joined with commas, and are not reported one
              // by one.
              f.missingSigning = {"app_key", "aurora_key"};
            },
            {"service.yaml lacks app_key, aurora_key: add them, restart salvo", ReadyLevel::Red}},
        Spoilt{"NoTimeServer",
               [](auto& f) { f.offset.reset(); },
               {"Clock offset not measured: firing on the local clock", ReadyLevel::Yellow}},
        Spoilt{"SaleSevenMinutesPast",
               [](auto& f) { f.nowMs = kSale + 7 * 60'000 + 5'000; },
               {"Sale opened 7 min ago: orders go out at once", ReadyLevel::Red}},
        Spoilt{"SaleJustOpened",
               [](auto& f) { f.nowMs = kSale; },
               {"Sale opened 0 s ago: orders go out at once", ReadyLevel::Red}},
        Spoilt{"SaleHoursPast",
               [](auto& f) { f.nowMs = kSale + 5 * 3'600'000; },
               {"Sale opened 5 h ago: orders go out at once", ReadyLevel::Red}},
        // Start = End: nothing would go out, and nothing would be spent.
        Spoilt{"NoRequests",
               [](auto& f) { f.orders.delays.clear(); },
               {"0 order requests: set Coupon Use End above Start", ReadyLevel::Red}},
        Spoilt{"CountNegative",
               [](auto& f) {
                 // The spend per order follows the count, so both go negative. The count line has
                 // to be the only one that is not green: the spending check must not complain
                 // about a negative worst case as well.
                 f.count = -1;
                 f.perOrder = -1;
               },
               {"Count is -1: set it to 1 or more", ReadyLevel::Red}},
        // A test draw takes no count: its requests alone are the check.
        Spoilt{"NoCountAsked",
               [](auto& f) {
                 // With no label the count is left out of the line altogether, so a count of 0 is
                 // no fault here.
                 f.countLabel.clear();
                 f.count = 0;
                 f.spending = Spending::Nothing;
               },
               {"2 orders", ReadyLevel::Green}},
        Spoilt{"CouponsShortOfTheWorstCase",
               [](auto& f) { f.have = 1; },
               {"Up to 2 \u00d7 1 coupons against 1 usable: only 1 can go through",
                ReadyLevel::Yellow}},
        Spoilt{"NoCoupons",
               [](auto& f) { f.have = 0; },
               {"Up to 2 \u00d7 1 coupons against 0 usable: none can go through", ReadyLevel::Red}},
        Spoilt{"CouponsNotKnown",
               [](auto& f) { f.have.reset(); },
               {"Up to 2 \u00d7 1 coupons; the usable coupons are not in yet", ReadyLevel::Yellow}},
        Spoilt{
            "NoBalance",
            [](auto& f) {
              // Balances are in thousandths: 4900 reads as 4.90. An empty balance is red, while
              // one that covers some of the orders is only yellow.
              f.spending = Spending::Bcoins;
              f.perOrder = 4900;
              f.have = 0;
            },
            {"Up to 2 \u00d7 4.90 against a balance of 0.00: recharge (home, 2)", ReadyLevel::Red}},
        Spoilt{"BalanceForOne",
               [](auto& f) {
                 // One thousandth short of the 9800 that two orders need, so 9799 / 4900 leaves
                 // one. The balance is cut to 9.79; rounded to 9.80 it would look sufficient.
                 f.spending = Spending::Bcoins;
                 f.perOrder = 4900;
                 f.have = 9'799;
               },
               {"Up to 2 \u00d7 4.90 against a balance of 9.79: only 1 can go through",
                ReadyLevel::Yellow}},
        Spoilt{"AddressBeingChosen",
               [](auto& f) {
                 // Ten seconds before the sale, hence 22:13:10 in the line.
                 f.address.reset();
                 f.addressSettled = false;
                 f.addressFixedMs = kSale - 10'000;
               },
               {"Address chosen by 22:13:10", ReadyLevel::Yellow}},
        Spoilt{"NoAddressAnswered",
               [](auto& f) { f.address.reset(); },
               {"No address answered the probes: requests go by name", ReadyLevel::Yellow}}),
    [](const auto& param) { return std::string(param.param.name); });

// The upper side of the same edge: 2 times 4900 is exactly 9800, and equality must pass as green.
TEST(Readiness, TheBalanceCoveringTheWorstCaseExactlyIsEnough) {
  ReadinessFacts f = ready();
  f.spending = Spending::Bcoins;
  f.perOrder = 4900;
  f.have = 9800;
  EXPECT_EQ(tui::run::readinessLines(f)[5],
            (ReadyLine{"Up to 2 \u00d7 4.90 against a balance of 9.80", ReadyLevel::Green}));
}

// The missing clock offset gives a yellow line, which must not appear among the red texts. The
// negative spend adds no red line of its own beside the count.
TEST(Readiness, RedTextsAreTheRedLinesInOrder) {
  ReadinessFacts f = ready();
  f.nowMs = kSale + 60'000;
  f.count = -1;
  f.perOrder = -14900;
  f.offset.reset();
  EXPECT_EQ(tui::run::redTexts(tui::run::readinessLines(f)),
            (std::vector<std::string>{"Sale opened 1 min ago: orders go out at once",
                                      "Count is -1: set it to 1 or more"}));
}

// A change to the ready facts and the exact sentence the plan must then give.
struct PlanCase {
  const char* name;
  std::function<void(ReadinessFacts&)> set;
  const char* text;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

// No time zone is set, as the plan speaks of instants relative to the sale, T, and not of clock
// times.
TEST_P(Plan, SaysWhatGoesOutWhenAndTheMostItSpends) {
  ReadinessFacts f = ready();
  GetParam().set(f);
  EXPECT_EQ(tui::run::planText(f), GetParam().text);
}

// In these cases up to three distinct instants are listed by name, and four are given as a range.
// The minus in the expected texts is the character U+2212, not a hyphen.
INSTANTIATE_TEST_SUITE_P(
    Schedules, Plan,
    ::testing::Values(
        PlanCase{"TwoCouponUses", [](auto&) {},
                 "2 orders at T+0 and T+50 ms on 1 connection, up to 2 coupons"},
        PlanCase{"OneOrder", [](auto& f) { f.orders.delays = {-200}; },
                 "1 order at T\u2212200 ms on 1 connection, up to 1 coupon"},
        PlanCase{"ThreeInstants",
                 [](auto& f) {
                   // Given out of order on purpose: the sentence must list the instants from
                   // earliest to latest.
                   f.orders.delays = {100, -100, 0};
                 },
                 "3 orders at T\u2212100, T+0 and T+100 ms on 1 connection, up to 3 coupons"},
        // (-200~200) * 2 / 100, as the coupon schedule builds it.
        PlanCase{"TwoAtEachOfFourInstants",
                 [](auto& f) {
                   // Eight delays on four distinct instants give "2 at a time", and the even gap
                   // of 100 gives the step. The worst case is 8 orders times 3 coupons, 24.
                   f.orders.delays = {-200, -200, -100, -100, 0, 0, 100, 100};
                   f.count = 3;
                   f.perOrder = 3;
                 },
                 "8 orders, 2 at a time, from T\u2212200 to T+100 ms every 100 ms on 1 "
                 "connection, up to 24 coupons"},
        PlanCase{"UnevenInstants",
                 [](auto& f) {
                   // The gaps are 10, 20 and 40 ms, so there is no common step and the sentence
                   // leaves out "every".
                   f.orders.delays = {0, 10, 30, 70};
                 },
                 "4 orders from T+0 to T+70 ms on 1 connection, up to 4 coupons"},
        PlanCase{"BcoinOrdersOnTwoConnections",
                 [](auto& f) {
                   // Two orders of 4900 thousandths come to 9.80. The connections are counted
                   // apart from the orders.
                   f.orders.delays = {0, 50};
                   f.orders.connections = 2;
                   f.spending = Spending::Bcoins;
                   f.perOrder = 4900;
                 },
                 "2 orders at T+0 and T+50 ms on 2 connections, up to 9.80 B-coins"},
        PlanCase{"NothingGoesOut", [](auto& f) { f.orders.delays.clear(); }, "No orders go out"},
        // A count below 1 has no worst case to name.
        PlanCase{"CountNegative",
                 [](auto& f) {
                   // The spending part is dropped entirely, so no negative amount is shown.
                   f.count = -1;
                   f.perOrder = -14900;
                   f.spending = Spending::Bcoins;
                 },
                 "2 orders at T+0 and T+50 ms on 1 connection"},
        PlanCase{"OrdersAndSweeps",
                 [](auto& f) {
                   // Sweeps form a second clause with their own noun and connection count. They
                   // add nothing to the amount, which stays at 2 times 1200, or 2.40.
                   f.spending = Spending::Bcoins;
                   f.perOrder = 1200;
                   f.sweeps = tui::run::RequestPlan{{0, 100, 200}, "sweep", 1};
                 },
                 "2 orders at T+0 and T+50 ms on 1 connection, up to 2.40 B-coins; 3 sweeps at "
                 "T+0, T+100 and T+200 ms on 1 connection"}),
    [](const auto& param) { return std::string(param.param.name); });

// Digits are cut, not rounded: 14909 gives 14.90. The case of -900 guards the sign, since its
// whole part is 0 in integer division and would lose the minus if the sign were taken from there.
TEST(Readiness, UnitsTextDropsTheThirdDecimal) {
  EXPECT_EQ(tui::run::unitsText(0), "0.00");
  EXPECT_EQ(tui::run::unitsText(4900), "4.90");
  EXPECT_EQ(tui::run::unitsText(14'909), "14.90");
  EXPECT_EQ(tui::run::unitsText(-14'900), "-14.90");
  EXPECT_EQ(tui::run::unitsText(-900), "-0.90");
}

}  // namespace
