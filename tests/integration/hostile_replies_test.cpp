// Every reply handler of the run modes against replies no service should send: wrong types,
// nulls, missing fields, deep nesting, huge texts, non-JSON and truncated JSON. A mode may fail
// the request that got one; it must not crash, let an exception escape, stop for good or put
// an unbounded text on the screen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "run_fixture.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/monitor.hpp"
#include "tui/run/play.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/rank_monitor.hpp"
#include "tui/run/run_status.hpp"
#include "tui/run/test_draw.hpp"
#include "tui/shown_text.hpp"

namespace {

using salvo_test::json;
using salvo_test::nowNs;
using salvo_test::ojson;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr int64_t kCardId = salvo_test::kEmulatedCardId;
constexpr int64_t kMonopolyId = salvo_test::kEmulatedMonopolyId;
constexpr const char* kRank = "/x/garb/rank/fan/recent";
constexpr const char* kRefused = "reply refused: JSON nested too deep";
constexpr const char* kRowStart = "hostile row";

class HostileRepliesTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shortBursts();
    timings_.sweepSpacing = 500ms;
    auto& p = cfg_->Purchase;
    p.Count = 3;
    p.CouponUse = {.Start = -100, .End = 200, .Interval = 100, .PeriodThread = 1};
    p.CreateOrder = {.Start = 0, .End = 1, .Interval = 1, .PeriodThread = 1};
    p.Draw = {.FixedDelay = "200", .StreamStart = 0, .StreamEnd = 0, .StreamInterval = 1};
    p.Detect = {.ActBasic = true, .CouponUsed = true, .CouponUsable = true};
  }

  /// A sale `lead` whole seconds ahead.
  static int64_t saleIn(int64_t lead) { return nowNs() / 1'000'000'000 + lead; }

  /// Calls `inject` 1.5 s before `sale` (the warm-ups have used the paths by then).
  static void beforeSale(int64_t sale, const std::function<void()>& inject) {
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(sale)) - 1500ms);
    inject();
  }

  /// A fresh engine and run state: the one-shot jobs of a run (first draw, count check, reward
  /// burst) start again.
  void freshRun() {
    if (engine_) {
      ASSERT_TRUE(engine_->waitIdle(std::chrono::seconds(30)));
    }
    engine_.reset();
    plan_ = {};
  }

  void lotteryRun(const std::function<void()>& inject,
                  run::PurchaseMode mode = run::PurchaseMode::CouponFlexible) {
    freshRun();
    status_ = std::make_shared<run::RunStatus>(0);
    couponUsable_ = 3;  // what the coupon detectors compare with
    plan_.mode = mode;
    ASSERT_TRUE(run::updateSchedules(plan_, cfg_->Purchase).ok());
    emu().service("set_coupons", {{"usable", 3}});
    const int64_t sale = saleIn(4);
    emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_time", sale}});
    ASSERT_TRUE(engine()
                    .purchase(plan_, salvo_test::emulatedLottery(sale, {{9001, "典藏卡·初雪"}}),
                              true, status_)
                    .ok());
    beforeSale(sale, inject);
    EXPECT_TRUE(engine().waitIdle(60s)) << engine().activeTasks() << " tasks still running";
  }

  void testDrawRun(const std::function<void()>& inject) {
    freshRun();
    // No paid draw waiting: every draw meets the hostile body, so none would ever be drawn, and
    // the draw-count chain rightly keeps drawing while the service says some wait.
    emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 0}});
    const int64_t start = saleIn(5);
    startTestDraw(
        {.streamStart = 0, .streamEnd = 40, .streamInterval = 20, .streamPeriodThread = 1}, start,
        {{9001, "典藏卡·初雪"}});
    beforeSale(start, inject);
    EXPECT_TRUE(engine().waitIdle(60s)) << engine().activeTasks() << " tasks still running";
  }

  /// The lottery monitor: coupon uses twice a tick for two seconds, three draws once one works.
  void lotteryMonitor(const std::function<void()>& inject) {
    emu().service("set_coupons", {{"usable", 5}});
    inject();
    auto group = runtime::TaskGroup::make(*loop_);
    run::MonitorDeps deps = monitorDeps(group);
    deps.draws = 3;
    deps.drawSpacing = 50ms;
    const run::MonitorOptions o{.count = 1,
                                .actId = 100001,
                                .lotteryId = 200001,
                                .interval = 100,
                                .times = 2,
                                .endTime = saleIn(2)};
    group->spawn("MonitorTryCreateOrder", run::MonitorTryCreateOrder(std::move(deps), o));
    EXPECT_TRUE(group->waitIdle(60s)) << group->active() << " tasks still running";
  }

  run::PlayDeps playRunDeps(const std::shared_ptr<runtime::TaskGroup>& group) {
    run::PlayDeps d = playDeps(group, 5);
    status_ = std::make_shared<run::RunStatus>(0);
    d.status = status_;
    return d;
  }

  void cardActivityRun(const std::function<void()>& inject) {
    emu().service("set_account", {{"bcoin_balance", 100000}});
    const int64_t sale = saleIn(3);
    emu().service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
    auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), {1, 0, 300, 100, 1});
    ASSERT_TRUE(r.ok());
    auto group = runtime::TaskGroup::make(*loop_);
    group->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(playRunDeps(group), *r));
    beforeSale(sale, inject);
    EXPECT_TRUE(group->waitIdle(60s)) << group->active() << " tasks still running";
  }

  void monopolyRun(const std::function<void()>& inject) {
    emu().service("set_account", {{"bcoin_balance", 100000}});
    const int64_t sale = saleIn(3);
    emu().service("set_sale_time", {{"play", "monopoly"}, {"start_time", sale}});
    base_->activityId = kMonopolyId;
    auto r = run::monopolyRun(salvo_test::emulatedMonopoly(sale),
                              {1, 0, 300, 100, 1, 500, 1500, 500, 1});
    ASSERT_TRUE(r.ok());
    auto group = runtime::TaskGroup::make(*loop_);
    group->spawn("monopolyPurchaseInit", run::monopolyPurchaseInit(playRunDeps(group), *r));
    beforeSale(sale, inject);
    EXPECT_TRUE(group->waitIdle(60s)) << group->active() << " tasks still running";
  }

  /// The look-ups that fill the play runs' records.
  void playLookUps(const std::function<void()>& inject) {
    inject();
    tui::CardActivity a;
    a.ActivityID = kCardId;
    const auto card = loop_->submit(run::getCardActivityInfo(base_, log_, a)).get();
    shown_.sink()(card.activity.Name);
    tui::Monopoly m;
    m.ActivityID = kMonopolyId;
    const auto monopoly = loop_->submit(run::getMonopolyPackages(base_, log_, m)).get();
    for (const auto& p : monopoly.packages) shown_.sink()(p.Name);
  }

  /// A rank monitor of item 74114 watching [100, 120) for two seconds (or until it acts), the
  /// list's highest number at `number` (0: an empty list).
  void rankMonitor(run::MonitorAction action, int64_t number, const std::function<void()>& inject) {
    emu().service("set_account", {{"bcoin_balance", 100000}});
    emu().service("set_sale_time", {{"play", "card_activity"}, {"start_in", -1}});
    json ranks = json::array();
    if (number > 0) ranks.push_back({{"number", number}, {"nickname", "甲"}});
    emu().service("set_rank", {{"item_id", 74114}, {"ranks", ranks}});
    inject();
    auto group = runtime::TaskGroup::make(*loop_);
    group->spawn("cardActivityMonitor",
                 [](run::RankMonitorDeps deps, run::MonitorAction act,
                    tui::CardActivity activity) -> asio::awaitable<void> {
                   using namespace asio::experimental::awaitable_operators;
                   asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
                   auto watching = run::cardActivityMonitor(std::move(deps), act, activity, 2);
                   auto stopped =
                       limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                   co_await (std::move(watching) || std::move(stopped));
                 }(rankMonitorDeps(group), action, rankedPackage(100, 120)));
    EXPECT_TRUE(group->waitIdle(20s)) << "the monitor did not stop";
  }

  using Runner = std::function<void(HostileRepliesTest&, const std::function<void()>&)>;

  /// One row of a table: a fresh emulator, the row's start record, then `run`, whose injection
  /// puts `overrides` in. The journal from the injection on: every request in it met them.
  json runRow(const std::string& row, const Runner& run, const std::function<void()>& overrides) {
    emu().reset();
    // The row's records follow this one: hostile bodies rotate the log, so no count of the
    // records before them would do.
    log_->info(kRowStart, logger::Data("row", row));
    std::size_t journalAt = 0;
    run(*this, [&] {
      overrides();
      journalAt = emu().journalSize();
    });
    return emu().journal(journalAt);
  }

  /// Fails the row on an error that escaped a task, and forgets it for the next row.
  void expectNothingEscaped() {
    std::lock_guard lock(errorsMutex_);
    EXPECT_TRUE(escaped_.empty()) << escaped_.front();
    escaped_.clear();
  }

  /// The log records written since the row's start record.
  std::vector<ojson> rowRecords(const std::string& row) {
    const auto all = records();
    std::size_t from = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i]["msg"] == kRowStart && all[i]["row"] == row) from = i + 1;
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  /// The status of the last lottery or play run.
  std::shared_ptr<run::RunStatus> status_;

  /// Everything the modes showed so far.
  std::vector<std::string> shown() {
    std::vector<std::string> all = view_.results();
    const auto cards = view_.cards();
    all.insert(all.end(), cards.begin(), cards.end());
    const auto texts = shown_.texts();
    all.insert(all.end(), texts.begin(), texts.end());
    return all;
  }

 public:
  /// A mode of the first table: the paths it reads and how to run it.
  struct Mode {
    const char* name;
    std::vector<std::string> paths;  // whose replies are replaced
    Runner run;
    bool reads = true;     // false: the reply is logged and shown, never read as JSON
    bool logs = true;      // false: a good reply leaves no record (look-ups, the rank list)
    std::size_t hits = 1;  // requests that must meet the body: the mode went on after the first
    friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
  };
  static std::vector<Mode> modes();

  /// A site of the second table: where an answer spends or tells, and what would follow it.
  struct Path {
    std::string path;
    json wouldBe;
    int count = 100000;  // replies replaced
  };
  struct Decision {
    const char* what;
    std::function<bool(HostileRepliesTest&, const std::vector<ojson>& records, const json& journal)>
        taken;
  };
  struct Site {
    const char* name;
    std::vector<Path> hostile;
    std::vector<Path> fixed;  // always answered with code 0
    Runner run;
    std::vector<Decision> decisions;
    friend void PrintTo(const Site& s, std::ostream* os) { *os << s.name; }
  };
  static std::vector<Site> sites();
};

/// A test name of a table row's name: its letters and digits, the rest as underscores.
std::string rowName(const char* name) {
  std::string out;
  for (const char* c = name; *c; ++c) {
    const bool alnum =
        (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (alnum)
      out += *c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Each mode is a test of its own: the rows wait out sale leads, and separate tests can run in
// separate processes at once.
std::vector<HostileRepliesTest::Mode> HostileRepliesTest::modes() {
  return {
      {"lottery orders, draws, claims and detectors",
       {"/x/vas/dlc_act/coupon/use", "/x/vas/dlc_act/lottery/draw_item",
        "/x/vas/dlc_act/collect_redeem/draw_reward", "/x/vas/dlc_act/act/basic",
        "/x/vas/dlc_act/coupon/usable", "/x/vas/dlc_act/lottery_home_detail",
        "/x/vas/dlc_act/coupon/list"},
       [](HostileRepliesTest& t, const auto& inject) { t.lotteryRun(inject); }},
      {"lottery monitor",
       {"/x/vas/dlc_act/coupon/use", "/x/vas/dlc_act/lottery/draw_item"},
       [](HostileRepliesTest& t, const auto& inject) { t.lotteryMonitor(inject); }},
      {"test draw",
       {"/x/vas/dlc_act/lottery/draw_item", "/x/vas/dlc_act/collect_redeem/draw_reward",
        "/x/vas/dlc_act/lottery_home_detail"},
       [](HostileRepliesTest& t, const auto& inject) { t.testDrawRun(inject); }},
      {"card activity orders and pray bursts",
       {"/x/vip_order/order/BpOrderCreate", "/x/vas/xactivity_play/pack/do_pray"},
       [](HostileRepliesTest& t, const auto& inject) { t.cardActivityRun(inject); }},
      {"monopoly orders and sweeps",
       {"/x/vip_order/order/OrderCreate", "/x/vas/xactivity-play/monopoly/sweep"},
       [](HostileRepliesTest& t, const auto& inject) { t.monopolyRun(inject); }},
      {"play activity look-ups",
       {"/x/vas/xactivity-play/new-year-2024/detail", "/x/vas/xactivity-play/monopoly/home",
        "/x/vas/xactivity-play/monopoly/stamina/shop"},
       [](HostileRepliesTest& t, const auto& inject) { t.playLookUps(inject); },
       true,
       false,
       3},
      {"rank list",
       {kRank},
       [](HostileRepliesTest& t, const auto& inject) {
         t.rankMonitor(run::MonitorAction::BCoin, 0, inject);
       },
       true,
       false,
       3},
      {"rank monitor's B-coin order",
       {"/x/vip_order/order/BpOrderCreate"},
       [](HostileRepliesTest& t, const auto& inject) {
         t.rankMonitor(run::MonitorAction::BCoin, 105, inject);
       },
       false},
      {"rank monitor's points draw",
       {"/x/vas/xactivity-play/new-year-2024/lottery/draw"},
       [](HostileRepliesTest& t, const auto& inject) {
         t.rankMonitor(run::MonitorAction::Balance, 105, inject);
       },
       false},
  };
}

class HostileRepliesModeTest : public HostileRepliesTest,
                               public ::testing::WithParamInterface<HostileRepliesTest::Mode> {};

// Each mode meets each hostile body on the paths it reads; every row must end on its own, keep
// its errors inside, record what it got and show only bounded texts.
TEST_P(HostileRepliesModeTest, LivesThroughEveryHostileReply) {
  // Twice what a screen shows; far larger texts would only rotate the test's log away.
  const std::string huge(2 * tui::kShownReplyChars, 'x');
  const std::string nested = R"({"code":0,"data":{"item_list":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
  struct Body {
    const char* name;
    std::string text;
  };
  const Body bodies[] = {
      {"wrong types",
       R"({"code":"0","message":[],"data":{"item_list":"x","list":{"a":1},"collect_list":7,)"
       R"("act_title":{"k":[]},"lottery_list":true,"coupon_list":"none","draw_cnt":"many",)"
       R"("rank":{"number":"1"},"buy_detail":3,"items":"y","name":[1],"start_time":"soon",)"
       R"("order_id":{},"pray_list":7,"stamina":[]}})"},
      {"nulls",
       R"({"code":null,"message":null,"data":{"item_list":[null,{"card_item":null}],)"
       R"("collect_list":{"collect_infos":[null,{"collect_id":null}]},"list":null,)"
       R"("rank":[null,{"number":null,"nickname":null}],"buy_detail":[null],"items":[null],)"
       R"("pray_list":[null]}})"},
      {"missing fields", "{}"},
      {"nesting", nested},
      {"huge texts", R"({"code":-352,"message":")" + huge + R"(","data":{"name":")" + huge +
                         R"(","item_list":[{"card_item":{"card_type_info":)"
                         R"({"name":")" +
                         huge + R"("},"card_info":{"card_id":")" + huge +
                         R"("}}}],"rank":[{"number":110,"nickname":")" + huge + R"("}]}})"},
      {"not JSON", "<html><body>" + huge + "</body></html>"},
      {"truncated", R"({"code":0,"data":{"item_list":[{"card_item":{"card_type_)"},
  };

  const Mode& mode = GetParam();
  for (const auto& body : bodies) {
    const std::string row = std::string(mode.name) + " / " + body.name;
    SCOPED_TRACE(row);
    const json journal = runRow(row, mode.run, [&] {
      for (const auto& path : mode.paths)
        emu().service("override", {{"path", path}, {"body", body.text}, {"count", 100000}});
    });

    std::size_t hit = 0;
    for (const auto& e : journal)
      for (const auto& path : mode.paths) hit += e["path"] == path ? 1 : 0;
    EXPECT_GE(hit, mode.hits) << "too few requests met the hostile reply";
    std::size_t refused = 0;
    bool logged = false;
    for (const auto& r : rowRecords(row)) {
      refused += r["msg"] == kRefused ? 1 : 0;
      // Under `response`, or as the message itself (the lottery monitor's refusals).
      for (const char* key : {"response", "msg"}) {
        const std::string text = r.value(key, std::string());
        logged = logged || (!text.empty() && body.text.starts_with(text.substr(0, 24)));
      }
    }
    if (body.text == nested && mode.reads) {
      // Read by no handler: every one of them refuses it, none takes it for an answer.
      EXPECT_EQ(refused, hit) << "replies nested too deep read as answers";
    } else if (mode.logs) {
      EXPECT_TRUE(logged || refused > 0) << "no record of the hostile reply";
    }
    for (const auto& text : shown())
      EXPECT_LE(text.size(), 4 * (tui::kShownReplyChars + 1)) << text.substr(0, 80);
    expectNothingEscaped();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileRepliesModeTest,
                         ::testing::ValuesIn(HostileRepliesTest::modes()),
                         [](const auto& row) { return rowName(row.param.name); });

std::vector<HostileRepliesTest::Site> HostileRepliesTest::sites() {
  const json card = {{"card_item",
                      {{"card_type_info", {{"name", "晴空"}, {"scarcity", 10}}},
                       {"card_info", {{"card_id", 11}, {"card_no", "0001"}}}}}};
  const json claimable = {{"collect_list",
                           {{"collect_infos",
                             {{{"collect_id", 9001},
                               {"redeem_item_type", 1},
                               {"redeem_item_name", "典藏卡·初雪"},
                               {"require_item_amount", 1},
                               {"owned_item_amount", 1},
                               {"has_redeemed_cnt", 0}}}},
                            {"collect_chain", json::array()}}}};
  const json accepted = {{"message", "0"}, {"ttl", 1}, {"data", json::object()}};
  const json ranked = {{"data", {{"rank", {{{"number", 105}, {"nickname", "甲"}}}}}}};

  // A record whose message starts with one of `messages`.
  auto logged = [](std::vector<std::string> messages) {
    return [messages](HostileRepliesTest&, const std::vector<ojson>& records, const json&) {
      for (const auto& r : records)
        for (const auto& m : messages)
          if (r.value("msg", std::string()).starts_with(m)) return true;
      return false;
    };
  };
  auto sent = [](const char* path) {
    return [path](HostileRepliesTest&, const std::vector<ojson>&, const json& journal) {
      for (const auto& e : journal)
        if (e["path"] == path) return true;
      return false;
    };
  };
  auto statusAccepted = [](HostileRepliesTest& t, const std::vector<ojson>&, const json&) {
    const run::RunSnapshot s = t.status_->snapshot();
    return s.accepted > 0 || run::outcomeOf(s) == run::RunOutcome::Accepted;
  };
  constexpr const char* kCouponUse = "/x/vas/dlc_act/coupon/use";
  constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";
  constexpr const char* kDrawReward = "/x/vas/dlc_act/collect_redeem/draw_reward";
  constexpr const char* kHomeDetail = "/x/vas/dlc_act/lottery_home_detail";
  constexpr const char* kBpOrder = "/x/vip_order/order/BpOrderCreate";

  return {
      {"lottery run: coupon uses, draws, detectors, claims",
       {{kCouponUse, accepted},
        {kDrawItem, {{"data", {{"item_list", {card}}}}}},
        // Enough for the detector's first checks; the draw-count chain then reads the service
        // again and ends.
        {"/x/vas/dlc_act/act/basic",
         {{"data",
           {{"cur_time", 1},
            {"lottery_list", {{{"lottery_id", 200001}, {"draw_cnt", 5}, {"start_time", 1}}}}}}},
         40},
        {"/x/vas/dlc_act/coupon/usable", {{"data", {{"usable_num", 0}}}}},
        {kDrawReward, accepted}},
       {{kHomeDetail, {{"data", claimable}}}},
       [](HostileRepliesTest& t, const auto& inject) { t.lotteryRun(inject); },
       {{"a coupon use counted as accepted",
         [=](HostileRepliesTest& t, const auto& r, const auto& j) {
           return statusAccepted(t, r, j) || logged({"下单成功"})(t, r, j);
         }},
        {"a draw's cards shown",
         [](HostileRepliesTest& t, const auto&, const auto&) {
           return !t.status_->snapshot().cards.empty() || !t.view_.cards().empty();
         }},
        {"a detector fired", logged({"抽卡数检查数量通过", "可用通兑券数量更新"})},
        {"a claim counted",
         [=](HostileRepliesTest& t, const auto& r, const auto& j) {
           return logged({"尝试领取物品成功", "尝试领取典藏卡成功"})(t, r, j) ||
                  !t.status_->snapshot().rewards.empty();
         }}}},
      {"lottery run: reward polls",
       {{kHomeDetail, {{"data", claimable}}}},
       {},
       [](HostileRepliesTest& t, const auto& inject) { t.lotteryRun(inject); },
       {{"a poll started a claim", logged({"物品已经可以领取"})},
        {"a claim was sent", sent(kDrawReward)}}},
      {"lottery run, dynamic mode: the stream draws",
       {{kCouponUse, accepted}},
       {},
       [](HostileRepliesTest& t, const auto& inject) {
         // The stream draws are the only draws: no timed draw, no detector.
         const config::Purchase saved = t.cfg_->Purchase;
         auto& p = t.cfg_->Purchase;
         p.Draw = {.FixedDelay = "",
                   .StreamStart = 0,
                   .StreamEnd = 40,
                   .StreamInterval = 20,
                   .StreamPeriodThread = 1};
         p.Detect = {};
         t.lotteryRun(inject, run::PurchaseMode::CouponDynamic);
         t.cfg_->Purchase = saved;
       },
       {{"a coupon use started the draws", sent(kDrawItem)}}},
      {"test draw: the reward burst",
       {{kDrawItem, {{"data", {{"item_list", {card}}}}}}},
       {},
       [](HostileRepliesTest& t, const auto& inject) { t.testDrawRun(inject); },
       {{"a draw started the burst", logged({"开始领取典藏卡"})}}},
      {"lottery monitor",
       {{kCouponUse, accepted}},
       {},
       [](HostileRepliesTest& t, const auto& inject) { t.lotteryMonitor(inject); },
       {{"the monitor started its draws", sent(kDrawItem)},
        {"the monitor ended at its first reply",
         [=](HostileRepliesTest&, const auto&, const json& journal) {
           std::size_t uses = 0;
           for (const auto& e : journal) uses += e["path"] == kCouponUse ? 1 : 0;
           return uses == 1;
         }}}},
      {"card activity orders",
       {{kBpOrder, accepted}},
       {},
       [](HostileRepliesTest& t, const auto& inject) { t.cardActivityRun(inject); },
       {{"an order logged as placed", logged({"小会下单成功"})},
        {"an order counted as accepted", statusAccepted}}},
      {"monopoly orders and sweeps",
       {{"/x/vip_order/order/OrderCreate", accepted},
        {"/x/vas/xactivity-play/monopoly/sweep", accepted}},
       {},
       [](HostileRepliesTest& t, const auto& inject) { t.monopolyRun(inject); },
       {{"an order logged as placed", logged({"大会下单成功", "尝试下单成功后扫荡"})},
        {"an order counted as accepted", statusAccepted},
        {"a sweep logged as done", logged({"大会扫荡成功"})}}},
      {"rank list",
       {{kRank, ranked}},
       {},
       [](HostileRepliesTest& t, const auto& inject) {
         t.rankMonitor(run::MonitorAction::BCoin, 0, inject);
       },
       {{"the list started the order", sent(kBpOrder)}}},
      {"rank monitor's B-coin order",
       {{kBpOrder, accepted}},
       {},
       [](HostileRepliesTest& t, const auto& inject) {
         t.rankMonitor(run::MonitorAction::BCoin, 105, inject);
       },
       {{"the order logged as placed", logged({"b币蹲号下单"})}}},
  };
}

class HostileRepliesDecisionTest : public HostileRepliesTest,
                                   public ::testing::WithParamInterface<HostileRepliesTest::Site> {
};

// Replies that are not the service's answer, on the paths whose answer spends money, coupons or
// a one-shot latch, or tells the user something was bought: none may count as accepted. Each
// "would-be" body is what the service's acceptance carries, without its code; the same body with
// code 0 (the last row) must still be taken, so a site that took nothing would fail there.
TEST_P(HostileRepliesDecisionTest, TakesOnlyTheServicesOwnAnswer) {
  constexpr const char* kPage = "<html><body>busy</body></html>";
  struct Reply {
    const char* name;
    long status;
    std::function<std::string(const json& wouldBe)> body;
    bool taken;  // the decision follows
  };
  const Reply replies[] = {
      {"HTTP 502 with a gateway page", 502, [&](const json&) { return std::string(kPage); }, false},
      {"HTTP 200 with an HTML page", 200, [&](const json&) { return std::string(kPage); }, false},
      {"JSON without code", 200, [](const json& b) { return b.dump(); }, false},
      {"code as a text", 200,
       [](const json& b) {
         json j = b;
         j["code"] = "0";
         return j.dump();
       },
       false},
      {"empty body", 200, [](const json&) { return std::string(); }, false},
      {"code 0", 200,
       [](const json& b) {
         json j = b;
         j["code"] = 0;
         return j.dump();
       },
       true},
  };

  const Site& site = GetParam();
  for (const auto& reply : replies) {
    const std::string row = std::string(site.name) + " / " + reply.name;
    SCOPED_TRACE(row);
    const json journal = runRow(row, site.run, [&] {
      for (const auto& f : site.fixed) {
        json body = f.wouldBe;
        body["code"] = 0;
        emu().service("override", {{"path", f.path}, {"body", body.dump()}, {"count", f.count}});
      }
      for (const auto& h : site.hostile)
        emu().service("override", {{"path", h.path},
                                   {"status", reply.status},
                                   {"body", reply.body(h.wouldBe)},
                                   {"count", h.count}});
    });
    std::size_t hit = 0;
    for (const auto& e : journal)
      for (const auto& h : site.hostile) hit += e["path"] == h.path ? 1 : 0;
    ASSERT_GT(hit, 0u) << "no request met the reply";
    const auto recs = rowRecords(row);
    for (const auto& d : site.decisions)
      EXPECT_EQ(d.taken(*this, recs, journal), reply.taken) << d.what;
    expectNothingEscaped();
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, HostileRepliesDecisionTest,
                         ::testing::ValuesIn(HostileRepliesTest::sites()),
                         [](const auto& row) { return rowName(row.param.name); });

}  // namespace
