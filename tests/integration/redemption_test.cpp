// Redemption and target-number redemption against the emulated service: the details read before
// the wait, the check around the start time, the relay polls and the watch with its claim volleys.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "request/option.hpp"
#include "run_fixture.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/redemption.hpp"
#include "tui/run/target_redemption.hpp"

namespace {

using salvo_test::json;
using salvo_test::ojson;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr const char* kHomeDetail = "/x/vas/dlc_act/lottery_home_detail";
constexpr const char* kAssetBag = "/x/vas/dlc_act/asset_bag";
constexpr const char* kDrawReward = "/x/vas/dlc_act/collect_redeem/draw_reward";
constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";

// Truncated to whole seconds, so a start built as nowSeconds() + 2 lies more than one and at most
// two seconds ahead: at 1000.9 it gives 1002, which is 1.1 s away.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the first value under this name, still percent-encoded. An absent name and an empty
// value both come back as "", so a check against "" cannot tell them apart.
std::string param(const std::string& encoded, const std::string& name) {
  std::size_t at = 0;
  // With "a=1&b=2" (7 characters) the parts begin at 0 and 4; the last part ends at 7, `at`
  // becomes 8 and the loop stops.
  while (at <= encoded.size()) {
    const std::size_t end = std::min(encoded.find('&', at), encoded.size());
    const std::string part = encoded.substr(at, end - at);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
    at = end + 1;
  }
  return "";
}

// Compares names exactly, case included, and gives "" both for a missing header and for one sent
// empty.
std::string header(const json& entry, const std::string& name) {
  for (const auto& h : entry["headers"])
    if (h[0] == name) return h[1];
  return "";
}

class RedemptionTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to stop by itself before it touches the fixture's members.
    if (IsSkipped() || HasFatalFailure()) return;
    timings_.longAttempts = 50;
  }

  // The context shares base_, so what collectDraw writes to the request, such as the activity id,
  // can be read from base_ afterwards. The clock and task group are plain pointers into the
  // fixture, which has to outlive every coroutine given this context.
  run::RedemptionContext redemption(std::chrono::seconds window = 30s) {
    run::RedemptionContext ctx;
    ctx.request = base_;
    ctx.logger = log_;
    ctx.clock = &clock_.local();
    ctx.tasks = &engine().tasks();
    ctx.claim = [engine = &engine(), client = base_](int64_t id, std::string name) {
      return engine->drawRewardLong(client, id, std::move(name));
    };
    ctx.timings.window = window;
    return ctx;
  }

  // Leaves the timings at their defaults; tests that depend on the pace overwrite them on the
  // returned context before starting the watch.
  run::WatchContext watch(std::shared_ptr<run::RelayPool> relays,
                          std::shared_ptr<request::Request> drawReq) {
    run::WatchContext ctx;
    ctx.relays = std::move(relays);
    ctx.drawReq = std::move(drawReq);
    ctx.logger = log_;
    ctx.clock = &clock_.local();
    ctx.tasks = &engine().tasks();
    return ctx;
  }

  /// The session of one option form "Save" through the emulator's relay.
  run::TargetSession session(run::RelayPool& pool, int64_t clients = 2, std::string proxy = "") {
    run::TargetOptions o;
    o.actId = 100001;
    o.lotteryId = 200001;
    // An empty proxy stands for the emulator's own SOCKS5 relay. An explicit one lets a test add a
    // relay that cannot be reached.
    o.proxyUrl = proxy.empty() ? relayUrl() : proxy;
    o.clients = clients;
    return onLoop([&] { return run::setUpTarget(*base_, pool, o); });
  }
  std::string relayUrl() { return "socks5://127.0.0.1:" + std::to_string(emu().info().socksPort); }

  // Runs fn on the loop's context and blocks until it is done, which is what makes capturing by
  // reference sound. Must be called from the test thread: on the thread running the loop, get()
  // would wait for work that same thread has to do.
  template <class Fn>
  auto onLoop(Fn fn) -> decltype(fn()) {
    auto done = asio::co_spawn(
        loop_->context(), [&]() -> asio::awaitable<decltype(fn())> { co_return fn(); },
        asio::use_future);
    return done.get();
  }
  // Same rule as onLoop, for a whole coroutine. An exception thrown inside it is rethrown here by
  // get().
  template <class T>
  T await(asio::awaitable<T> task) {
    return asio::co_spawn(loop_->context(), std::move(task), asio::use_future).get();
  }
  // The assertion ends this helper and not the calling test, so after a timeout the test is marked
  // as failed but carries on with its remaining checks.
  void idle(std::chrono::seconds timeout = 30s) {
    ASSERT_TRUE(engine().waitIdle(timeout)) << engine().activeTasks() << " tasks still running";
  }

  /// One activity, one lottery owning `owned` items, with `rewards`.
  void scenario(json rewards, int64_t owned = 0, bool withLottery = true) {
    json lottery = {
        {"lottery_id", 200001}, {"lottery_name", "第一弹"},     {"goods_id", 61255010259456},
        {"price", 9900},        {"discount_price", 4900},       {"start_in", -60},
        {"owned", owned},       {"rewards", std::move(rewards)}};
    json act = {{"act_id", 100001},
                {"act_title", "冬日典藏"},
                {"tag", "典藏"},
                {"lotteries", withLottery ? json::array({lottery}) : json::array()}};
    emu().service("scenario", {{"activities", json::array({act})}});
  }
  static json reward(int64_t id, int type, int64_t required, std::optional<double> appearIn = {}) {
    json r = {{"collect_id", id},
              {"redeem_item_type", type},
              {"redeem_item_name", "典藏卡·" + std::to_string(id)},
              {"require_item_amount", required},
              {"issued", 50}};
    // The key is left out altogether when no delay is given, so such a reward belongs to the list
    // from the outset.
    if (appearIn) r["appear_in"] = *appearIn;
    return r;
  }
};

// ---- redemption mode

TEST_F(RedemptionTest, DetailsNumberRowsAmongAllEntriesAndKnowOnlyKindOne) {
  struct Case {
    const char* name;
    bool withLottery;
    int64_t lotteryId;
    std::vector<int64_t> positions, ids;
  };
  // Positions are zero-based indexes into the full reward list. Kinds 9, 1, 2, 1 keep the entries
  // at 1 and 3, with ids 2 and 4; skipped kinds still take up a position.
  const Case cases[] = {
      {"kinds 9, 1, 2, 1", true, 200001, {1, 3}, {2, 4}},
      // No lottery listed: lottery 0 is asked for, and its refusal gives no rows.
      {"no lottery", false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case afresh, since the checks below expect exactly one detail request per case.
    emu().reset();
    scenario({reward(1, 9, 1), reward(2, 1, 3), reward(3, 2, 1), reward(4, 1, 9)}, 0,
             c.withLottery);
    const run::RedemptionDetails d = await(run::collectDraw(redemption(), 100001, 1234));
    EXPECT_EQ(base_->activityId, 100001);
    EXPECT_EQ(d.lotteryId, c.lotteryId);
    EXPECT_EQ(d.actTitle, "冬日典藏");
    EXPECT_EQ(d.lotteryName, c.withLottery ? "第一弹" : "");
    std::vector<int64_t> positions, ids;
    for (const auto& r : d.rows) {
      positions.push_back(r.position);
      ids.push_back(r.collectId);
    }
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(ids, c.ids);
    // The known set is the baseline that collectDrawRewardCheck later compares against, so it has
    // to match the rows one for one.
    EXPECT_EQ(d.known->size(), c.ids.size());
    const auto asked = requests(kHomeDetail);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(param(asked[0]["raw_query"], "lottery_id"), std::to_string(c.lotteryId));
  }
}

TEST_F(RedemptionTest, AStartTimeLongPastSendsTheWarmUpAndNoPoll) {
  scenario({reward(2, 1, 3)});
  auto known = std::make_shared<run::KnownRewards>();
  // The default window is 30 s and the start lies 31 s back, so the window has already closed. The
  // known set is empty, so a poll would have taken reward 2 for a new one.
  await(run::collectDrawRewardCheck(redemption(), known, 100001, 200001, nowSeconds() - 31));
  idle();
  EXPECT_EQ(requests(kHomeDetail).size(), 1u);  // the warm-up only
  EXPECT_EQ(records("开始检查新典藏卡").size(), 1u);
  EXPECT_EQ(records("典藏卡兑换结束").size(), 1u);
}

// A reward added at the start time is logged once and, when the account owns enough, claimed
// by the long series; either way polling ends. Rewards present before, and kinds other than 1,
// are never claimed.
TEST_F(RedemptionTest, ANewRewardEndsThePollsAndIsClaimedOnlyWhenOwnedSuffices) {
  struct Case {
    int64_t required;
    bool claimed;
  };
  // Ownership is fixed at 5, which puts the two cases on either side of the limit: needing 5 is
  // enough to claim, needing 6 is not.
  for (const Case c : {Case{5, true}, Case{6, false}}) {
    SCOPED_TRACE(c.required);
    emu().reset();
    // Owned 5: the old reward 9001 is claimable too, and must be left alone.
    scenario({reward(9001, 1, 3), reward(9200, 2, 1, 1.6), reward(9100, 1, c.required, 1.5)}, 5);
    // The log goes on across the cases: count each case's own records.
    const std::size_t addedBefore = records("新增典藏卡").size();
    const std::size_t claimedBefore = records("尝试领取典藏卡成功").size();
    const int64_t start = nowSeconds() + 2;
    const run::RedemptionDetails d = await(run::collectDraw(redemption(5s), 100001, start));
    // Only 9001 may be known at this point. Had 9100 already been listed, it would count as an old
    // reward and the rest of the case would prove nothing.
    ASSERT_EQ(d.known->size(), 1u);
    // The known set and lottery id from the first call are what tie the two phases together; the
    // context itself is built anew.
    await(run::collectDrawRewardCheck(redemption(5s), d.known, 100001, d.lotteryId, start));
    // Claims run as tasks of their own and may outlast the check, so let them finish before
    // counting.
    idle();

    const auto added = records("新增典藏卡");
    ASSERT_EQ(added.size(), addedBefore + 1);
    EXPECT_EQ(added.back()["collect_id"], 9100);
    EXPECT_EQ(added.back()["require_item_amount"], c.required);
    EXPECT_EQ(added.back()["owned_item_amount"], 5);
    const auto claims = requests(kDrawReward);
    // This loop passes trivially when there are no claims; the check after it settles whether
    // there should have been some.
    for (const auto& claim : claims)
      EXPECT_EQ(param(claim["body"], "collect_id"), "9100") << claim["body"];
    EXPECT_EQ(claims.empty(), !c.claimed);
    EXPECT_EQ(records("尝试领取典藏卡成功").size(), claimedBefore + (c.claimed ? 1u : 0u));
    // Ended by the find, long before the window closed.
    EXPECT_TRUE(records("典藏卡兑换结束").empty());
    const auto polls = requests(kHomeDetail);
    ASSERT_FALSE(polls.empty());
    // The journal's times are in nanoseconds. Polling through the whole 5 s window would put the
    // last poll near start + 5, well past this limit of start + 3.
    EXPECT_LT(polls.back()["t_ns"].get<int64_t>(), (start + 3) * 1'000'000'000LL);
  }
}

// ---- target-number redemption

TEST_F(RedemptionTest, RelayPollsCarryTheRelayHeadersAndRotateOnAReplyOrAfterThreeFailures) {
  auto pool = std::make_shared<run::RelayPool>();
  session(*pool, 2);
  // A third relay that refuses every connection.
  session(*pool, 1, "socks5://127.0.0.1:9");
  // Each client of a session counts as one relay: 2 from the first session and 1 from the second.
  ASSERT_EQ(pool->size(), 3u);

  struct Step {
    // The zero-based position of the relay that the next poll will use; the status text counts
    // from one, so index 2 is "relay 3 of 3".
    std::size_t indexAfter;
    bool counted;
    const char* said;  // the start of what the status line hears
  };
  // The dead relay keeps its turn for three failures in a row, then the rotation moves past it.
  const Step steps[] = {
      {1, true, "watching: the last poll read the counts"},
      {2, true, "watching"},
      {2, false, "relay 3 of 3 failed: "},
      {2, false, "relay 3 of 3 failed 2 times in a row: "},
      {0, false, "relay 3 of 3 failed 3 times in a row: "},
      {1, true, "watching"},
  };
  // The six polls use relays 0, 1, 2, 2, 2, 0. The third failure in a row moves the index from 2
  // round to 0, and the final success moves it on to 1.
  for (const auto& s : steps) {
    std::string said;
    auto hear = [&said](const std::string& text) { said = text; };
    const run::IssuedCounts counts = await(run::collectActivity(*pool, *log_, hear));
    EXPECT_EQ(pool->index(), s.indexAfter);
    // A prefix match, because the failure messages end in error text that is not pinned down here.
    EXPECT_EQ(said.rfind(s.said, 0), 0u) << said;
    if (s.counted)
      EXPECT_EQ(counts, (run::IssuedCounts{{9001, 120}, {9002, 8}}));  // kind 1 only
    else
      EXPECT_TRUE(counts.empty());
  }
  const auto polls = requests(kAssetBag);
  // Of six polls only the first, second and last reached the service; the three through the dead
  // relay left no journal entry.
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_TRUE(p["via_relay"].get<bool>());
    EXPECT_EQ(header(p, "x-tarn-ignore"), "true");
    EXPECT_EQ(header(p, "x-tarn-host"), emu().info().apiHost);
    EXPECT_TRUE(p["cookies"].empty());
    EXPECT_EQ(param(p["raw_query"], "act_id"), "100001");
    EXPECT_EQ(param(p["raw_query"], "lottery_id"), "200001");
  }
}

TEST_F(RedemptionTest, EachSaveAddsRelaysAndTheClaimClientCarriesTheFiveCookies) {
  auto pool = std::make_shared<run::RelayPool>();
  session(*pool, 3);
  const run::TargetSession s = session(*pool, 3);
  // A second save appends its relays to those of the first instead of replacing them: 3 + 3.
  EXPECT_EQ(pool->size(), 6u);
  EXPECT_EQ(s.drawReq->activityId, 100001);
  EXPECT_EQ(s.drawReq->lotteryId, 200001);
  std::vector<std::string> names;
  for (const auto& [name, value] : request::wireCookies(*s.drawReq->cookieList()))
    names.push_back(name);
  // Comparing vectors fixes the order of the cookies as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"SESSDATA", "voro_jct", "DedeUserID",
                                             "DedeUserID__ckMd5", "sid"}));
}

// One poll against issued counts 9001 → 120, 9002 → 8.
TEST_F(RedemptionTest, APollFiresDropsOrReportsEachTarget) {
  struct Case {
    const char* name;
    int64_t collectId, target;
    int claims;
    bool kept, near;
  };
  // The number to come next is issued + 1, and a target equal to it fires the volley. Against 120
  // issued, 121 fires, 120 has passed, 122 is near and 123 just waits. A card absent from the
  // reply counts as 0 issued, so its target 1 fires too.
  const Case cases[] = {
      {"issued + 1", 9001, 121, 20, false, false},
      {"issued", 9001, 120, 0, false, false},
      {"below issued", 9002, 3, 0, false, false},
      {"issued + 2", 9001, 122, 0, true, true},
      {"issued + 3", 9001, 123, 0, true, false},
      {"missing card, target 1", 4242, 1, 20, false, false},
  };
  auto pool = std::make_shared<run::RelayPool>();
  const run::TargetSession s = session(*pool, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    auto list = std::make_shared<run::WatchList>(run::WatchList{{c.collectId, c.target}});
    auto pace = std::make_shared<run::PollPace>();
    await(run::watchPoll(watch(pool, s.drawReq), list, pace, 1));
    idle();
    // A target leaves the list both when it fires and when its number has passed, so a later poll
    // cannot fire it again.
    EXPECT_EQ(list->count(c.collectId), c.kept ? 1u : 0u);
    EXPECT_EQ(pace->fast(), c.near);
    const auto claims = requests(kDrawReward);
    EXPECT_EQ(claims.size(), static_cast<std::size_t>(c.claims));
    for (const auto& claim : claims) {
      EXPECT_EQ(param(claim["body"], "collect_id"), std::to_string(c.collectId));
      // Polls travel through a relay without cookies, while claims go straight to the service with
      // the account's five.
      EXPECT_FALSE(claim["via_relay"].get<bool>());
      EXPECT_EQ(claim["cookies"].size(), 5u);
    }
  }
  // Every claim is logged with its reply, whatever the code (the account owns nothing here).
  const auto tried = records("尝试领取典藏卡");
  // Two of the cases fire, with 20 claims each. The log is not cleared between cases, so the first
  // record belongs to target 121.
  ASSERT_EQ(tried.size(), 40u);
  EXPECT_EQ(tried[0]["activity_id"], 100001);
  EXPECT_EQ(tried[0]["target_number"], 121);
  EXPECT_EQ(records("编号快要到了").size(), 1u);
  EXPECT_EQ(records("已经过号").size(), 2u);
}

TEST_F(RedemptionTest, NoTargetsMakesOnePollWhileTheKeepAliveGoesOn) {
  auto pool = std::make_shared<run::RelayPool>();
  const run::TargetSession s = session(*pool, 1);
  run::WatchContext ctx = watch(pool, s.drawReq);
  ctx.timings.slow = 100ms;
  ctx.timings.keepAlive = 150ms;
  onLoop([&] {
    run::collectDrawMonitor(ctx, {});
    return 0;
  });
  // At 100 ms a loop that went on would make about eight polls in this time. The keep-alive, every
  // 150 ms, gets about five turns, and asking for three leaves room for a slow machine.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(requests(kAssetBag).size(), 1u);
  const auto keepAlives = requests(kDrawItem);
  EXPECT_GE(keepAlives.size(), 3u);
  for (const auto& k : keepAlives) {
    EXPECT_TRUE(k["cookies"].empty());
    EXPECT_EQ(param(k["raw_query"], "csrf"), "");
  }
  EXPECT_GT(engine().activeTasks(), 0u);  // the keep-alive
  // The keep-alive runs until this flag is set; without it idle() would time out. The flag is set
  // on the loop, where the watch runs.
  onLoop([&] {
    *ctx.stopKeepAlive = true;
    return 0;
  });
  idle();
}

// Slow polls until the card is two away, fast ones from then on, and the volley at one away.
TEST_F(RedemptionTest, TheWatchSpeedsUpTwoAwayAndFiresAtOneAway) {
  auto pool = std::make_shared<run::RelayPool>();
  const run::TargetSession s = session(*pool, 3);
  run::WatchContext ctx = watch(pool, s.drawReq);
  ctx.timings.slow = 400ms;
  ctx.timings.fast = 20ms;
  onLoop([&] {
    // 120 are issued, so target 123 starts three away and the watch keeps to the slow period.
    run::collectDrawMonitor(ctx, {{9001, 123}});
    return 0;
  });
  std::this_thread::sleep_for(900ms);
  const std::size_t slowPolls = requests(kAssetBag).size();
  // Polls at about 0, 400 and 800 ms make three; the fourth is slack.
  EXPECT_LE(slowPolls, 4u);
  emu().service("issue", {{"collect_id", 9001}, {"n", 1}});  // 121: two away
  std::this_thread::sleep_for(600ms);
  const std::size_t nearPolls = requests(kAssetBag).size() - slowPolls;
  // Up to 400 ms may pass before a slow poll sees the change, which leaves some 200 ms, or about
  // ten polls at 20 ms. The slow period alone would give no more than two.
  EXPECT_GE(nearPolls, 6u) << "the pace did not switch to the fast period";
  EXPECT_GE(records("编号快要到了").size(), 1u);
  EXPECT_TRUE(requests(kDrawReward).empty());
  emu().service("issue", {{"collect_id", 9001}, {"n", 1}});  // 122: the next one is ours
  // Waits up to 5 s (100 × 50 ms) for the volley's log records, and moves on as soon as all 20 are
  // there.
  for (int i = 0; i < 100 && records("尝试领取典藏卡").size() < 20; ++i)
    std::this_thread::sleep_for(50ms);
  // Exactly one volley, even at the fast pace, because firing takes the target off the list.
  EXPECT_EQ(requests(kDrawReward).size(), 20u);
  onLoop([&] {
    *ctx.stopKeepAlive = true;
    return 0;
  });
  idle();
  // The loop ended with the list: no poll after the volley's interval.
  const std::size_t total = requests(kAssetBag).size();
  // Ten fast periods, enough for a loop still running to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests(kAssetBag).size(), total);
}

}  // namespace
