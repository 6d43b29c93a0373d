// The run's status: countdown text, the phase line, when a run counts as finished, the summary.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "request/answer.hpp"
#include "tui/run/run_status.hpp"

namespace tui::run {
namespace {

// A worker's reply of `status` with `body`, as the run's workers hand it to the status.
void reply(RunStatus& s, std::string body,
           std::optional<std::chrono::nanoseconds> firingError = std::nullopt, long status = 200) {
  net::HttpReply r;
  r.status = status;
  r.body = std::move(body);
  s.replied(request::answerOf(r), firingError);
}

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

// The one-line phase (the home screen's, not redrawn as time passes) never reads the time until
// the address is fixed against an unset "now": no "fixed in" there, while the ticking status
// line keeps it.
TEST(RunStatusText, PhaseSummarySaysNoTimeUntilTheAddressIsFixed) {
  RunStatus status(1'797'694'311'000);
  status.choosingAddress(1'797'694'301'000);
  EXPECT_EQ(phaseSummary(status.snapshot()), "choosing address: probing");
  EXPECT_NE(statusLine(status.snapshot(), 1'797'694'291'000, std::nullopt).find("fixed in 10.0s"),
            std::string::npos);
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
    reply(*status, R"({"code":0})", std::chrono::microseconds(40));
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
  reply(status, R"({"code":-429})");
  EXPECT_EQ(status.snapshot().failure, "");
  EXPECT_TRUE(status.snapshot().finished());
  // A failure of a phase stays whatever replies follow.
  status.fail("warm-up", "http: reset");
  reply(status, R"({"code":0})");
  EXPECT_EQ(status.snapshot().failure, "warm-up: http: reset");
}

TEST(RunStatusText, SummaryListsEveryCardAndCountsRefusalsByCode) {
  RunStatus status(0, Spending::Coupons, 2);
  status.expectWorkers(4);
  for (int i = 0; i < 4; ++i) status.fired();
  reply(status, R"({"code":0})", std::chrono::microseconds(100));
  reply(status, R"({"code":206101})", std::chrono::microseconds(300));
  reply(status, R"({"code":206101})");
  reply(status, R"({"code":-412})", std::chrono::microseconds(200));
  status.drawn({{"晴空", "普卡", "11", "0001"}, {"星河", "大隐藏", "12", "0002"}});
  status.drawn({{"落叶", "特普", "13", "0003"}});
  status.claimed("典藏卡A");
  const std::string text = summaryText(status.snapshot(), "/tmp/log/card.log");
  for (const char* part :
       {"sent 4 of 4", "accepted 1", "refused 3 (code -412 × 1, code 206101 none left × 2)",
        "transport errors 0", "Cards drawn: 3", "name | scarcity | card id | serial no.",
        "晴空 | 普卡 | 11 | 0001", "星河 | 大隐藏 | 12 | 0002", "落叶 | 特普 | 13 | 0003",
        "Rewards claimed: 典藏卡A", "Coupons spent: 2",
        "Firing error p50 200µs · p99 300µs (sent − instant, corrected clock; 3 replies)",
        "Last reply: {\"code\":-412}", "Log: /tmp/log/card.log"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// A gateway's page, an empty body or JSON without an integer code is no acceptance: nothing is
// counted as bought or spent, and such replies are counted apart from the service's refusals.
TEST(RunStatusModel, OnlyTheServicesOwnAnswerCountsAsAccepted) {
  RunStatus status(0, Spending::Bcoins, 19900);
  const std::pair<long, const char*> replies[] = {
      {502, "<html><body>busy</body></html>"},
      {200, "<html><body>busy</body></html>"},
      {200, R"({"data":{"order_id":"x"}})"},
      {200, R"({"code":"0"})"},
      {200, ""},
  };
  status.expectWorkers(std::size(replies));
  for (const auto& [code, body] : replies) {
    status.fired();
    reply(status, body, std::nullopt, code);
  }
  const RunSnapshot s = status.snapshot();
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.accepted, 0);
  EXPECT_TRUE(s.refused.empty());
  EXPECT_EQ(s.foreign, (std::map<long, std::int64_t>{{200, 4}, {502, 1}}));
  EXPECT_EQ(outcomeOf(s), RunOutcome::Failed);
  const std::string text = summaryText(s, "card.log");
  for (const char* part : {"accepted 0 · refused 0 · not the service's answer 5 (HTTP 200 × 4, "
                           "HTTP 502 × 1) · transport errors 0",
                           "B-coins spent: 0.00"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The end says how the run went, in its word and its colour, with the refusals in words.
TEST(RunStatusText, TheEndIsWordedAndColouredByOutcome) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, std::string>> replies;
    int transportErrors;
    RunOutcome outcome;
    const char* line;  // after the countdown
  } cases[] = {
      {"something accepted",
       {{200, R"({"code":0})"}, {200, R"({"code":206101})"}},
       1,
       RunOutcome::Accepted,
       "[green]done[-]\n1 accepted, 0 cards, refused 1 (206101 none left × 1)"},
      {"accepted under another status",
       {{500, R"({"code":0})"}},
       0,
       RunOutcome::Accepted,
       "[green]done[-]\n1 accepted, 0 cards"},
      {"every order refused",
       {{200, R"({"code":-400})"},
        {200, R"({"code":6017001})"},
        {200, R"({"code":6017001})"},
        {502, "<html></html>"}},
       0,
       RunOutcome::NothingAccepted,
       "[yellow]nothing accepted[-]\nrefused 3 (-400 × 1, 6017001 not on sale yet × 2)"},
      {"only gateway pages and resets",
       {{502, "<html><body>busy</body></html>"}},
       2,
       RunOutcome::Failed,
       "[red]failed[-]\nno answer from the service: 2 transport errors, 1 reply not from the "
       "service (HTTP 502 × 1)"},
      {"only resets",
       {},
       1,
       RunOutcome::Failed,
       "[red]failed[-]\nno answer from the service: 1 transport error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunStatus status(1000);
    status.expectWorkers(static_cast<std::int64_t>(c.replies.size()) + c.transportErrors);
    for (int i = 0; i < c.transportErrors; ++i) status.transportError("http: reset");
    for (const auto& [code, body] : c.replies) reply(status, body, std::nullopt, code);
    const RunSnapshot s = status.snapshot();
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(outcomeOf(s), c.outcome);
    const std::string line = statusLine(s, 2000, std::nullopt);
    EXPECT_EQ(line.substr(0, line.find('\n', line.find('\n') + 1)),
              std::string("T + 00:01.0 \u00b7 ") + c.line);
  }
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
