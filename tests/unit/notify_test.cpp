// The notices of a run: the bytes that ring the terminal, the webhook's JSON, the outcome's words
// first on the summary, and when a run's notices go out.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "notify/notice.hpp"
#include "notify/webhook.hpp"
#include "tui/run/outcome.hpp"
#include "tui/run_notices.hpp"
#include "widgets/application.hpp"
#include "widgets/headless.hpp"

namespace {

using tui::run::DrawnCard;
using tui::run::RunPhase;
using tui::run::RunSnapshot;
using tui::run::Spending;

TEST(NotifyText, ControlCharactersAreStrippedAndTheCutKeepsWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"plain", "Bought: 2 orders", 240, "Bought: 2 orders"},
      {"ESC, BEL and a sequence of its own", "a\x1b]0;pwned\a b\x1b[2J", 240, "a]0;pwned b[2J"},
      {"line breaks and tabs become blanks", "one\ntwo\tthree\r", 240, "one two three "},
      {"DEL and NUL", std::string("x\x7fy\0z", 5), 240, "xyz"},
      {"C1 controls (CSI U+009B, ST U+009C)",
       "a\xc2\x9b"
       "31mb\xc2\x9c",
       240, "a31mb"},
      {"a stray byte that is not UTF-8",
       "a\x9b"
       "c\xff\xe4",
       240, "ac"},
      {"CJK kept, cut before a character that does not fit", "冬日典藏", 7, "冬日"},
      {"a non-breaking space is no control",
       "a\xc2\xa0"
       "b",
       240,
       "a\xc2\xa0"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::cleanText(c.text, c.max), c.want) << c.name;
}

TEST(NotifyTerminal, BellThenBothDesktopSequencesPlainOrThroughTmux) {
  notify::Notice n;
  n.title = "salvo: bought; 2\x1b";
  n.message = "Bought: 2 orders\a for 9.80;\nB-coins";
  struct Case {
    bool tmux;
    std::string want;
  } cases[] = {
      {false,
       "\a"
       "\x1b]777;notify;salvo: bought, 2;Bought: 2 orders for 9.80; B-coins\a"
       "\x1b]9;Bought: 2 orders for 9.80; B-coins\a"},
      {true,
       "\a"
       "\x1bPtmux;\x1b\x1b]777;notify;salvo: bought, 2;Bought: 2 orders for 9.80; B-coins\a\x1b\\"
       "\x1bPtmux;\x1b\x1b]9;Bought: 2 orders for 9.80; B-coins\a\x1b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::terminalBytes(n, c.tmux), c.want) << c.tmux;
}

// The account of every case has its credentials set; the run's texts carry them in several
// forms (as a page might echo them), and none may reach the webhook.
TEST(NotifyWebhook, TheBodyHasTheSixFieldsAndNoCredentialOfTheAccount) {
  struct Case {
    const char* name;
    config::Account account;
  } cases[] = {
      {"cookies",
       {{},
        {},
        {config::Secret("sessdata-5f3a9c"), config::Secret("vorojct-77aa10"), "123456",
         config::Secret("ckmd5-0bb2e1"), config::Secret("sid-4411ab"), "buvid"}}},
      {"tokens", {config::Secret("accesskey-9e8d7c6b"), config::Secret("refresh/token+31="), {}}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> secrets = config::SecretValues(c.account);
    ASSERT_FALSE(secrets.empty()) << c.name;
    std::string echoed;
    for (const auto& s : secrets) echoed += s + " access_key=" + s + " %22" + s + "%22 ";

    // A run whose failure and last reply echo them: its notices are built from counts alone.
    RunSnapshot s;
    s.phase = RunPhase::Done;
    s.workers = s.sent = 2;
    s.accepted = 1;
    s.refused[206101] = 1;
    s.spending = Spending::Bcoins;
    s.perAccepted = 4900;
    s.failure = "warm-up: " + echoed;
    s.lastReply = echoed;
    s.rewards = {echoed};
    for (const notify::Notice& n : {tui::run::endedNotice(s, "sale at 2024-05-01 20:00:00"),
                                    tui::run::firedNotice(s, "sale at 2024-05-01 20:00:00")}) {
      const std::string body = notify::webhookBody(n, secrets);
      const auto json = nlohmann::ordered_json::parse(body);
      std::vector<std::string> keys;
      for (const auto& item : json.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"title", "message", "run", "outcome", "accepted",
                                                "spent"}));
      for (const auto& secret : secrets)
        EXPECT_EQ(body.find(secret), std::string::npos) << c.name << ": " << body;
    }
    // And a notice whose own texts carry them, should one ever be built so.
    notify::Notice n{echoed, echoed, echoed, "accepted", 1, echoed};
    const std::string body = notify::webhookBody(n, secrets);
    for (const auto& secret : secrets)
      EXPECT_EQ(body.find(secret), std::string::npos) << c.name << ": " << body;
    EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded());
  }
}

TEST(NotifyWebhook, TheEndedBodySaysWhatWasBoughtAndSpent) {
  RunSnapshot s;
  s.phase = RunPhase::Done;
  s.workers = s.sent = 3;
  s.accepted = 2;
  s.refused[206101] = 1;
  s.spending = Spending::Bcoins;
  s.perAccepted = 4900;
  const auto json = nlohmann::json::parse(
      notify::webhookBody(tui::run::endedNotice(s, "sale at 2024-05-01 20:00:00"), {}));
  EXPECT_EQ(json, nlohmann::json::parse(R"({"title":"salvo: bought 2",
      "message":"Bought: 2 orders for 9.80 B-coins","run":"sale at 2024-05-01 20:00:00",
      "outcome":"accepted","accepted":2,"spent":"9.80 B-coins"})"));
}

TEST(NotifyWebhook, TheRecordsNameOnlyTheSchemeAndHost) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://ntfy.sh/my-secret-topic?auth=tk", "https://ntfy.sh"},
      {"http://user:pass@127.0.0.1:8080/hook", "http://127.0.0.1:8080"},
      {"https://hooks.example#frag", "https://hooks.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::webhookOrigin(c.url), c.want) << c.url;
}

RunSnapshot ended(Spending spending, std::int64_t per, std::int64_t accepted,
                  std::map<std::int64_t, std::int64_t> refused, std::int64_t lost = 0,
                  std::map<long, std::int64_t> foreign = {}, std::vector<DrawnCard> cards = {}) {
  RunSnapshot s;
  s.phase = RunPhase::Done;
  s.spending = spending;
  s.perAccepted = per;
  s.accepted = accepted;
  s.refused = std::move(refused);
  s.transportErrors = lost;
  s.foreign = std::move(foreign);
  s.cards = std::move(cards);
  s.sent = s.workers = accepted + lost;
  for (const auto& [code, n] : s.refused) s.sent = s.workers += n;
  for (const auto& [status, n] : s.foreign) s.sent = s.workers += n;
  return s;
}

// The same run, buying `item`.
RunSnapshot of(std::string item, RunSnapshot s) {
  s.item = std::move(item);
  return s;
}

constexpr const char* kLottery = "冬日典藏-第一弹";

std::vector<DrawnCard> cardsNamed(std::vector<std::pair<std::string, std::string>> names) {
  std::vector<DrawnCard> cards;
  for (auto& [name, scarcity] : names) cards.push_back({name, scarcity, "1", "2"});
  return cards;
}

TEST(RunOutcomeText, TheFirstLinesSayWhatWasBoughtAndWhatItCost) {
  struct Case {
    const char* name;
    RunSnapshot s;
    const char* want;
  } cases[] = {
      {"B-coin orders of a lottery, some refused",
       of(kLottery, ended(Spending::Bcoins, 4900, 2, {{206101, 18}})),
       "Bought: 2 orders of 冬日典藏-第一弹 for 9.80 B-coins\nRefused 18: none left (code 206101)"},
      {"coupon draws, the cards by name and the same card counted",
       of(kLottery, ended(Spending::Coupons, 1, 1, {}, 0, {},
                          cardsNamed({{"雪夜", "UR"}, {"冬至", "R"}, {"冬至", "R"}}))),
       "Bought: 1 draw of 冬日典藏-第一弹 for 1 coupon\nDrew 3 cards: 雪夜 (UR), 冬至 (R) × 2"},
      {"many different cards: a few names, the rest counted",
       of(kLottery, ended(Spending::Coupons, 1, 4, {}, 0, {},
                          cardsNamed({{"a", "N"},
                                      {"b", "N"},
                                      {"c", "R"},
                                      {"d", "N"},
                                      {"e", "N"},
                                      {"f", "N"},
                                      {"a", "N"},
                                      {"g", "SR"},
                                      {"f", "N"},
                                      {"", ""}}))),
       "Bought: 4 draws of 冬日典藏-第一弹 for 4 coupons\nDrew 10 cards: a (N) × 2, b (N), c (R), "
       "d "
       "(N), e (N) and 4 others"},
      {"a card without a name or scarcity",
       ended(Spending::Coupons, 1, 1, {}, 0, {}, cardsNamed({{"", ""}})),
       "Bought: 1 draw for 1 coupon\nDrew 1 card: a card without a name"},
      {"play package orders", of("小会礼包", ended(Spending::Bcoins, 19900, 2, {})),
       "Bought: 2 orders of 小会礼包 for 39.80 B-coins"},
      {"an unnamed run, some lost", ended(Spending::Coupons, 2, 2, {}, 1),
       "Bought: 2 draws for 4 coupons\nNo answer for 1 lost on the wire"},
      {"a run that spends nothing", ended(Spending::Nothing, 0, 3, {}), "Accepted: 3 requests"},
      {"every order refused for one reason",
       of(kLottery, ended(Spending::Bcoins, 4900, 0, {{206101, 20}})),
       "Nothing bought: all 20 orders of 冬日典藏-第一弹 refused — none left (code 206101)\n"
       "Nothing spent"},
      {"refused for several reasons, some lost",
       ended(Spending::Bcoins, 4900, 0, {{-412, 8}, {6017001, 12}}, 2),
       "Nothing bought: 20 orders refused — code -412 × 8, not on sale yet (code 6017001) × 12; "
       "2 lost on the wire\nNothing spent"},
      {"no answer at all", of(kLottery, ended(Spending::Coupons, 1, 0, {}, 2, {{502, 1}})),
       "Nothing bought: no answer from the service for 冬日典藏-第一弹 — 2 lost on the wire, 1 "
       "reply not from the service (HTTP 502)\nNothing spent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tui::run::outcomeLines(c.s), c.want) << c.name;
    // The summary opens with them.
    EXPECT_EQ(tui::run::summaryText(c.s, "card.log").rfind(c.want, 0), 0u) << c.name;
  }
}

// The notice of the end says what was bought and the cards by name, on one line.
TEST(RunOutcomeText, TheEndedNoticeNamesTheItemAndTheCards) {
  const auto n = tui::run::endedNotice(
      of(kLottery, ended(Spending::Coupons, 1, 2, {}, 0, {}, cardsNamed({{"雪夜", "UR"}}))),
      "sale at 2024-05-01 20:00:00");
  EXPECT_EQ(n.message, "Bought: 2 draws of 冬日典藏-第一弹 for 2 coupons; Drew 1 card: 雪夜 (UR)");
  EXPECT_EQ(n.title, "salvo: bought 2");
  EXPECT_EQ(n.spent, "2 coupons");
}

// A fake set of outlets that records what went where.
struct Recorded {
  std::vector<std::string> terminal;
  std::vector<std::pair<std::string, std::string>> posts;
  tui::NoticeOutlets outlets(std::string webhook) {
    tui::NoticeOutlets o;
    o.terminal = [this](std::string bytes) { terminal.push_back(std::move(bytes)); };
    o.webhook = std::move(webhook);
    o.post = [this](std::string url, std::string body) { posts.emplace_back(url, body); };
    return o;
  }
};

TEST(RunNoticesTiming, OneNoticeWhenTheRunFiresAndOneWhenItEnds) {
  Recorded rec;
  const auto out = rec.outlets("http://127.0.0.1:9/hook");
  tui::RunNotices notices;
  RunSnapshot s;
  s.phase = RunPhase::Ready;
  s.workers = 2;
  s.item = kLottery;
  notices.observe(s, out);
  EXPECT_TRUE(rec.terminal.empty()) << "nothing before the first request goes out";
  s.phase = RunPhase::Firing;
  s.sent = 1;
  notices.observe(s, out);
  s.sent = 2;
  notices.observe(s, out);
  ASSERT_EQ(rec.terminal.size(), 1u);
  EXPECT_NE(rec.terminal[0].find("\x1b]777;notify;salvo: firing;Firing: 2 requests go out for the "
                                 "sale of 冬日典藏-第一弹 at "),
            std::string::npos)
      << rec.terminal[0];
  s = of(kLottery, ended(Spending::Coupons, 1, 0, {{206101, 2}}));
  notices.observe(s, out);
  notices.observe(s, out);
  ASSERT_EQ(rec.terminal.size(), 2u);
  EXPECT_EQ(rec.terminal[1].front(), '\a');
  EXPECT_NE(rec.terminal[1].find("\x1b]9;Nothing bought: all 2 draws of 冬日典藏-第一弹 refused"),
            std::string::npos)
      << rec.terminal[1];
  ASSERT_EQ(rec.posts.size(), 2u);
  EXPECT_EQ(rec.posts[0].first, "http://127.0.0.1:9/hook");
  EXPECT_EQ(nlohmann::json::parse(rec.posts[0].second)["outcome"], "firing");
  EXPECT_EQ(nlohmann::json::parse(rec.posts[1].second)["outcome"], "nothing accepted");
  EXPECT_EQ(nlohmann::json::parse(rec.posts[1].second)["run"].get<std::string>().rfind(
                "sale of 冬日典藏-第一弹 at ", 0),
            0u)
      << rec.posts[1].second;
}

TEST(RunNoticesTiming, ARunThatEndedBetweenTwoLooksGetsBothAndNoWebhookWithoutAUrl) {
  Recorded rec;
  tui::RunNotices notices;
  notices.observe(ended(Spending::Bcoins, 4900, 1, {}), rec.outlets(""));
  ASSERT_EQ(rec.terminal.size(), 2u);
  EXPECT_NE(rec.terminal[0].find("salvo: firing"), std::string::npos);
  EXPECT_NE(rec.terminal[1].find("salvo: bought 1;Bought: 1 order for 4.90 B-coins"),
            std::string::npos);
  EXPECT_TRUE(rec.posts.empty());
}

// The bytes reach the terminal after the frame of the turn that asked for them, once.
TEST(NotifyTerminal, PassedThroughAfterTheFrameOnce) {
  auto backend = std::make_shared<widgets::HeadlessBackend>(40, 10);
  widgets::Application app(backend);
  ASSERT_TRUE(app.step());
  const int frames = backend->frameCount();
  app.queueUpdateDraw([&app] { app.passThrough("\a"); });
  EXPECT_EQ(backend->passedThrough(), "");
  ASSERT_TRUE(app.step());
  EXPECT_EQ(backend->passedThrough(), "\a");
  EXPECT_GT(backend->frameCount(), frames);
  ASSERT_TRUE(app.step());
  EXPECT_EQ(backend->passedThrough(), "\a");
}

}  // namespace
