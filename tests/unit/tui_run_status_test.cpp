// The run's status: countdown text, the phase line, when a run counts as finished, the summary.

#include <gtest/gtest.h>

#include <memory>

#include "tui/run/run_status.hpp"

namespace tui::run {
namespace {

TEST(RunStatusText, CountdownRoundsTowardTheSale) {
  struct Case {
    std::int64_t now, sale;
    const char* text;
  } cases[] = {
      {0, 65'300, "T \u2212 01:05.3"},
      {0, 1, "T \u2212 00:00.1"},  // never "T − 00:00.0" while time is left
      {1000, 1000, "T + 00:00.0"},
      {1250, 1000, "T + 00:00.2"},
      {0, 6'000'000, "T \u2212 100:00.0"},
      {3'600'000 + 1000, 0, "T + 60:01.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(countdownText(c.now, c.sale), c.text) << c.now << " " << c.sale;
}

TEST(RunStatusText, PercentilesByNearestRank) {
  EXPECT_FALSE(percentiles50and99({}));
  EXPECT_EQ(percentiles50and99({7}), (std::pair<std::int64_t, std::int64_t>{7, 7}));
  std::vector<std::int64_t> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentiles50and99(hundred), (std::pair<std::int64_t, std::int64_t>{50, 99}));
  // One late request among three: the 99th percentile is that one, not hidden by the rest.
  EXPECT_EQ(percentiles50and99({3, 900, 1}), (std::pair<std::int64_t, std::int64_t>{3, 900}));
}

TEST(RunStatusText, PhaseLineShowsBestAddressFailureInRedAndEscapesTags) {
  RunStatus status(100'000);
  status.choosingAddress(90'000);
  const BestNow best{"127.0.0.2", std::chrono::microseconds(1500)};
  EXPECT_EQ(statusLine(status.snapshot(), 80'000, best),
            "T \u2212 00:20.0 \u00b7 choosing address[-]\nbest 127.0.0.2 (avg 1.5ms), fixed in "
            "10.0s");
  status.clientsMade(std::string("127.0.0.2"));
  status.fail("warm-up", "http: [red] connection refused");
  const std::string line = statusLine(status.snapshot(), 98'000, std::nullopt);
  EXPECT_NE(line.find("clients made[-]\non 127.0.0.2"), std::string::npos) << line;
  EXPECT_NE(line.find("\n[red]failed: warm-up: http: [[red] connection refused[-]"),
            std::string::npos)
      << line;
  // Only the first failure stays: later ones usually follow from it.
  status.fail("service unreachable", "x");
  EXPECT_EQ(status.snapshot().failure, "warm-up: http: [red] connection refused");
}

TEST(RunStatusModel, FinishedOnlyWhenEveryWorkerIsInAndNoDrawRuns) {
  auto status = std::make_shared<RunStatus>(0);
  status->expectWorkers(2);
  status->fired();
  status->fired();
  EXPECT_EQ(status->snapshot().phase, RunPhase::Firing);
  {
    // A draw started by the first reply, before that reply is counted.
    JobGuard draw(status);
    status->replied(0, "{\"code\":0}", std::chrono::microseconds(40));
    status->transportError("http: reset");
    EXPECT_FALSE(status->snapshot().finished()) << "a draw is still under way";
    JobGuard moved(std::move(draw));  // a guard moved into a coroutine frame counts once
    EXPECT_EQ(status->snapshot().jobs, 1);
  }
  const RunSnapshot s = status->snapshot();
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.jobs, 0);
  EXPECT_EQ(s.accepted, 1);
  EXPECT_EQ(s.transportErrors, 1);
  // A transport error after a reply is not the service being unreachable.
  EXPECT_EQ(s.failure, "");
}

TEST(RunStatusModel, EveryRequestFailingOnTheWireIsAFailure) {
  RunStatus status(0);
  status.expectWorkers(3);
  for (int i = 0; i < 3; ++i) status.fired();
  status.transportError("http: Couldn't connect to server");
  status.transportError("http: Connection reset");
  EXPECT_EQ(status.snapshot().failure, "service unreachable: http: Couldn't connect to server");
  // The first requests of a run lost to a reset, then a reply: the service is there after all.
  status.replied(-429, "{}", std::nullopt);
  EXPECT_EQ(status.snapshot().failure, "");
  EXPECT_TRUE(status.snapshot().finished());
  // A failure of a phase stays whatever replies follow.
  status.fail("warm-up", "http: reset");
  status.replied(0, "{}", std::nullopt);
  EXPECT_EQ(status.snapshot().failure, "warm-up: http: reset");
}

TEST(RunStatusText, SummaryListsEveryCardAndCountsRefusalsByCode) {
  RunStatus status(0, Spending::Coupons, 2);
  status.expectWorkers(4);
  for (int i = 0; i < 4; ++i) status.fired();
  status.replied(0, "{}", std::chrono::microseconds(100));
  status.replied(206101, "{}", std::chrono::microseconds(300));
  status.replied(206101, "{}", std::nullopt);
  status.replied(-412, "{\"code\":-412}", std::chrono::microseconds(200));
  status.drawn({{"晴空", "普卡", "11", "0001"}, {"星河", "大隐藏", "12", "0002"}});
  status.drawn({{"落叶", "特普", "13", "0003"}});
  status.claimed("典藏卡A");
  const std::string text = summaryText(status.snapshot(), "/tmp/log/card.log");
  for (const char* part :
       {"sent 4 of 4", "accepted 1", "refused 3 (code -412 × 1, code 206101 × 2)",
        "transport errors 0", "Cards drawn: 3", "name | scarcity | card id | serial no.",
        "晴空 | 普卡 | 11 | 0001", "星河 | 大隐藏 | 12 | 0002", "落叶 | 特普 | 13 | 0003",
        "Rewards claimed: 典藏卡A", "Coupons spent: 2",
        "Firing error p50 200µs · p99 300µs (sent − instant, corrected clock; 3 replies)",
        "Last reply: {\"code\":-412}", "Log: /tmp/log/card.log"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(RunStatusText, DrawnCardsReadEveryItemOfTheReply) {
  const net::JsonReader reply(
      R"({"code":0,"data":{"item_list":[)"
      R"({"card_item":{"card_type_info":{"name":"A","scarcity":40},"card_info":{"card_id":5,"card_no":"0007"}}},)"
      R"({"card_item":{"card_type_info":{"name":"B","scarcity":99},"card_info":{"card_id":6,"card_no":"0008"}}}]}})");
  EXPECT_EQ(drawnCards(reply),
            (std::vector<DrawnCard>{{"A", "大隐藏", "5", "0007"}, {"B", "", "6", "0008"}}));
}

}  // namespace
}  // namespace tui::run
