// The test draw and the lottery monitor against the emulated service: what it receives and when
// (journal arrival times), what the modes log and what they would show.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "tui/run/monitor.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/test_draw.hpp"

namespace {

using salvo_test::arrival;
using salvo_test::json;
using salvo_test::nowNs;
using salvo_test::ojson;
using namespace std::chrono_literals;
namespace run = tui::run;

using namespace salvo_test::wire;

class ModesTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shortBursts();
  }

  /// A test of the emulated lottery 200001 starting `lead` seconds ahead; returns the start once
  /// every task of it has ended.
  int64_t testDraw(const run::TestDrawOptions& options, int64_t lead = 5,
                   std::map<int64_t, std::string> redeem = {}) {
    const int64_t start = nowNs() / 1'000'000'000 + lead;
    startTestDraw(options, start, std::move(redeem));
    EXPECT_TRUE(engine().waitIdle(60s)) << engine().activeTasks() << " tasks still running";
    return start;
  }

  /// Runs the monitor to its end.
  void monitor(const run::MonitorOptions& options, std::chrono::seconds limit = 30s) {
    auto group = runtime::TaskGroup::make(*loop_);
    group->spawn("MonitorTryCreateOrder", run::MonitorTryCreateOrder(monitorDeps(group), options));
    EXPECT_TRUE(group->waitIdle(limit)) << group->active() << " tasks still running";
  }

  /// The draws proper: the warm-ups carry no csrf.
  std::vector<json> draws() {
    std::vector<json> out;
    for (auto& e : requests(kDrawItem))
      if (hasParam(e, "csrf")) out.push_back(e);
    return out;
  }
};

// The defaults: 35 draws at their instants, workers 1 and 2 on HTTP/1.1 connections of their
// own, the stream on one HTTP/2 connection; draws that find nothing left (206101) are neither
// logged nor shown; the first reply starts the reward burst.
TEST_F(ModesTest, TestDrawDefaultsFireThirtyFiveDrawsAtTheirInstants) {
  emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 20}});
  const int64_t start = testDraw({}, 5, {{9001, "典藏卡·初雪"}});
  const int64_t startNs = start * 1'000'000'000;

  // The three test clients are warmed one after the other about three seconds ahead.
  std::vector<json> warm;
  for (auto& e : requests(kDrawItem))
    if (!hasParam(e, "csrf") && e["local_addr"] == pinnedAddr_) warm.push_back(e);
  ASSERT_EQ(warm.size(), 4u) << "the run's draw client and the three test clients";
  for (const auto& w : warm) {
    EXPECT_GE(arrival(w), startNs - 3000 * kMs);
    EXPECT_LT(arrival(w), startNs - 2000 * kMs);
  }

  const auto got = draws();
  ASSERT_EQ(got.size(), 35u);
  std::map<std::string, std::vector<int64_t>> byConn;  // connection → arrivals
  std::map<std::string, std::string> version;
  std::vector<int64_t> arrivals;
  for (const auto& d : got) {
    EXPECT_EQ(d["local_addr"], pinnedAddr_);
    const std::string conn = d["conn_id"].dump();
    byConn[conn].push_back(arrival(d));
    version[conn] = d["http_version"].get<std::string>();
    arrivals.push_back(arrival(d));
  }
  std::multiset<std::string> versions;
  std::vector<std::size_t> sizes;
  for (const auto& [conn, times] : byConn) {
    versions.insert(version[conn]);
    sizes.push_back(times.size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 33}));
  EXPECT_EQ(versions, (std::multiset<std::string>{"1.1", "1.1", "2"}));

  std::vector<int64_t> targets = {startNs + 20 * kMs, startNs + 30 * kMs};
  for (int64_t d = 0; d <= 50; d += 5)
    for (int k = 0; k < 3; ++k) targets.push_back(startNs + d * kMs);
  std::sort(targets.begin(), targets.end());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const int64_t late = arrivals[i] - targets[i];
    EXPECT_GE(late, -1 * kMs) << "draw " << i << " before its instant";
    EXPECT_LT(late, 50 * kMs) << "draw " << i << " late";
  }

  // Twenty draws drew a card each; the fifteen after them found none left and left no trace.
  const auto logged = records("抽卡尝试");
  ASSERT_EQ(logged.size(), 20u);
  std::vector<std::string> keys;
  for (auto it = logged[0].begin(); it != logged[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "level", "ts", "caller", "msg", "thread", "draw_delay", "total_time",
                      "server_time", "connect_time", "response_time", "is_connect_reused",
                      "is_connect_was_idle", "remote_addr", "response", "server_cpu_usage"}));
  for (const auto& r : logged) {
    EXPECT_EQ(r["server_cpu_usage"], "23");
    EXPECT_EQ(r["response"].get<std::string>().rfind("{\"code\":0", 0), 0u);
    EXPECT_EQ(r["is_connect_reused"], true) << "every test client was warmed";
  }
  EXPECT_EQ(shown_.texts().size(), 20u);

  // The burst ran once and claimed the reward the twenty cards unlocked.
  EXPECT_EQ(records("开始领取典藏卡").size(), 1u);
  EXPECT_EQ(records("尝试领取典藏卡成功").size(), 1u);
  std::size_t claims = 0;
  for (const auto& r : requests(kDrawReward))
    if (!r["body"].get<std::string>().empty()) ++claims;
  EXPECT_GE(claims, 1u);
}

// Stream bounds that give no stream and a negative fixed delay: two draws, one before the
// start; replies of 206101 only, so nothing is logged or shown.
TEST_F(ModesTest, TestDrawWithoutStreamFiresTheFixedDelaysOnly) {
  const int64_t start =
      testDraw({.fixedDelay1 = -100, .fixedDelay2 = 0, .streamStart = 10, .streamEnd = 0}, 4);
  const int64_t startNs = start * 1'000'000'000;
  const auto got = draws();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GE(arrival(got[0]), startNs - 101 * kMs);
  EXPECT_LT(arrival(got[0]), startNs - 50 * kMs);
  EXPECT_GE(arrival(got[1]), startNs - 1 * kMs);
  EXPECT_LT(arrival(got[1]), startNs + 50 * kMs);
  EXPECT_TRUE(records("抽卡尝试").empty());
  EXPECT_TRUE(shown_.texts().empty());
}

// A test client whose warm-up fails on the wire ends the test: not one draw is sent.
TEST_F(ModesTest, TestDrawWarmUpFailureSendsNoDraw) {
  // Both warm-ups at the warm-up moment fail: the run's own and client A's.
  emu().fault(kDrawItem, "reset", 2);
  testDraw({}, 4);
  EXPECT_TRUE(draws().empty());
  EXPECT_TRUE(records("抽卡尝试").empty());
  std::size_t errors = 0;
  for (const auto& r : records())
    if (r["level"] == "ERROR") ++errors;
  EXPECT_GE(errors, 1u);
}

// Coupon uses are refused until the sale; each refusal is logged and shown, the first accepted
// use starts exactly thirty draws 233 ms apart, and no coupon use follows it.
TEST_F(ModesTest, MonitorTriesUntilAcceptedThenDrawsThirtyTimes) {
  emu().service("set_coupons", {{"usable", 5}});
  const int64_t sale = nowNs() / 1'000'000'000 + 3;
  emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_time", sale}});
  run::MonitorOptions o{.count = 1,
                        .actId = 100001,
                        .lotteryId = 200001,
                        .interval = 233,
                        .times = 2,
                        .endTime = sale + 60};
  monitor(o);

  const auto uses = requests(kCouponUse);
  ASSERT_GE(uses.size(), 2u);
  const int64_t saleNs = sale * 1'000'000'000;
  for (std::size_t i = 0; i + 1 < uses.size(); ++i) {
    EXPECT_LT(arrival(uses[i]), saleNs) << "use " << i << " after the sale was not the last";
    // The interval runs from the send; the first use's arrival also carries the handshake.
    EXPECT_GE(arrival(uses[i + 1]) - arrival(uses[i]), 200 * kMs) << "use " << i;
  }
  EXPECT_GE(arrival(uses.back()), saleNs);
  EXPECT_EQ(emu().service("state")["state"]["coupons"]["usable"], 4) << "one use accepted";

  // Every refusal: its body as the message and the monitor's fields.
  const auto refused = records("{\"code\":6017001,\"message\":\"还未开售哦~\",\"ttl\":1}");
  EXPECT_EQ(refused.size(), uses.size() - 1);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0]["activity_id"], 100001);
  EXPECT_EQ(refused[0]["lottery_id"], 200001);
  EXPECT_EQ(refused[0]["count"], 1);
  EXPECT_EQ(refused[0]["interval"], 233);
  EXPECT_EQ(shown_.texts().size(), uses.size() - 1);

  const auto got = draws();
  ASSERT_EQ(got.size(), 30u);
  EXPECT_GE(arrival(got.front()), arrival(uses.back()));
  const int64_t span = arrival(got.back()) - arrival(got.front());
  EXPECT_GT(span, 29 * 233 * kMs - 50 * kMs);
  EXPECT_LT(span, 29 * 233 * kMs + 150 * kMs);
  // One draw found the use's draw, the other 29 none; each reply is logged whatever its code.
  std::size_t drawLogs = 0;
  for (const auto& r : records())
    if (r["msg"].get<std::string>().find("\"code\":206101") != std::string::npos ||
        r["msg"].get<std::string>().find("item_list") != std::string::npos)
      ++drawLogs;
  EXPECT_EQ(drawLogs, 30u);
}

// Monitors that have nothing to send: an end time already past ends at the first tick, "Times"
// 0 ticks idly until its end time.
TEST_F(ModesTest, MonitorWithNothingToSendSendsNothing) {
  struct Case {
    const char* name;
    int64_t times;
    int64_t endIn;
  };
  const Case cases[] = {{"end time past", 1, -5}, {"no attempts", 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = emu().journalSize();
    const auto began = std::chrono::steady_clock::now();
    monitor({.actId = 100001,
             .lotteryId = 200001,
             .times = c.times,
             .endTime = nowNs() / 1'000'000'000 + c.endIn},
            10s);
    EXPECT_EQ(emu().journalSize(), before);
    // The first tick comes within 2.05 s; the one after the end time ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::chrono::seconds(std::max<int64_t>(c.endIn, 0) + 4));
  }
}

// Attempts that outlast a second: the tick due meanwhile is taken right after them and counts
// as the second it was due in; the ticks missed beyond it are dropped, so the monitor stops at
// its end time instead of working off a backlog.
TEST_F(ModesTest, MonitorDropsTheTicksItMisses) {
  emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_in", 3600}});
  // Start just after a whole second, so that the monitor's second is the one read here.
  const int64_t s = nowNs() / 1'000'000'000 + 1;
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(s)) +
                                100ms);
  // Ticks due at s+2.05, s+3.05, …; each attempt holds its tick 2.5 s. Uses at s+2.05 (second
  // s+2), s+4.55 (the pending s+3), s+7.05 (s+5); the tick taken at s+9.55 was due at s+8.05.
  monitor({.actId = 100001, .lotteryId = 200001, .interval = 2500, .times = 1, .endTime = s + 5},
          20s);
  const auto uses = requests(kCouponUse);
  ASSERT_EQ(uses.size(), 3u);
  const int64_t base = s * 1'000'000'000;
  const int64_t want[] = {2050, 4550, 7050};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(arrival(uses[i]), base + want[i] * kMs) << "use " << i;
    EXPECT_LT(arrival(uses[i]), base + (want[i] + 150) * kMs) << "use " << i;
  }
}

}  // namespace
