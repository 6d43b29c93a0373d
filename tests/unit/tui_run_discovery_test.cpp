// The pure parts of lottery discovery and of the run schedules, as tables.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/json_path.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/purchase_plan.hpp"

namespace {

namespace run = tui::run;
using run::ActivityInfo;

// A copy of `p` with one change, for tables of settings that differ from a base in one field.
template <class Change>
config::Purchase changed(config::Purchase p, Change change) {
  // `p` was passed by value, so the caller's base stays as it was and can serve the next row of
  // the table.
  change(p);
  return p;
}

TEST(RunDiscovery, TaggedActivityIdsKeepOnlyNonEmptyTagsInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"empty and missing tags are skipped",
       R"({"code":0,"data":{"list":[{"act_id":1,"tag":"典藏"},{"act_id":2,"tag":""},)"
       R"({"act_id":3},{"act_id":4,"tag":"x"}]}})",
       {1, 4}},
      {"a numeric tag reads as text", R"({"data":{"list":[{"act_id":5,"tag":7}]}})", {5}},
      {"ids come as the service sends them, text or number",
       R"({"data":{"list":[{"act_id":"434200710217808","tag":"a"}]}})",
       {434200710217808}},
      {"no list", R"({"code":0,"data":{}})", {}},
      {"not JSON", "<html>", {}},
  };
  // Bodies without a list, or that are not JSON at all, must give an empty list and not an
  // exception, so the caller needs no check of its own before this call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run::taggedActivityIds(net::JsonReader(c.body)), c.ids);
  }
}

TEST(RunDiscovery, ActivityRecordsKeepLotteriesFromNowOn) {
  // The limit is inclusive: the lottery at 1699999999 is one second too early and is dropped,
  // while the one at exactly 1700000000 stays.
  const int64_t now = 1'700'000'000;
  const std::string body = R"({"code":0,"data":{"act_title":"冬日典藏","total_book_cnt":1520,
    "lottery_list":[
      {"lottery_id":11,"lottery_name":"past","goods_id":1,"start_time":1699999999,"price":9900},
      {"lottery_id":12,"lottery_name":"now","goods_id":61255010259456,"start_time":1700000000,
       "price":9900,"discount":{"price":4900}},
      {"lottery_id":13,"lottery_name":"later","goods_id":3,"start_time":1700000600,"price":100}
    ]}})";
  const auto got = run::activityRecords(100001, net::JsonReader(body), now);
  // One record is made per kept lottery. The title and the book count come from the activity
  // around the list, the rest from the lottery itself. Price keeps the full 9900 even when a
  // discount price of 4900 is present.
  ActivityInfo first{.ActId = 100001,
                     .LotteryId = 12,
                     .GoodsId = 61255010259456,
                     .ActTitle = "冬日典藏",
                     .StartTime = now,
                     .LotteryName = "now",
                     .Price = 9900,
                     .DiscountPrice = 4900,
                     .BookCount = 1520,
                     .RedeemInfo = {}};
  // Starts as a copy because both records share the activity's id, title and book count; only the
  // lottery's own members are changed below.
  ActivityInfo second = first;
  second.LotteryId = 13;
  second.GoodsId = 3;
  second.StartTime = now + 600;
  second.LotteryName = "later";
  second.Price = 100;
  second.DiscountPrice = 0;  // no discount member
  EXPECT_EQ(got, (std::vector<ActivityInfo>{first, second}));
}

TEST(RunDiscovery, RewardSelectionByCollectionMode) {
  struct Case {
    int64_t mode, count, type, require;
    bool selected;
  };
  // Mode 0 selects a reward when its required amount is at most the count: with count 3, 3 and 0
  // pass and 4 does not. Mode 2 drops that limit, so 4 passes too, and mode 1 selects nothing. The
  // type is checked in mode 2 as well: type 2 is refused there although 1 is within the count.
  const std::vector<Case> cases = {
      {0, 3, 1, 3, true},  {0, 3, 1, 4, false}, {0, 3, 1, 0, true},  {2, 3, 1, 3, true},
      {2, 3, 1, 4, true},  {1, 3, 1, 3, false}, {1, 3, 1, 4, false}, {0, 3, 9, 1, false},
      {2, 3, 2, 1, false}, {7, 3, 1, 1, false},  // an unknown mode selects nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " count " << c.count << " type "
                                    << c.type << " require " << c.require);
    EXPECT_EQ(run::rewardSelected(c.mode, c.count, c.type, c.require), c.selected);
  }
}

TEST(RunDiscovery, LotteryDetailFillsRewardsAndTheBookCount) {
  // The rows are chosen so that each one tests a different rule. With count 3, 9001 just fits,
  // 9002 needs one more, and 9003 has a type that is not selected. 9004 would fit by type and
  // amount, but it sits in collect_chain and is expected in no case, so only collect_infos
  // supplies rewards.
  const std::string rewards = R"("collect_list":{"collect_infos":[
      {"collect_id":9001,"redeem_item_type":1,"redeem_item_name":"a","require_item_amount":3},
      {"collect_id":9002,"redeem_item_type":1,"redeem_item_name":"b","require_item_amount":4},
      {"collect_id":9003,"redeem_item_type":9,"redeem_item_name":"c","require_item_amount":1}],
      "collect_chain":[
      {"collect_id":9004,"redeem_item_type":1,"redeem_item_name":"d","require_item_amount":1}]})";
  struct Case {
    const char* name;
    std::string body;
    int64_t mode;
    std::map<int64_t, std::string> redeem;
    int64_t books;
  };
  const std::vector<Case> cases = {
      {"default mode, zero book count keeps the activity's",
       "{\"data\":{\"total_book_cnt\":0," + rewards + "}}",
       0,
       {{9001, "a"}},
       77},
      {"force mode, book count replaced",
       "{\"data\":{\"total_book_cnt\":90," + rewards + "}}",
       2,
       {{9001, "a"}, {9002, "b"}},
       90},
      {"ignore mode", "{\"data\":{" + rewards + "}}", 1, {}, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityInfo a;
    // Differs from the book counts in the bodies, so the result shows whether it was kept or
    // replaced. Both a count of 0 and a missing count leave 77 in place; 90 replaces it.
    a.BookCount = 77;
    const auto selected = run::applyLotteryDetail(a, net::JsonReader(c.body), c.mode, 3);
    EXPECT_EQ(a.RedeemInfo, c.redeem);
    EXPECT_EQ(a.BookCount, c.books);
    // The returned selection and the map written into the record must agree in size, so a reward
    // cannot be in one and be left out of the other.
    EXPECT_EQ(selected.size(), c.redeem.size());
  }
}

TEST(RunDiscovery, FoundRecordsGoByStartTimeAndOnlyThePurchaseListAddsTheDemo) {
  const int64_t now = 1'700'000'000;
  // Only the id and the start time are set, since the ordering under test needs nothing else.
  auto at = [](int64_t id, int64_t start) {
    ActivityInfo a;
    a.ActId = id;
    a.StartTime = start;
    return a;
  };
  auto ids = [](const std::vector<ActivityInfo>& list) {
    std::vector<int64_t> out;
    for (const auto& a : list) out.push_back(a.ActId);
    return out;
  };
  // Activities 2 and 4 both start at now + 5, so the sort has to be stable: 2 came in before 4 and
  // must stay there.
  const auto found =
      run::byStartTime({at(1, now + 900), at(2, now + 5), at(3, now + 60), at(4, now + 5)});
  // Equal start times keep the order they came in.
  EXPECT_EQ(ids(found), (std::vector<int64_t>{2, 4, 3, 1}));
  EXPECT_TRUE(run::byStartTime({}).empty());

  // The demonstration entry starts in 30 s, before two of the others, and still comes last.
  const auto list = run::withDemoActivity(found, now);
  EXPECT_EQ(ids(list), (std::vector<int64_t>{2, 4, 3, 1, 102319}));
  EXPECT_EQ(list.back(), run::demoActivity(now));
  EXPECT_EQ(list.back().StartTime, now + 30);
  EXPECT_EQ(list.back().GoodsId, 61255010259456);
  EXPECT_TRUE(list.back().RedeemInfo.empty());
  // An empty search result still gives a list with one entry.
  EXPECT_EQ(run::withDemoActivity({}, now), std::vector<ActivityInfo>{run::demoActivity(now)});
}

TEST(RunSchedules, SavedFormsBuildTheSchedulesAndSummaries) {
  struct Case {
    const char* name;
    const char* mode;
    config::Purchase p;
    std::vector<int64_t> orders;
    std::vector<int64_t> draws;
    std::string rawOrders, rawFixed, rawStream;
  };
  config::Purchase base;
  // Offsets run from Start in steps of Interval and stop before End, each repeated PeriodThread
  // times. Here that is -200, -100, 0 and 100, twice each, so eight orders; 200 itself is not
  // among them.
  base.CouponUse = {.Start = -200, .End = 200, .Interval = 100, .PeriodThread = 2};
  // Used by the bcoin case only: 0 and 150 once each, as 300 is the excluded end.
  base.CreateOrder = {.Start = 0,
                      .End = 300,
                      .Interval = 150,
                      .PeriodThread = 1,
                      .DrawDelay = 500,
                      .ConsumeSlowCreateOrder = false};
  // The fixed delay gives the draw at 300 and the stream gives 0 and 50. Fixed draws come first in
  // the plan, so the list is not sorted by time.
  base.Draw = {.FixedDelay = "300",
               .StreamStart = 0,
               .StreamEnd = 100,
               .StreamInterval = 50,
               .StreamPeriodThread = 1,
               .LockNormal = false};
  // The same settings lead to different plans by mode. Flexible puts the stream offsets into the
  // draws; reliability leaves them out but still shows the stream summary; dynamic has neither. A
  // blank or empty fixed delay counts as none and reads "Nil". A range with equal ends gives no
  // orders, yet its summary is still written. Bcoin takes its orders from CreateOrder and shows
  // "500" as its fixed summary, while its draws still hold 300.
  const std::vector<Case> cases = {
      {"flexible: fixed then stream draws",
       "coupon flexible",
       base,
       {-200, -200, -100, -100, 0, 0, 100, 100},
       {300, 0, 50},
       "(-200~200) * 2 / 100",
       "300 ",
       "(0~100) * 1 / 50"},
      {"reliability: the stream is started by a reply",
       "coupon reliability",
       base,
       {-200, -200, -100, -100, 0, 0, 100, 100},
       {300},
       "(-200~200) * 2 / 100",
       "300 ",
       "(0~100) * 1 / 50"},
      {"dynamic without fixed draws",
       "coupon dynamic",
       changed(base, [](config::Purchase& p) { p.Draw.FixedDelay = " "; }),
       {-200, -200, -100, -100, 0, 0, 100, 100},
       {},
       "(-200~200) * 2 / 100",
       "Nil",
       "Nil"},
      {"start equal to end: no workers",
       "coupon flexible",
       changed(base,
               [](config::Purchase& p) {
                 p.CouponUse.End = -200;
                 p.Draw.FixedDelay = "";
                 p.Draw.StreamEnd = 0;
               }),
       {},
       {},
       "(-200~-200) * 2 / 100",
       "Nil",
       "Nil"},
      {"bcoin: its own schedule and summaries",
       "bcoin",
       base,
       {0, 150},
       {300},
       "(0~300) * 1 / 150",
       "500",
       "Nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run::PurchasePlan plan;
    plan.mode = run::modeNamed(c.mode);
    // Each call has to rebuild the lists and not add to them: an update that appended would leave
    // 16 orders instead of 8 after the second call.
    ASSERT_TRUE(run::updateSchedules(plan, c.p).ok());
    ASSERT_TRUE(run::updateSchedules(plan, c.p).ok());  // saving twice changes nothing
    EXPECT_EQ(plan.orders, c.orders);
    EXPECT_EQ(plan.draws, c.draws);
    EXPECT_EQ(plan.rawOrders, c.rawOrders);
    EXPECT_EQ(plan.rawFixedDraws, c.rawFixed);
    EXPECT_EQ(plan.rawStreamDraws, c.rawStream);
  }
}

TEST(RunSchedules, SettingsThatNeverEndAreRefusedAndLeaveThePlanAlone) {
  struct Case {
    const char* name;
    const char* mode;
    config::Purchase p;
    bool ok;
  };
  // Valid in each mode the table pairs it with, so a refused row fails because of its one change
  // or its mode.
  config::Purchase good;
  good.CouponUse = {.Start = 0, .End = 100, .Interval = 50, .PeriodThread = 1};
  good.CreateOrder = {.Start = 0,
                      .End = 100,
                      .Interval = 50,
                      .PeriodThread = 1,
                      .DrawDelay = 0,
                      .ConsumeSlowCreateOrder = false};
  good.Draw = {.FixedDelay = "",
               .StreamStart = 0,
               .StreamEnd = 100,
               .StreamInterval = 50,
               .StreamPeriodThread = 1,
               .LockNormal = false};
  // An interval of 0 or less would never reach the end of its range, so it is refused. With
  // StreamEnd equal to StreamStart there is no step to take, and 0 is accepted. In reliability
  // mode the stream interval is checked although its offsets are not in the draws. Bcoin checks
  // the CreateOrder interval and not the coupon one.
  const std::vector<Case> cases = {
      {"good", "coupon flexible", good, true},
      {"coupon interval 0", "coupon flexible",
       changed(good, [](config::Purchase& p) { p.CouponUse.Interval = 0; }), false},
      {"negative stream interval", "coupon reliability",
       changed(good, [](config::Purchase& p) { p.Draw.StreamInterval = -1; }), false},
      {"interval 0 but nothing to walk", "coupon dynamic",
       changed(good,
               [](config::Purchase& p) {
                 p.Draw.StreamInterval = 0;
                 p.Draw.StreamEnd = 0;
               }),
       true},
      {"bcoin ignores the coupon settings", "bcoin",
       changed(good, [](config::Purchase& p) { p.CouponUse.Interval = 0; }), true},
      {"bcoin interval 0", "bcoin",
       changed(good, [](config::Purchase& p) { p.CreateOrder.Interval = 0; }), false},
      {"fixed draw delay not an integer", "coupon flexible",
       changed(good, [](config::Purchase& p) { p.Draw.FixedDelay = "100  200"; }), false},
      {"no mode", "", good, false},
      {"monitor is not a purchase mode", "monitor", good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run::PurchasePlan plan;
    plan.mode = run::modeNamed(c.mode);
    // Values the settings could not produce: the good coupon schedule is 0 and 50. Finding 42 and
    // "before" again therefore proves that the plan was not touched.
    plan.orders = {42};
    plan.rawOrders = "before";
    EXPECT_EQ(run::updateSchedules(plan, c.p).ok(), c.ok);
    // A refusal must come before anything is written, so that a plan saved earlier stays usable as
    // a whole.
    if (!c.ok) {
      EXPECT_EQ(plan.orders, std::vector<int64_t>{42});
      EXPECT_EQ(plan.rawOrders, "before");
    }
  }
}

}  // namespace
