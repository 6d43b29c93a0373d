/*
 * Checks the way from typed text to settings and draw schedules. Single texts are parsed and held
 * to a NumberRule, which may change a 0 to 1 and record that as a FixUp; whole forms are then
 * applied to a config::Config, and ranges or lists of delays become schedules capped at
 * kMaxWorkers. Most tests walk a table whose rows hold either the expected value or the words of
 * the refusal. Tests that read or show local times set the process's zone with ScopedTz before the
 * call, since the result depends on it.
 */
#include "tui/parameter.hpp"

#include <gtest/gtest.h>

#include "scoped_tz.hpp"

namespace tui {
namespace {

// The whole text must be one number: a single optional sign, then digits, with no blanks, exponent
// or hex prefix. Texts that are numbers but do not fit get their own wording, too large or too
// small, so the user can tell a typing slip from a value out of reach.
TEST(ParseDataValueInt64, AcceptsOnlyASignAndDigits) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* problem;
  };
  // The two limits of int64 are taken and the next value beyond each is refused, which pins the
  // overflow check to the exact edge on both sides.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"-200", true, -200, ""},
      {"+15", true, 15, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "too large: \"9223372036854775808\""},
      {"-9223372036854775809", false, 0, "too small: \"-9223372036854775809\""},
      {"", false, 0, "empty"},
      {" 5", false, 0, "not a whole number: \" 5\""},
      {"5 ", false, 0, "not a whole number: \"5 \""},
      {"1e3", false, 0, "not a whole number: \"1e3\""},
      {"-", false, 0, "not a whole number: \"-\""},
      {"+-1", false, 0, "not a whole number: \"+-1\""},
      {"0x10", false, 0, "not a whole number: \"0x10\""},
  };
  for (const auto& c : cases) {
    auto r = parseDataValueInt64(c.text);
    // ASSERT, because the lines below read either the value or the error, and only the one that
    // matches this outcome exists.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*r, c.value) << c.text;
    else
      EXPECT_EQ(r.error().message, c.problem);
  }
}

// Every refusal names the field, says what is wrong in words and states the rule: its range,
// its unit, and what a typed value means (a time's local date, a price in units).
TEST(ReadNumber, ARefusalStatesTheRule) {
  // Two rows depend on the zone: 2023-11-14 22:13:20 is 1700000000 only in UTC, and 1969-12-31
  // 23:00:00 is read as -3600 before the range refuses it.
  const ScopedTz tz("UTC0");
  struct Case {
    const char* text;
    NumberRule rule;
    const char* says;  // "" when taken
    int64_t value;
  };
  const NumberRule clients = NumberRule::between(1, 1000);
  // Unlike the rule above, which refuses 0, this one takes 0 as 1 and reports the change; a
  // negative number is still refused.
  const NumberRule step = NumberRule::countOrStep(kMaxDelayMs, Unit::Milliseconds);
  const Case cases[] = {
      {"0", clients, "\"F\": must be 1–1000, got 0", 0},
      {"1001", clients, "\"F\": must be 1–1000, got 1001", 0},
      {"1000", clients, "", 1000},
      {"", clients, "\"F\": empty; must be 1–1000", 0},
      {"ten", clients, "\"F\": not a whole number: \"ten\"; must be 1–1000", 0},
      {"2.5", clients, "\"F\": not a whole number: \"2.5\"; must be 1–1000", 0},
      {"99999999999999999999", clients,
       "\"F\": too large: \"99999999999999999999\"; must be 1–1000", 0},
      {"-5", NumberRule::id(), "\"F\": must be at least 1, got -5", 0},
      {"x", NumberRule::any(), "\"F\": not a whole number: \"x\"; must be a whole number", 0},
      {"-90000000", NumberRule::delay(), "\"F\": must be -86400000–86400000 ms, got -90000000", 0},
      {"-5", step, "\"F\": must be 1–86400000 ms (0 means 1), got -5", 0},
      {"0", step, "", 1},
      {"", step, "\"F\": empty; must be 1–86400000 ms (0 means 1)", 0},
      {"179.00", NumberRule::price(),
       "\"F\": not a whole number: \"179.00\"; must be at least 1, in hundredths (17900 is "
       "179.00)",
       0},
      {"0", NumberRule::price(),
       "\"F\": must be at least 1, in hundredths (17900 is 179.00), got 0 (0.00)", 0},
      {"17900", NumberRule::price(), "", 17900},
      {"1700000000", NumberRule::time(), "", 1700000000},
      {"2023-11-14 22:13:20", NumberRule::time(), "", 1700000000},
      // Milliseconds typed where seconds belong: refused, with the rule and the format.
      {"1700000000000", NumberRule::time(),
       "\"F\": must be Unix seconds 0–253402214400 or a local YYYY-MM-DD HH:MM:SS, got "
       "1700000000000",
       0},
      {"-1", NumberRule::time(),
       "\"F\": must be Unix seconds 0–253402214400 or a local YYYY-MM-DD HH:MM:SS, got -1", 0},
      {"2023-11-14", NumberRule::time(),
       "\"F\": not a local date and time: \"2023-11-14\"; must be Unix seconds 0–253402214400 "
       "or a local YYYY-MM-DD HH:MM:SS",
       0},
      {"", NumberRule::time(),
       "\"F\": empty; must be Unix seconds 0–253402214400 or a local YYYY-MM-DD HH:MM:SS", 0},
      {"1969-12-31 23:00:00", NumberRule::time(),
       "\"F\": must be Unix seconds 0–253402214400 or a local YYYY-MM-DD HH:MM:SS, got -3600", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FixUp> fixUps;
    auto r = readNumber("F", c.text, c.rule, &fixUps);
    // An empty text in says marks a row that must be taken. The only such row typed as "0" is the
    // one under the step rule, so the typed text alone decides whether one fix-up or none is
    // expected.
    if (*c.says == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.value);
      // A 0 taken as 1 is said, never taken silently.
      EXPECT_EQ(fixUps.size(), std::string(c.text) == "0" ? 1u : 0u);
      continue;
    }
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message, c.says);
  }
}

// A time quoted in a refusal shows its local date beside it, in the zone of the machine.
TEST(ReadNumber, ATimeOutOfRangeShowsItsLocalDate) {
  // The range begins one second above the value tried below, so the number is well formed and only
  // the range can refuse it.
  const NumberRule fromNow = NumberRule::between(1700000000, kLastUnixSecond, Unit::UnixSeconds);
  // In POSIX zone strings the sign counts hours west of Greenwich, so CST-8 lies eight hours east
  // of UTC: 22:13:19 becomes 06:13:19 on the next day.
  for (const auto& [zone, date] :
       {std::pair{"UTC0", "(2023-11-14 22:13:19)"}, std::pair{"CST-8", "(2023-11-15 06:13:19)"}}) {
    const ScopedTz tz(zone);
    auto r = readNumber("End Time", "1699999999", fromNow);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.ends_with(std::string("got 1699999999 ") + date))
        << r.error().message;
  }
}

// The local "YYYY-MM-DD HH:MM:SS" is read in the process's time zone, daylight saving included;
// a date or an hour that does not exist there is refused, not moved.
TEST(ParseLocalDateTime, ReadsTheLocalZone) {
  // With -1 standing for a refusal, a row cannot expect a time before 1970.
  struct Case {
    const char* zone;
    const char* text;
    int64_t unix;  // -1: refused
  };
  // The EST5EDT string carries its own daylight saving rules, from the second Sunday of March to
  // the first of November, so the result does not hang on the zone files of the machine. Noon is
  // 16:00 UTC in July and 17:00 in January. On 2024-03-10 the clock jumps from 02:00 to 03:00, so
  // 02:30 never happens. The last rows hold the layout to its exact form: padded month, a blank in
  // the middle, nothing after the seconds.
  const Case cases[] = {
      {"UTC0", "1970-01-01 00:00:00", 0},
      {"UTC0", "2023-11-14 22:13:20", 1700000000},
      {"CST-8", "2023-11-15 06:13:20", 1700000000},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01 12:00:00", 1719849600},  // EDT, UTC−4
      {"EST5EDT,M3.2.0,M11.1.0", "2024-01-01 12:00:00", 1704128400},  // EST, UTC−5
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10 02:30:00", -1},          // skipped in spring
      {"UTC0", "2024-02-30 00:00:00", -1},
      {"UTC0", "2024-13-01 00:00:00", -1},
      {"UTC0", "2024-01-01 24:00:00", -1},
      {"UTC0", "2024-1-01 00:00:00", -1},
      {"UTC0", "2024-01-01T00:00:00", -1},
      {"UTC0", "2024-01-01 00:00:00 ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    const ScopedTz tz(c.zone);
    auto r = parseLocalDateTime(c.text);
    if (c.unix < 0) {
      EXPECT_FALSE(r.ok()) << *r;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.unix);
  }
}

// Each row gives the form's data, the change it should make to the settings and the fix-ups that
// must be reported. An end at or below its start becomes the start plus one: 100 with 50 gives
// 101.
TEST(ApplyFormData, FollowsTheBindingRules) {
  struct Case {
    const char* what;
    FormData data;
    std::function<void(config::Config&)> expect;
    std::vector<FixUp> fixUps;  // what the form must be told was stored other than as typed
  };
  const Case cases[] = {
      {"zero count becomes one",
       {{"Count", std::string("0")}},
       [](config::Config& c) { c.Purchase.Count = 1; },
       {{"Count", 0, 1}}},
      {"end fixed up after start",
       {{"Coupon Use Start", std::string("100")}, {"Coupon Use End", std::string("50")}},
       [](config::Config& c) {
         c.Purchase.CouponUse.Start = 100;
         c.Purchase.CouponUse.End = 101;
       },
       {{"Coupon Use End", 50, 101}}},
      {"fixed draw delay kept as text",
       {{"Fixed Draw Delay", std::string("10 20 30")}},
       [](config::Config& c) { c.Purchase.Draw.FixedDelay = "10 20 30"; },
       {}},
      {"drop-down with nothing chosen",
       {{"Collection Mode", -1}},
       [](config::Config& c) { c.Purchase.Collect.Mode = -1; },
       {}},
      {"check box",
       {{"Lock Normal Draw", true}},
       [](config::Config& c) { c.Purchase.Draw.LockNormal = true; },
       {}},
      {"both draw-count labels bind one setting",
       {{"Card Activity Draw Num", std::string("7")}},
       [](config::Config& c) { c.Purchase.CardActivity.Count = 7; },
       {}},
      {"unknown labels ignored", {{"Activity ID", std::string("abc")}}, [](config::Config&) {}, {}},
      {"zero interval with the zero rule becomes one",
       {{"Stream Draw Interval", std::string("0")}},
       [](config::Config& c) { c.Purchase.Draw.StreamInterval = 1; },
       {{"Stream Draw Interval", 0, 1}}},
      // An interval of 0 is taken as 1 on every form, the play forms' too.
      {"zero play interval becomes one",
       {{"Monopoly Sweep Interval", std::string("0")}},
       [](config::Config& c) { c.Purchase.Monopoly.SweepInterval = 1; },
       {{"Monopoly Sweep Interval", 0, 1}}},
      {"zero play workers become one",
       {{"Card Activity Order Period Thread", std::string("0")}},
       [](config::Config& c) { c.Purchase.CardActivity.OrderPeriodThread = 1; },
       {{"Card Activity Order Period Thread", 0, 1}}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // Both periods begin with their end above their start. The rule on ends runs on every call, so
    // a pair out of order here would add a change and a fix-up that the rows do not list.
    cfg.Purchase.CouponUse = {0, 10, 1, 1};
    cfg.Purchase.CreateOrder.End = 10;
    // Copied after the setup and then changed by the row alone, so comparing whole configs also
    // catches a setting that was touched by mistake.
    config::Config want = cfg;
    c.expect(want);
    std::vector<FixUp> fixUps;
    auto r = applyFormData(c.data, cfg, &fixUps);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    EXPECT_EQ(cfg, want) << c.what;
    EXPECT_EQ(fixUps, c.fixUps) << c.what;
  }
}

// The form saved here holds only a Monopoly field, yet both bad pairs left in the config are put
// right. The second pair has equal ends, 7 and 7, which counts as out of order and gives 8.
TEST(ApplyFormData, EveryFixUpRunsWhicheverFormIsSaved) {
  config::Config cfg;
  cfg.Purchase.CouponUse.Start = 100;
  cfg.Purchase.CouponUse.End = 50;
  cfg.Purchase.CreateOrder.Start = 7;
  cfg.Purchase.CreateOrder.End = 7;
  std::vector<FixUp> fixUps;
  ASSERT_TRUE(applyFormData({{"Monopoly Buy Num", std::string("2")}}, cfg, &fixUps).ok());
  EXPECT_EQ(cfg.Purchase.CouponUse.End, 101);
  EXPECT_EQ(cfg.Purchase.CreateOrder.End, 8);
  // Not on this form, and still said: the file changed.
  EXPECT_EQ(fixUps, (std::vector<FixUp>{{"Coupon Use End", 50, 101}, {"Create Order End", 7, 8}}));
  EXPECT_EQ(fixUpText(fixUps),
            "\"Coupon Use End\" 50 became 101 (an end must lie above its start); \"Create Order "
            "End\" 7 became 8 (an end must lie above its start)");
}

TEST(ApplyFormData, ABadFieldChangesNothing) {
  // The second item is the quoted label the message must begin with. The values fail in different
  // ways: empty, trailing letters, below the range, one above the limit of 86400000, and a bad or
  // empty piece in a list of delays.
  const std::pair<FormData, std::string> cases[] = {
      {{{"Count", std::string("")}, {"Coupon Use Start", std::string("5")}}, "\"Count\""},
      // Sorted after the good field, so applying while checking would already have changed it.
      {{{"Coupon Use Start", std::string("5")}, {"Draw Delay", std::string("12x")}},
       "\"Draw Delay\""},
      {{{"Coupon Use Interval", std::string("-5")}}, "\"Coupon Use Interval\""},
      {{{"Count", std::string("-3")}}, "\"Count\""},
      {{{"Monopoly Sweep Start", std::string("86400001")}}, "\"Monopoly Sweep Start\""},
      {{{"Card Activity Order Interval", std::string("-1")}}, "\"Card Activity Order Interval\""},
      {{{"Fixed Draw Delay", std::string("10 20 abc")}}, "\"Fixed Draw Delay\""},
      {{{"Fixed Draw Delay", std::string("10  20")}}, "\"Fixed Draw Delay\""},
  };
  for (const auto& [data, field] : cases) {
    config::Config cfg;
    cfg.Purchase.Count = 4;
    const config::Config before = cfg;
    auto r = applyFormData(data, cfg);
    ASSERT_FALSE(r.ok()) << field;
    const std::string& message = r.error().message;
    EXPECT_TRUE(message.starts_with(field)) << message;
    // The search starts at 1 to step over the label at the front, so a hit means the label appears
    // again.
    EXPECT_EQ(message.find(field, 1), std::string::npos) << "the field named twice: " << message;
    EXPECT_EQ(cfg, before) << field;
  }
}

// The line names the field once and quotes the bad delay whole, with its place among the others;
// only a piece longer than any number is shortened, with its length said.
TEST(ParseFixedDraws, ARefusalQuotesTheBadDelay) {
  // Pieces are numbered from 1. Two blanks in a row make an empty piece between them, hence delay
  // 2 in "5  6". The 20-character piece is still quoted whole, while the one of 30 sevens keeps
  // its first 20 and states its length.
  const std::pair<std::string, std::string> cases[] = {
      {"10 20 abc",
       "\"Fixed Draw Delay\": delay 3: not a whole number: \"abc\"; must be "
       "-86400000–86400000 ms"},
      {"1234567890123456789x",
       "\"Fixed Draw Delay\": delay 1: not a whole number: "
       "\"1234567890123456789x\"; must be -86400000–86400000 ms"},
      {"5 " + std::string(30, '7'), "\"Fixed Draw Delay\": delay 2: not a number: \"" +
                                        std::string(20, '7') +
                                        "…\" (30 characters); must be -86400000–86400000 ms"},
      {"5  6",
       "\"Fixed Draw Delay\": delay 2: empty (delays are split at single blanks); must be "
       "-86400000–86400000 ms"},
      {"100 90000000",
       "\"Fixed Draw Delay\": delay 2: must be -86400000–86400000 ms, got 90000000"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parseFixedDraws(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

// The end is left out: from -200 to 200 by 100 there are four delays, the last being 100, and two
// threads double each one in place, making 8. An empty range still gets its summary.
TEST(BuildSchedule, RepeatsEachDelayPerThread) {
  auto s = buildSchedule(-200, 200, 100, 2);
  EXPECT_EQ(s.delays, (std::vector<int64_t>{-200, -200, -100, -100, 0, 0, 100, 100}));
  EXPECT_EQ(s.summary, "(-200~200) * 2 / 100");
  auto empty = buildSchedule(5, 5, 1, 3);
  EXPECT_TRUE(empty.delays.empty());
  EXPECT_EQ(empty.summary, "(5~5) * 3 / 1");
  // An interval of 0 would never reach the end, so it yields no delays.
  EXPECT_TRUE(buildSchedule(0, 10, 0, 1).delays.empty());
}

// Sizes in checked arithmetic: extremes of int64 neither overflow nor make a schedule that
// exhausts memory; past the ceiling the refusal says how many workers it would have made.
TEST(BuildSchedule, SizesAreCheckedAndCappedAtTheWorkerCeiling) {
  struct Case {
    int64_t start, end, interval, threads;
    int64_t size;                // -1: refused
    const char* says;            // in the refusal
    std::vector<int64_t> first;  // the first delays when built
  };
  // The size is the width over the interval, rounded up, times the threads: 0 to 10 by 3 gives 4.
  // No threads, or an end below the start, is a valid size of 0, while an interval of 0 is
  // refused. Exactly 10000 passes and 10100 does not. The full int64 width by INT64_MAX gives
  // three steps, INT64_MIN, -1 and INT64_MAX - 1, so 6 for two threads; adding the interval once
  // more would overflow.
  const Case cases[] = {
      {-200, 200, 100, 2, 8, "", {-200, -200, -100}},
      {0, 10, 3, 1, 4, "", {0, 3, 6, 9}},
      {10, 0, 1, 5, 0, "", {}},
      {0, 10, 1, 0, 0, "", {}},
      {0, 10, 1, -4, 0, "", {}},
      {0, 100, 1, 100, kMaxWorkers, "", {0, 0}},
      {0, 10, 0, 1, -1, "the interval must be at least 1", {}},
      {0, 100000, 100, 100000, -1, "would make 100000000 workers", {}},
      {0, 100, 1, 101, -1, "would make 10100 workers (at most 10000): (0~100) * 101 / 1", {}},
      {INT64_MAX - 1, INT64_MAX, INT64_MAX, 1, 1, "", {INT64_MAX - 1}},
      {INT64_MIN, INT64_MAX, INT64_MAX, 2, 6, "", {INT64_MIN, INT64_MIN, -1}},
      {INT64_MIN, INT64_MAX, 1, 1, -1, "would make 18446744073709551615 workers", {}},
      {INT64_MIN, INT64_MAX, 1, INT64_MAX, -1, "would make more than 18446744073709551615", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(buildSchedule(c.start, c.end, c.interval, c.threads).summary);
    const auto size = checkedScheduleSize(c.start, c.end, c.interval, c.threads);
    const auto built = buildSchedule(c.start, c.end, c.interval, c.threads);
    if (c.size < 0) {
      ASSERT_FALSE(size.ok());
      EXPECT_NE(size.error().message.find(c.says), std::string::npos) << size.error().message;
      // buildSchedule returns no error of its own: a refused size shows only as an empty list, so
      // a caller that needs the reason has to ask checkedScheduleSize.
      EXPECT_TRUE(built.delays.empty());
      continue;
    }
    ASSERT_TRUE(size.ok()) << size.error().message;
    EXPECT_EQ(*size, c.size);
    // Must stop the test on a mismatch, since the range copied next would run past the end of a
    // shorter list.
    ASSERT_EQ(static_cast<int64_t>(built.delays.size()), c.size);
    const std::vector<int64_t> first(built.delays.begin(),
                                     built.delays.begin() + static_cast<long>(c.first.size()));
    EXPECT_EQ(first, c.first);
  }
}

TEST(ParseFixedDraws, SplitsAtSingleBlanks) {
  auto d = parseFixedDraws("100 250");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->delays, (std::vector<int64_t>{100, 250}));
  // Each delay is followed by a blank in the summary, the last one too.
  EXPECT_EQ(d->summary, "100 250 ");
  // Nothing but blanks means no fixed draws and is taken, whereas a blank before or after a number
  // leaves an empty piece and is refused.
  auto nil = parseFixedDraws("   ");
  ASSERT_TRUE(nil.ok());
  EXPECT_EQ(nil->summary, "Nil");
  EXPECT_TRUE(nil->delays.empty());
  EXPECT_FALSE(parseFixedDraws(" 100").ok());
  EXPECT_FALSE(parseFixedDraws("100 ").ok());
  // One timed draw per piece: the worker ceiling holds here too.
  std::string many = "1";
  // Counts from 1 because the text already holds one delay, so it ends with exactly kMaxWorkers
  // pieces, the largest list accepted.
  for (int64_t i = 1; i < kMaxWorkers; ++i) many += " 1";
  EXPECT_TRUE(parseFixedDraws(many).ok());
  auto tooMany = parseFixedDraws(many + " 1");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_NE(tooMany.error().message.find("more than 10000"), std::string::npos);
}

TEST(CalculateBp, OnlyTheFirstDrawAtTheMemberPrice) {
  // One draw at 4900 and two at 9900 make 24700. Without the flag all three cost 9900, and a
  // member price of 0 counts as no member price, not as a free draw.
  EXPECT_EQ(calculateBp(true, 9900, 4900, 3), 24700);
  EXPECT_EQ(calculateBp(false, 9900, 4900, 3), 29700);
  EXPECT_EQ(calculateBp(true, 9900, 0, 3), 29700);
}

}  // namespace
}  // namespace tui
