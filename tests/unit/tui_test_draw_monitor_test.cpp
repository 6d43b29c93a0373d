// The test draw and monitor options as their forms read them, the test draw's workers and start
// time, and the monitor's default end time.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_tz.hpp"
#include "tui/run/monitor.hpp"
#include "tui/run/test_draw.hpp"

namespace {

namespace run = tui::run;
using run::TestClient;

// Returns a form filled with the default texts, with the given labels overwritten. A label must be
// spelt exactly as here, or the field meant keeps its default and the case tests something else.
// Mode is held as a number, the other fields as text.
tui::FormData testDrawForm(std::vector<std::pair<std::string, std::string>> changed = {}) {
  tui::FormData data = {{"Fixed Delay 1", std::string("20")},
                        {"Fixed Delay 2", std::string("30")},
                        {"Stream Delay Start", std::string("0")},
                        {"Stream Delay End", std::string("50")},
                        {"Stream Delay interval", std::string("5")},
                        {"Stream Delay period thread", std::string("3")},
                        {"Mode", 0}};
  for (auto& [label, text] : changed) data[label] = text;
  return data;
}

TEST(TestDrawOptions, FormTextsAreReadOrRefusedNamingTheField) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changed;
    const char* refusedField;  // null: accepted
  };
  // The ceiling counts stream workers alone: 0 to 4999 in steps of 1 is 5000 delays, times 2 is
  // exactly 10000, and that is accepted although two fixed workers come on top. Fixed delays are
  // in milliseconds and may reach a day, 86400000, either way; one more is refused.
  const Case cases[] = {
      {"the defaults", {}, nullptr},
      {"a negative delay fires before the start", {{"Fixed Delay 1", "-50"}}, nullptr},
      {"letters", {{"Fixed Delay 2", "3O"}}, "Fixed Delay 2"},
      {"empty", {{"Stream Delay End", ""}}, "Stream Delay End"},
      {"a blank around the number", {{"Stream Delay Start", " 5"}}, "Stream Delay Start"},
      {"beyond 64 bits",
       {{"Stream Delay period thread", "99999999999999999999"}},
       "Stream Delay period thread"},
      {"a zero step with a stream is taken as 1", {{"Stream Delay interval", "0"}}, nullptr},
      {"a negative step with a one-delay stream",
       {{"Stream Delay End", "0"}, {"Stream Delay interval", "-1"}},
       "Stream Delay interval"},
      {"a stream beyond any memory",
       {{"Stream Delay End", "9000000000000000000"}},
       "Stream Delay End"},
      {"500 draws, one a millisecond",
       {{"Stream Delay End", "499"},
        {"Stream Delay interval", "1"},
        {"Stream Delay period thread", "1"}},
       nullptr},
      {"a zero step without a stream",
       {{"Stream Delay End", "-1"}, {"Stream Delay interval", "0"}},
       nullptr},
      // No workers per delay is taken as one: that stream is then counted like any other.
      {"no workers per delay on a long stream",
       {{"Stream Delay End", "86400000"},
        {"Stream Delay interval", "1"},
        {"Stream Delay period thread", "0"}},
       "Stream Delay Start"},
      {"negative workers per delay",
       {{"Stream Delay period thread", "-3"}},
       "Stream Delay period thread"},
      {"no workers per delay without a stream",
       {{"Stream Delay End", "-1"}, {"Stream Delay period thread", "0"}},
       nullptr},
      // A walk to the top of the 64-bit range would wrap around and never end.
      {"bounds at the top of the range",
       {{"Stream Delay Start", "9223372036854775800"}, {"Stream Delay End", "9223372036854775807"}},
       "Stream Delay Start"},
      {"a fixed delay beyond a day", {{"Fixed Delay 1", "86400001"}}, "Fixed Delay 1"},
      {"a fixed delay a day before", {{"Fixed Delay 2", "-86400000"}}, nullptr},
      {"the most workers a schedule may make",
       {{"Stream Delay End", "4999"},
        {"Stream Delay interval", "1"},
        {"Stream Delay period thread", "2"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run::parseTestDrawOptions(testDrawForm(c.changed));
    if (!c.refusedField) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(got.ok()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The quotes keep a label from matching as part of other words. The refusal for too many
    // workers names both stream bounds, so a row expecting either of them is met by it.
    EXPECT_NE(got.error().message.find("\"" + std::string(c.refusedField) + "\""),
              std::string::npos)
        << got.error().message;
  }
  // A 0 taken as 1 comes back with the value, so that the form can say so, as the purchase
  // forms do.
  std::vector<tui::FixUp> fixUps;
  // The second argument is optional and collects the changes made to the input. Each entry holds
  // the label, the number typed and the number used, and the comparison below also fixes their
  // order.
  const auto zeros = run::parseTestDrawOptions(
      testDrawForm({{"Stream Delay interval", "0"}, {"Stream Delay period thread", "0"}}), &fixUps);
  ASSERT_TRUE(zeros.ok()) << zeros.error().text();
  EXPECT_EQ(zeros->streamInterval, 1);
  EXPECT_EQ(zeros->streamPeriodThread, 1);
  EXPECT_EQ(fixUps, (std::vector<tui::FixUp>{{"Stream Delay interval", 0, 1},
                                             {"Stream Delay period thread", 0, 1}}));

  // One ceiling for every schedule, and the refusal says how many workers it would have made.
  const auto tooMany =
      run::parseTestDrawOptions(testDrawForm({{"Stream Delay End", "5000"},
                                              {"Stream Delay interval", "1"},
                                              {"Stream Delay period thread", "2"}}));
  ASSERT_FALSE(tooMany.ok());
  // 0 to 5000 includes both ends, so there are 5001 delays, and two workers for each make 10002.
  EXPECT_EQ(
      tooMany.error().message,
      "\"Stream Delay Start\" to \"Stream Delay End\": would make 10002 workers (at most 10000): "
      "(0~5000) * 2 / 1");

  // The two fixed delays have different values, so a parser that swapped the fields would be
  // caught.
  const auto read = run::parseTestDrawOptions(testDrawForm({{"Fixed Delay 1", "-50"}}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->fixedDelay1, -50);
  EXPECT_EQ(read->fixedDelay2, 30);
  EXPECT_EQ(read->streamEnd, 50);
  EXPECT_EQ(read->streamPeriodThread, 3);
}

TEST(TestDrawWorkers, DefaultsGiveTwoFixedWorkersAndThirtyThreeOnTheStream) {
  // Empty braces take the defaults of the options struct, which must agree with the default texts
  // in testDrawForm.
  const auto workers = run::testDrawWorkers({});
  std::vector<run::TestDrawWorker> want = {{1, 20, TestClient::A}, {2, 30, TestClient::B}};
  int64_t n = 3;
  // Both ends are included: 0, 5, up to 50 is 11 delays, with three workers each 33, and the two
  // fixed ones bring the total to 35. Numbering runs on from the fixed workers, so the stream
  // starts at 3.
  for (int64_t d = 0; d <= 50; d += 5)
    for (int k = 0; k < 3; ++k) want.push_back({n++, d, TestClient::C});
  EXPECT_EQ(workers.size(), 35u);
  EXPECT_EQ(workers, want);
}

TEST(TestDrawWorkers, StreamBoundsDecideTheStreamWorkers) {
  struct Case {
    const char* name;
    run::TestDrawOptions options;
    std::vector<int64_t> streamDelays;
  };
  // Options built directly do not pass through the form's parser: 0 workers per delay gives no
  // stream here, whereas the form turns it into 1. A stream over the ceiling, here 20001 workers,
  // is dropped whole rather than shortened. With an end of 7 and a step of 5, the walk stops after
  // 5 because 10 is past the end.
  const Case cases[] = {
      {"end below start: none", {.streamStart = 10, .streamEnd = 0}, {}},
      {"end equal to start: one delay",
       {.streamStart = 10, .streamEnd = 10, .streamPeriodThread = 2},
       {10, 10}},
      {"the end is reached only on the step",
       {.streamStart = 0, .streamEnd = 7},
       {0, 0, 0, 5, 5, 5}},
      {"no workers per delay", {.streamPeriodThread = 0}, {}},
      {"past the ceiling of every schedule: none",
       {.streamStart = 0, .streamEnd = 20'000, .streamInterval = 1, .streamPeriodThread = 1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto workers = run::testDrawWorkers(c.options);
    // The two fixed workers remain whatever the stream bounds are, and the loop below starts after
    // them.
    ASSERT_GE(workers.size(), 2u);
    std::vector<int64_t> delays;
    for (std::size_t i = 2; i < workers.size(); ++i) {
      // Workers are numbered from 1, so the one at index 2 is worker 3.
      EXPECT_EQ(workers[i].worker, static_cast<int64_t>(i + 1));
      EXPECT_EQ(workers[i].client, TestClient::C);
      delays.push_back(workers[i].delay);
    }
    EXPECT_EQ(delays, c.streamDelays);
  }
}

TEST(TestDrawStart, ModeMovesTheStart) {
  constexpr int64_t sale = 1'800'000'000;
  constexpr int64_t onTheHour = 1'699'999'200;  // 472222 whole hours
  struct Case {
    run::TestStart mode;
    int64_t now;
    int64_t want;
  };
  // Sale ignores the current time, and Now adds 30 seconds. Hour gives the next whole hour
  // strictly after now: one second before the hour waits that second, while exactly on the hour
  // waits a full 3600.
  const Case cases[] = {
      {run::TestStart::Sale, onTheHour + 5, sale},
      {run::TestStart::Now, onTheHour + 5, onTheHour + 35},
      {run::TestStart::Hour, onTheHour + 5, onTheHour + 3600},
      {run::TestStart::Hour, onTheHour, onTheHour + 3600},
      {run::TestStart::Hour, onTheHour - 1, onTheHour},
  };
  for (const auto& c : cases) {
    // The mode's numeric value indexes the names, so the enum and the name table must keep the
    // same order.
    SCOPED_TRACE(run::kTestStartNames[static_cast<int>(c.mode)]);
    EXPECT_EQ(run::testStartTime(c.mode, sale, c.now), c.want) << "now " << c.now;
  }
  // The summary is a description, not a sum to work out: the range of delays, the workers per
  // delay, then the step.
  EXPECT_EQ(run::testStreamSummary({}), "(0~50) * 3 / 5");
}

TEST(MonitorOptions, EveryFieldIsAnIntegerOrRefusedByName) {
  // The values all differ, so a field read from the wrong label shows up in the checks below.
  const tui::FormData good = {
      {"Count", std::string("2")},           {"Activity ID", std::string("100001")},
      {"Lottery ID", std::string("200001")}, {"Interval", std::string("233")},
      {"Times", std::string("0")},           {"End Time", std::string("1700006400")}};
  const auto read = run::parseMonitorOptions(good);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->count, 2);
  EXPECT_EQ(read->actId, 100001);
  EXPECT_EQ(read->lotteryId, 200001);
  EXPECT_EQ(read->interval, 233);
  EXPECT_EQ(read->times, 0);
  EXPECT_EQ(read->endTime, 1'700'006'400);

  // Walking the parser's own field table means that a field added there is tried with bad input
  // too.
  for (const auto& f : run::kMonitorFields) {
    // "12a" and "1.5" both begin with digits, so a parser that stopped at the first other
    // character would wrongly accept them.
    for (const char* bad : {"", "12a", "1.5"}) {
      SCOPED_TRACE(std::string(f.label) + " = '" + bad + "'");
      // A fresh copy for each try leaves just one bad field, so the label in the refusal can only
      // come from that one.
      tui::FormData data = good;
      data[f.label] = std::string(bad);
      const auto got = run::parseMonitorOptions(data);
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message.find("\"" + std::string(f.label) + "\""), std::string::npos)
          << got.error().message;
    }
  }
}

TEST(MonitorOptions, EndTimeDefaultsToTheComingLocalMidnight) {
  constexpr int64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  {
    ScopedTz utc("UTC0");
    // From 22:13:20 to midnight is 1 h 46 min 40 s, or 6400 seconds.
    EXPECT_EQ(run::comingMidnight(now), 1'700'006'400);
    EXPECT_EQ(run::comingMidnight(1'700'006'400), 1'700'092'800) << "at midnight: the next one";
  }
  {
    // In a POSIX zone string the sign is reversed: CST-8 is eight hours ahead of UTC. The separate
    // block ends the UTC setting before this one begins.
    ScopedTz shanghai("CST-8");  // already 06:13:20 on the 15th there
    // From 06:13:20 to the next midnight is 17 h 46 min 40 s, or 64000 seconds after now.
    EXPECT_EQ(run::comingMidnight(now), 1'700'064'000);
  }
}

}  // namespace
