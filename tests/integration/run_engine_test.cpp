// Whole purchase runs against the emulated service, a few seconds before a real sale time: what
// the service receives (journal, with arrival times) and what the run logs and shows.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "../sanitizer_slowdown.hpp"
#include "logger/logger.hpp"
#include "request/option.hpp"
#include "run_fixture.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/clock_offset.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/monitor.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/run.hpp"
#include "tui/run/run_status.hpp"
#include "tui/shown_text.hpp"
#include "tui/ui.hpp"
#include "widgets/widgets.hpp"

namespace {

using salvo_test::arrival;
using salvo_test::json;
using salvo_test::kSanitizerSlowdown;
using salvo_test::nowNs;
using salvo_test::ojson;
using namespace std::chrono_literals;
namespace run = tui::run;

using namespace salvo_test::wire;

/// The value of one query parameter of a journal entry ("" when absent).
std::string param(const json& entry, const std::string& name) {
  std::stringstream in(entry["raw_query"].get<std::string>());
  std::string part;
  while (std::getline(in, part, '&')) {
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return "";
}

class RunEngineTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& pur = cfg_->Purchase;
    pur.Count = 1;
    pur.CouponUse = {.Start = 0, .End = 1, .Interval = 1, .PeriodThread = 1};
    pur.CreateOrder = {.Start = 0,
                       .End = 1,
                       .Interval = 1,
                       .PeriodThread = 1,
                       .DrawDelay = 0,
                       .ConsumeSlowCreateOrder = false};
    pur.Draw = {.FixedDelay = "",
                .StreamStart = 0,
                .StreamEnd = 0,
                .StreamInterval = 1,
                .StreamPeriodThread = 1,
                .LockNormal = false};

    // Shrunk where production waits long; the rest as in production.
    timings_.burstPolls = 200;
    timings_.sweepPause = 3500ms;  // first sweep cycle half a second after the sale
    timings_.sweepCycles = 6;
    timings_.sweepSpacing = 500ms;
  }

  /// A sale `lead` seconds ahead (a whole second), set on the emulated lottery 200001.
  int64_t saleIn(int64_t lead) {
    const int64_t t = nowNs() / 1'000'000'000 + lead;
    emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_time", t}});
    return t;
  }

  static run::ActivityInfo lottery(int64_t startTime, std::map<int64_t, std::string> redeem = {}) {
    return salvo_test::emulatedLottery(startTime, std::move(redeem));
  }

  /// Every log record of the test, the rotated backups' first (gzip, or plain while being
  /// compressed; gzread reads both), then the current file's.
  std::vector<salvo_test::ojson> recordsAcrossRotation() {
    log_->flush();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "log"))
      if (e.path().filename() != "card.log") files.push_back(e.path());
    std::sort(files.begin(), files.end());  // named by their UTC rotation time
    files.push_back(dir_ / "log" / "card.log");
    std::vector<salvo_test::ojson> out;
    for (const auto& f : files) {
      gzFile gz = ::gzopen(f.c_str(), "rb");
      if (gz == nullptr) continue;
      std::string text;
      char chunk[1 << 16];
      for (int n; (n = ::gzread(gz, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
      ::gzclose(gz);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        auto j = salvo_test::ojson::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
      }
    }
    return out;
  }

  void setMode(run::PurchaseMode mode) {
    plan_.mode = mode;
    auto built = run::updateSchedules(plan_, cfg_->Purchase);
    ASSERT_TRUE(built.ok()) << built.error().text();
  }

  /// Starts the run; `beforeSale` runs on this thread 1.5 s before the sale (faults go in after
  /// the warm-up has used the paths); returns once every task of the run has ended.
  void runSale(const run::ActivityInfo& a, const std::function<void()>& beforeSale = {},
               std::shared_ptr<run::RunStatus> status = nullptr) {
    auto started = engine().purchase(plan_, a, true, std::move(status));
    ASSERT_TRUE(started.ok()) << started.error().text();
    if (beforeSale) {
      std::this_thread::sleep_until(
          std::chrono::system_clock::time_point(std::chrono::seconds(a.StartTime) - 1500ms));
      beforeSale();
    }
    ASSERT_TRUE(engine().waitIdle(60s * kSanitizerSlowdown))
        << engine().activeTasks() << " tasks still running";
  }

  /// The order requests of the workers (coupon uses on the pinned client, not its warm-up).
  std::vector<json> couponUses() {
    std::vector<json> out;
    for (auto& e : requests(kCouponUse, pinnedAddr_))
      if (param(e, "mobi_app").empty()) out.push_back(e);
    return out;
  }

  /// Each arrival lies in [target, target + slack): sorted arrivals against sorted targets. The
  /// slack widens by the sanitizers' slowdown.
  static void expectOnTime(const std::vector<json>& got, std::vector<int64_t> targetsNs,
                           int64_t slackMs = 80) {
    ASSERT_EQ(got.size(), targetsNs.size());
    std::sort(targetsNs.begin(), targetsNs.end());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int64_t early = arrival(got[i]) - targetsNs[i];
      EXPECT_GE(early, -1 * kMs) << "request " << i << " arrived before its instant";
      EXPECT_LT(early, slackMs * kSanitizerSlowdown * kMs) << "request " << i << " arrived late";
    }
  }
};

// The flexible mode end to end: warm-up, slow uses, five workers around the sale, one immediate
// draw, one draw-count chain draining 17 draws, timed draws, the burst and the sweep.
TEST_F(RunEngineTest, CouponFlexibleRunFiresOnTimeAndDrainsTheDraws) {
  auto& p = cfg_->Purchase;
  p.Count = 17;
  p.CouponUse = {.Start = -200, .End = 300, .Interval = 100, .PeriodThread = 1};
  p.Draw.FixedDelay = "4500 -100";
  p.CreateOrder.ConsumeSlowCreateOrder = true;
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 17}});
  const int64_t t = saleIn(5);
  const int64_t saleNs = t * 1'000'000'000;
  runSale(lottery(t, {{9001, "典藏卡·初雪"}, {9002, "典藏卡·星河"}}));

  // Warm-up three seconds ahead on the pinned clients; the workers then reuse that connection.
  const auto warm = requests(kCouponUse, pinnedAddr_);
  ASSERT_FALSE(warm.empty());
  EXPECT_EQ(param(warm[0], "mobi_app"), "android_hd");
  EXPECT_EQ(warm[0]["http_version"], "2");
  EXPECT_GE(arrival(warm[0]), saleNs - 3000 * kMs);
  EXPECT_LT(arrival(warm[0]), saleNs - 2500 * kMs);
  const auto orders = couponUses();
  expectOnTime(orders, {saleNs - 200 * kMs, saleNs - 100 * kMs, saleNs, saleNs + 100 * kMs,
                        saleNs + 200 * kMs});
  for (const auto& o : orders) EXPECT_EQ(o["conn_id"], warm[0]["conn_id"]);

  // Twenty slow uses on the base client 0.9 s before the sale, all refused as too early.
  const auto slow = requests(kCouponUse, baseAddr_);
  expectOnTime(slow, std::vector<int64_t>(20, saleNs - 900 * kMs), 150);

  // Too early is silent; the good one logs success; the two after it find no coupons left.
  const auto ok = records("下单成功");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["thread"], 2);
  EXPECT_EQ(ok[0]["delay"], 0);
  const auto failed = records("通兑券使用失败");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["response"].get<std::string>().find("\"code\":6017003"), 1u);
  // The trace record: twelve keys after level, ts, caller and msg, in this order.
  std::vector<std::string> keys;
  for (auto it = ok[0].begin(); it != ok[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"level", "ts", "caller", "msg", "thread", "delay",
                                      "time_offset", "total_time", "server_time", "connect_time",
                                      "response_time", "is_connect_reused", "is_connect_was_idle",
                                      "remote_addr", "response", "server_cpu_usage"}));
  EXPECT_EQ(ok[0]["server_cpu_usage"], "23");
  EXPECT_EQ(ok[0]["is_connect_reused"], true);
  EXPECT_EQ(ok[0]["remote_addr"], pinnedAddr_ + ":443");

  // Draws, by arrival: the timed draw at −100 ms (nothing to draw yet), the immediate draw of 10,
  // the chain's 5, 1 and 1, the timed draw at +4.5 s (nothing left). Every batch capped at 10.
  const auto draws = requests(kDrawItem, pinnedAddr_);
  std::vector<std::string> batches;
  for (const auto& d : draws)
    if (!param(d, "csrf").empty()) batches.push_back(param(d, "lottery_num"));
  EXPECT_EQ(batches, (std::vector<std::string>{"10", "10", "5", "1", "1", "1"}));
  std::vector<json> timed;
  for (const auto& d : draws)
    if (!param(d, "csrf").empty() && (arrival(d) < saleNs || arrival(d) > saleNs + 4400 * kMs))
      timed.push_back(d);
  expectOnTime(timed, {saleNs - 100 * kMs, saleNs + 4500 * kMs});
  // Draws that find nothing to draw (206101) leave no record: only the immediate draw and the
  // chain's are logged.
  EXPECT_EQ(drawThreads(), (std::vector<int64_t>{2, 99999, 99999, 99999}));
  EXPECT_EQ(records("开始漏抽检查").size(), 4u);  // one chain: 7, 2, 1, then 0 left
  const auto left = records("仍有未完成的抽卡数");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0]["draw_cnt"], 7);
  EXPECT_EQ(left[1]["draw_cnt"], 2);
  EXPECT_EQ(left[2]["draw_cnt"], 1);
  const json state = emu().service("state")["state"];
  EXPECT_EQ(state["activities"][0]["lotteries"][0]["draw_cnt"], 0);
  EXPECT_EQ(state["activities"][0]["lotteries"][0]["owned"], 17);

  // Rewards: each selected one claimed once by the burst; the sweep claims the chain reward
  // once and never the type-9 one.
  std::map<std::string, int> claims;
  for (const auto& r : requests(kDrawReward)) {
    const std::string body = r["body"];
    if (body.empty()) continue;  // the warm-up
    claims[body.substr(body.find("collect_id=") + 11)]++;
  }
  EXPECT_EQ(claims, (std::map<std::string, int>{{"9001", 1}, {"9002", 1}, {"9004", 1}}));
  EXPECT_EQ(records("开始领取典藏卡").size(), 1u);
  EXPECT_EQ(records("物品已经可以领取").size(), 2u);
  EXPECT_EQ(records("尝试领取典藏卡成功").size(), 2u);
  EXPECT_EQ(records("尝试领取物品成功").size(), 1u);
  EXPECT_EQ(records("开始检查开售后可领取的物品").size(), 1u);

  // Shown: the three logged replies, and the cards of the four good draws.
  EXPECT_EQ(view_.results().size(), 3u);
  const auto cards = view_.cards();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].rfind("[Rewards]\n\n", 0), 0u);
  EXPECT_EQ(records("获得卡片").size(), 17u);
  EXPECT_EQ(records("已完成下单前准备工作").size(), 1u);
  EXPECT_EQ(records("已消耗所有下单慢抽次数").size(), 1u);
  EXPECT_EQ(records("IP 优选完成!").at(0)["addr"], pinnedAddr_);
}

}  // namespace

namespace {

// Both coupon detectors and the act-basic detector, with the ordinary immediate draw locked.
// A lottery run and the monitor at once on one base client: each sends its own ids. The
// monitor writes its ids on its client every second; on a shared client the run's slow coupon
// uses went out with the monitor's lottery.
TEST_F(RunEngineTest, ALotteryRunAndTheMonitorAtOnceEachSendTheirOwnIds) {
  auto& p = cfg_->Purchase;
  p.Count = 17;
  p.CouponUse = {.Start = 0, .End = 100, .Interval = 100, .PeriodThread = 1};
  p.CreateOrder.ConsumeSlowCreateOrder = true;
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 0}});  // nothing accepted: no draw to wait for
  const int64_t t = saleIn(4);
  auto monitors = runtime::TaskGroup::make(*loop_);
  const run::MonitorOptions other{
      .count = 3, .actId = 108477, .lotteryId = 109736, .interval = 100, .times = 2, .endTime = t};
  monitors->spawn("MonitorTryCreateOrder",
                  run::MonitorTryCreateOrder(monitorDeps(monitors), other));
  runSale(lottery(t));
  ASSERT_TRUE(monitors->waitIdle(30s * kSanitizerSlowdown));

  std::size_t runs = 0, monitor = 0;
  for (const auto& use : requests(kCouponUse)) {
    if (!param(use, "mobi_app").empty()) continue;  // a warm-up
    const std::string ids = param(use, "act_id") + "/" + param(use, "lottery_id");
    if (ids == "100001/200001")
      ++runs;
    else if (ids == "108477/109736")
      ++monitor;
    else
      ADD_FAILURE() << "a coupon use with the ids " << ids;
    EXPECT_EQ(param(use, "num"), ids == "108477/109736" ? "3" : "17") << ids;
  }
  EXPECT_GE(runs, 21u) << "20 slow uses and the order";
  EXPECT_GE(monitor, 2u);
}

// A lottery run started on a run object is its own: its replies and cards reach its own screen
// only, never the engine's view (which showed them on whatever run screen was open last), its
// tasks are its group's, not the engine's, and its ids go out on its client copy.
TEST_F(RunEngineTest, ARunObjectsResultsTasksAndIdsAreItsOwn) {
  auto& p = cfg_->Purchase;
  p.CouponUse = {.Start = 0, .End = 100, .Interval = 50, .PeriodThread = 1};
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 5}});
  const int64_t t = saleIn(4);
  base_->lotteryId = 109736;  // the base client as another screen left it
  auto own = run::Run::make(*loop_, {"Lottery", "lottery:200001"}, *base_, t * 1000);
  std::mutex mutex;
  std::vector<std::string> shown;
  own->showTo([&](const std::string& text) {
    std::lock_guard lock(mutex);
    shown.push_back(text);
  });
  ASSERT_TRUE(engine().purchase(plan_, lottery(t), true, own).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(own->activeTasks(), 0u);
  EXPECT_EQ(engine().activeTasks(), 0u) << "the run's tasks went to the engine's group";
  ASSERT_TRUE(own->tasks()->waitIdle(60s * kSanitizerSlowdown))
      << own->activeTasks() << " tasks still running";

  EXPECT_TRUE(view_.results().empty()) << "a run object's reply went to the engine's view";
  EXPECT_TRUE(view_.cards().empty());
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(shown.size(), 2u) << "the run's replies and cards did not reach its screen";
  }
  EXPECT_TRUE(own->status()->snapshot().finished());
  EXPECT_EQ(base_->lotteryId, 109736) << "the run wrote its ids on the base client";
  for (const auto& use : couponUses()) EXPECT_EQ(param(use, "lottery_id"), "200001");
}

TEST_F(RunEngineTest, DetectorsFireOnTheDrawCountAndOnACouponDecrease) {
  auto& p = cfg_->Purchase;
  p.Count = 2;
  p.Draw.LockNormal = true;
  p.Detect = {.ActBasic = true, .CouponUsed = true, .CouponUsable = true};
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 10}});
  emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 20}});
  couponUsable_ = 10;
  const int64_t t = saleIn(5);
  const int64_t saleNs = t * 1'000'000'000;
  runSale(lottery(t));

  EXPECT_EQ(records("开始检查可用抽卡数").size(), 1u);
  EXPECT_EQ(records("开始检查通兑券列表数").size(), 2u);
  EXPECT_EQ(records("卡池已开启").size(), 1u);
  const auto counted = records("抽卡数检查数量通过");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_GE(counted[0]["draw_cnt"].get<int64_t>(), 2);
  const auto fewer = records("可用通兑券数量更新: 10 -> 8");
  EXPECT_GE(fewer.size(), 1u);
  EXPECT_LE(fewer.size(), 2u);
  EXPECT_EQ(couponUsable_.load(), 8);

  const auto threads = drawThreads();
  auto has = [&](int64_t n) { return std::count(threads.begin(), threads.end(), n) > 0; };
  EXPECT_TRUE(has(1111));
  EXPECT_TRUE(has(2222) || has(3333));
  EXPECT_FALSE(has(0)) << "Lock Normal Draw starts no immediate draw";

  // The coupon checks run from the sale (the first order's moment) to one second after it.
  const auto checks = requests(kCouponUsable, pinnedAddr_);
  ASSERT_GT(checks.size(), 100u);
  EXPECT_GE(arrival(checks.front()), saleNs - kMs);
  EXPECT_LT(arrival(checks.back()), saleNs + 1050 * kMs);

  // Whoever drew first, the chain drew the rest.
  const json lot = emu().service("state")["state"]["activities"][0]["lotteries"][0];
  EXPECT_EQ(lot["draw_cnt"], 0);
  EXPECT_EQ(lot["owned"], 22);
}

// Reliability: stream draws K ms after the first good reply, started once.
TEST_F(RunEngineTest, ReliabilityStreamDrawsFollowTheFirstGoodReply) {
  auto& p = cfg_->Purchase;
  p.Count = 2;
  p.CouponUse = {.Start = 0, .End = 200, .Interval = 100, .PeriodThread = 1};
  p.Draw.StreamStart = 100;
  p.Draw.StreamEnd = 300;
  p.Draw.StreamInterval = 100;
  p.Draw.LockNormal = true;  // the reliability mode draws at once all the same
  setMode(run::PurchaseMode::CouponReliability);
  emu().service("set_coupons", {{"usable", 10}});
  emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 30}});
  const int64_t t = saleIn(5);
  const int64_t saleNs = t * 1'000'000'000;
  runSale(lottery(t));

  const auto orders = couponUses();
  expectOnTime(orders, {saleNs, saleNs + 100 * kMs});
  ASSERT_EQ(records("下单成功").size(), 2u);
  const int64_t first = arrival(orders[0]);
  std::vector<json> stream;
  for (const auto& d : requests(kDrawItem, pinnedAddr_))
    if (arrival(d) > first + 60 * kMs && arrival(d) < first + 700 * kMs) stream.push_back(d);
  expectOnTime(stream, {first + 100 * kMs, first + 200 * kMs});

  auto threads = drawThreads();
  std::sort(threads.begin(), threads.end());
  // The immediate draw (worker 0), stream draws 1 and 2, then the chain.
  ASSERT_GE(threads.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(threads.begin(), threads.begin() + 3),
            (std::vector<int64_t>{0, 1, 2}));
  for (std::size_t i = 3; i < threads.size(); ++i) EXPECT_EQ(threads[i], 99999);
}

// Dynamic: any first reply, even "not on sale yet", starts the stream draws, each 2·K later;
// the order client gets no warm-up.
TEST_F(RunEngineTest, DynamicStreamDrawsGoTwiceKAfterTheFirstReplyOfAnyKind) {
  auto& p = cfg_->Purchase;
  p.Count = 2;
  p.CouponUse = {.Start = -100, .End = 100, .Interval = 100, .PeriodThread = 1};
  p.Draw.StreamStart = 100;
  p.Draw.StreamEnd = 300;
  p.Draw.StreamInterval = 100;
  setMode(run::PurchaseMode::CouponDynamic);
  emu().service("set_coupons", {{"usable", 10}});
  emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 30}});
  const int64_t t = saleIn(5);
  const int64_t saleNs = t * 1'000'000'000;
  runSale(lottery(t));

  const auto orders = couponUses();
  expectOnTime(orders, {saleNs - 100 * kMs, saleNs});
  EXPECT_EQ(requests(kCouponUse, pinnedAddr_).size(), 2u) << "no warm-up on the order client";
  EXPECT_EQ(records("下单成功").size(), 1u);
  EXPECT_TRUE(records("通兑券使用失败").empty()) << "6017001 is not logged";

  const int64_t first = arrival(orders[0]);  // refused: too early
  std::vector<json> stream;
  for (const auto& d : requests(kDrawItem, pinnedAddr_))
    if (arrival(d) > first + 150 * kMs && arrival(d) < first + 900 * kMs) stream.push_back(d);
  expectOnTime(stream, {first + 200 * kMs, first + 400 * kMs});
  auto threads = drawThreads();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), 1), 2);  // immediate (worker 1), stream 1
  EXPECT_EQ(std::count(threads.begin(), threads.end(), 2), 1);
}

// B-coin: the spu lookup, orders on the offset-corrected clock, a draw 2 × Draw Delay after
// every good order, and the act-basic detector that the B-coin form turns on.
TEST_F(RunEngineTest, BcoinOrdersFireOnTheCorrectedClockAndEachStartsADelayedDraw) {
  auto& p = cfg_->Purchase;
  p.Count = 1;
  p.CreateOrder = {.Start = 350,
                   .End = 550,
                   .Interval = 100,
                   .PeriodThread = 1,
                   .DrawDelay = 200,
                   .ConsumeSlowCreateOrder = false};
  p.Detect = {.ActBasic = true, .CouponUsed = false, .CouponUsable = false};
  p.Draw.FixedDelay = "0";  // ignored in this mode
  setMode(run::PurchaseMode::Bcoin);
  clock_.setOffset(300ms);  // the local clock is 300 ms behind: fire 300 ms earlier by it
  const int64_t t = saleIn(5);
  const int64_t saleNs = t * 1'000'000'000;
  runSale(lottery(t));

  const auto panels = requests(kPayPanel, pinnedAddr_);
  ASSERT_EQ(panels.size(), 2u);  // the spu lookup, then the warm-up
  EXPECT_GE(arrival(panels[1]), saleNs - 3300 * kMs);
  EXPECT_LT(arrival(panels[1]), saleNs - 2800 * kMs);
  EXPECT_EQ(records("准备获取 spu_id").at(0)["threads"], 2);
  EXPECT_EQ(records("获取 spu_id 成功").at(0)["spu_id"], 300001);

  const auto orders = requests(kBpOrder, pinnedAddr_);
  expectOnTime(orders, {saleNs + 50 * kMs, saleNs + 150 * kMs});
  for (const auto& o : orders) {
    const json body = json::parse(o["body"].get<std::string>());
    EXPECT_EQ(body["goods"]["spu_id"], 300001);
    EXPECT_EQ(body["goods"]["sku_id"], 61255010259456);
    EXPECT_EQ(body["goods"]["total_price"], 4900);  // a member's first draw
    EXPECT_EQ(body["goods"]["buy_num"], 1);
  }
  const auto ok = records("下单成功");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["time_offset"], "300ms");

  const auto draws = requests(kDrawItem, pinnedAddr_);
  for (const auto& o : orders) {
    const auto after = std::count_if(draws.begin(), draws.end(), [&](const json& d) {
      const int64_t gap = arrival(d) - arrival(o);
      return gap >= 400 * kMs && gap < 480 * kMs;
    });
    EXPECT_EQ(after, 1) << "one draw 2 × 200 ms after the order";
  }
  EXPECT_TRUE(std::none_of(draws.begin(), draws.end(), [&](const json& d) {
    return arrival(d) > saleNs - 10 * kMs && arrival(d) < saleNs + 10 * kMs;
  })) << "no timed draw in this mode";
  EXPECT_EQ(records("抽卡数检查数量通过").size(), 1u);
  const json lot = emu().service("state")["state"]["activities"][0]["lotteries"][0];
  EXPECT_EQ(lot["draw_cnt"], 0);
  EXPECT_EQ(lot["owned"], 2);
}

// The spu lookup fails on the wire: the run guesses the spu and goes on.
TEST_F(RunEngineTest, SpuLookupTransportErrorFallsBackToTheGoodsId) {
  cfg_->Purchase.Count = 1;
  setMode(run::PurchaseMode::Bcoin);
  emu().fault(kPayPanel, "reset", 1);
  const int64_t t = saleIn(5);
  runSale(lottery(t));

  const auto guess = records("获取 spu_id 失败, 猜测 spu_id 为 goods_id/10");
  ASSERT_EQ(guess.size(), 1u);
  EXPECT_EQ(guess[0]["level"], "ERROR");
  EXPECT_EQ(guess[0]["spu_id"], 6125501025945);
  const auto orders = requests(kBpOrder, pinnedAddr_);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(json::parse(orders[0]["body"].get<std::string>())["goods"]["spu_id"], 6125501025945);
  EXPECT_EQ(records("下单成功").size(), 1u);
}

// Each run takes its own one-shot jobs: a second run of the session draws what it bought, with
// its own immediate draw, count check and reward burst, as the first did.
TEST_F(RunEngineTest, ASecondRunStartsItsOwnOneShotJobs) {
  cfg_->Purchase.Count = 2;
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 10}});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    runSale(lottery(saleIn(5), {{9001, "典藏卡·初雪"}}));
    EXPECT_EQ(records("下单成功").size(), static_cast<std::size_t>(run));
    EXPECT_EQ(drawThreads(), std::vector<int64_t>(static_cast<std::size_t>(run), 0));
    EXPECT_EQ(records("开始漏抽检查").size(), static_cast<std::size_t>(run));
    EXPECT_EQ(records("开始领取典藏卡").size(), static_cast<std::size_t>(run));
    EXPECT_EQ(records("开始检查开售后可领取的物品").size(), static_cast<std::size_t>(run));
    const json lot = emu().service("state")["state"]["activities"][0]["lotteries"][0];
    EXPECT_EQ(lot["draw_cnt"], 0) << "what the run bought was not drawn";
  }
}

// A 200 reply that is not JSON is not the service's answer: no acceptance, whatever its status.
// It is logged and shown as a failure, and nothing is drawn or counted as spent on it.
TEST_F(RunEngineTest, NonJsonReplyWithStatus200IsNoAcceptance) {
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_draw_cnt", {{"lottery_id", 200001}, {"draw_cnt", 3}});
  const int64_t t = saleIn(5);
  auto status = std::make_shared<run::RunStatus>(t * 1000);
  runSale(
      lottery(t), [&] { emu().fault(kCouponUse, "nonjson", 1); }, status);
  EXPECT_TRUE(records("下单成功").empty());
  const auto failed = records("通兑券使用失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["response"], "<html><body>busy</body></html>");
  EXPECT_EQ(view_.results(), (std::vector<std::string>{"<html><body>busy</body></html>"}));
  EXPECT_TRUE(drawThreads().empty()) << "a page is no reason to draw";
  const auto s = status->snapshot();
  EXPECT_EQ(s.accepted, 0);
  EXPECT_EQ(s.foreign, (std::map<long, int64_t>{{200, 1}}));
  EXPECT_EQ(run::outcomeOf(s), run::RunOutcome::Failed);
}

// A reset kills the requests in flight on the order connection; later workers reconnect.
TEST_F(RunEngineTest, ConnectionResetMidSaleLosesOnlyTheRequestsOnIt) {
  cfg_->Purchase.CouponUse = {.Start = 0, .End = 450, .Interval = 150, .PeriodThread = 1};
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 10}});
  runSale(lottery(saleIn(5)), [&] { emu().fault(kCouponUse, "reset", 1); });

  const auto orders = couponUses();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_NE(orders[1]["conn_id"], orders[0]["conn_id"]);
  EXPECT_EQ(orders[2]["conn_id"], orders[1]["conn_id"]);
  std::vector<int64_t> good;
  for (const auto& r : records("下单成功")) good.push_back(r["thread"].get<int64_t>());
  EXPECT_EQ(good, (std::vector<int64_t>{1, 2}));
  std::size_t errors = 0;
  for (const auto& r : records())
    if (r["level"] == "ERROR") ++errors;
  EXPECT_EQ(errors, 1u) << "the lost request's transport error";
  EXPECT_EQ(drawThreads().at(0), 1) << "the first good reply draws";
}

// A lottery sold out answers 206101: not logged, not shown.
TEST_F(RunEngineTest, SoldOutReplyLeavesNoRecord) {
  cfg_->Purchase.CouponUse = {.Start = 0, .End = 200, .Interval = 100, .PeriodThread = 1};
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 10}});
  emu().service("set_stock", {{"lottery_id", 200001}, {"stock", 1}});
  runSale(lottery(saleIn(5)));
  ASSERT_EQ(couponUses().size(), 2u);
  EXPECT_EQ(records("下单成功").size(), 1u);
  EXPECT_TRUE(records("通兑券使用失败").empty());
  EXPECT_EQ(view_.results().size(), 1u);
}

// A detector whose window would open after it has closed (first order 1.5 s after a sale that
// is already two seconds past) says it starts and sends nothing.
TEST_F(RunEngineTest, DetectorWindowAlreadyClosedSendsNoCheck) {
  auto ctx = std::make_shared<run::RunContext>();
  ctx->activity = lottery(nowNs() / 1'000'000'000 - 2);
  ctx->mode = run::PurchaseMode::CouponFlexible;
  ctx->settings = *cfg_;
  ctx->settings.Purchase.CouponUse.Start = 1500;
  ctx->base = base_;
  ctx->detectReq = request::NewRequest2(*base_, pinnedAddr_);
  ctx->drawReq = ctx->detectReq;
  const std::size_t before = emu().journalSize();
  engine().detect(ctx, run::Detector::ActBasic);
  engine().detect(ctx, run::Detector::CouponUsable);
  ASSERT_TRUE(engine().waitIdle(5s));
  EXPECT_EQ(records("开始检查可用抽卡数").size(), 1u);
  EXPECT_EQ(records("开始检查通兑券列表数").size(), 1u);
  EXPECT_EQ(emu().journalSize(), before);
}

// The coupon count the account status task reads is the one the coupon detectors compare and
// lower: a status reply of 10, then 9 seen at the sale, fires the detector's own draw.
TEST_F(RunEngineTest, StatusReplySetsTheCountTheCouponDetectorLowers) {
  auto ready =
      tui::Ready(tui::Platform{std::make_shared<widgets::HeadlessBackend>(120, 40), nullptr, false},
                 {tui::WithLogger(log_), tui::WithConfig((dir_ / "config.yaml").string()),
                  tui::WithProfile(salvo_test::emulatorProfile(emu()))});
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  auto ui = *ready;
  ui->request->setCookies(request::accountCookies(*cfg_));

  emu().service("set_coupons", {{"usable", 10}});
  ui->updatePrivileges();
  for (int i = 0; i < 500 && ui->couponUsable.load() != 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ui->couponUsable.load(), 10) << "the status reply set no count";

  emu().service("set_coupons", {{"usable", 9}});
  auto ctx = std::make_shared<run::RunContext>();
  ctx->activity = lottery(nowNs() / 1'000'000'000 + 1);
  ctx->mode = run::PurchaseMode::CouponFlexible;
  ctx->settings = *cfg_;
  ctx->base = ui->request;
  ctx->detectReq = request::NewRequest2(*ui->request, pinnedAddr_);
  ctx->drawReq = ctx->detectReq;
  ui->engine->detect(ctx, run::Detector::CouponUsable);
  ASSERT_TRUE(ui->engine->waitIdle(10s));

  EXPECT_EQ(records("可用通兑券数量更新: 10 -> 9").size(), 1u);
  EXPECT_EQ(ui->couponUsable.load(), 9);
  const auto threads = drawThreads();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), 2222), 1);
}

// Settings whose schedule would never end are refused before anything is sent.
TEST_F(RunEngineTest, NonPositiveIntervalsAreRefusedBeforeARun) {
  struct Case {
    std::optional<run::PurchaseMode> mode;
    std::function<void(config::Purchase&)> spoil;
  };
  const std::vector<Case> cases = {
      {run::PurchaseMode::CouponFlexible, [](config::Purchase& p) { p.CouponUse.Interval = 0; }},
      {run::PurchaseMode::CouponDynamic,
       [](config::Purchase& p) {
         p.Draw.StreamEnd = 100;
         p.Draw.StreamInterval = -5;
       }},
      {run::PurchaseMode::Bcoin, [](config::Purchase& p) { p.CreateOrder.Interval = 0; }},
      {std::nullopt, [](config::Purchase&) {}},
  };
  const std::size_t before = emu().journalSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? run::traits(*c.mode).name : "no mode");
    config::Config saved = *cfg_;
    c.spoil(cfg_->Purchase);
    plan_.mode = c.mode;
    EXPECT_FALSE(engine().purchase(plan_, lottery(saleIn(5)), true).ok());
    *cfg_ = saved;
  }
  EXPECT_TRUE(engine().waitIdle(1s));
  EXPECT_EQ(emu().journalSize(), before);
}

// Discovery against the emulated service: tagged activities only, lotteries still to come by the
// clock it is given (not the machine's), rewards chosen by the collection mode, and nothing it
// did not find: the demonstration entry belongs to the purchase list alone.
TEST_F(RunEngineTest, DiscoveryListsUpcomingLotteriesOfTaggedActivities) {
  const int64_t t = saleIn(60);
  struct Case {
    const char* name;
    int64_t now;
    bool listed;
  };
  const Case cases[] = {
      {"the sale an hour away", t - 3600, true},
      {"the sale this very second", t, true},
      {"the sale a second ago", t + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lists = requests("/x/vas/dlc_act/act/list").size();
    const std::size_t basics = requests(kActBasic).size();
    const std::size_t detected = records("检测到可兑换的典藏卡").size();
    run::DiscoveryContext ctx{.request = base_,
                              .logger = log_,
                              .collectMode = 0,
                              .purchaseCount = 3,
                              .nowUnix = [now = c.now] { return now; }};
    auto found = loop_->submit(run::discoverActivities(ctx)).get();
    if (c.listed) {
      EXPECT_EQ(found, std::vector<run::ActivityInfo>{lottery(t, {{9001, "典藏卡·初雪"}})});
    } else {
      EXPECT_TRUE(found.empty());
    }
    // Five list pages, one activity look-up (the untagged one is skipped), one detail per
    // lottery listed.
    EXPECT_EQ(requests("/x/vas/dlc_act/act/list").size() - lists, 5u);
    EXPECT_EQ(requests(kActBasic).size() - basics, 1u);
    const auto now = records("检测到可兑换的典藏卡");
    ASSERT_EQ(now.size() - detected, c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(now.back()["collect_id"], 9001);
    }
  }
}

// A service that quotes the request back (cookies, csrf, query) in its refusals: the records of
// the run keep the refusal and lose every credential in it.
TEST_F(RunEngineTest, NoCredentialOfARunReachesTheLog) {
  auto& p = cfg_->Purchase;
  p.CouponUse = {.Start = 0, .End = 300, .Interval = 100, .PeriodThread = 1};
  cfg_->Account.AccessKey = config::Secret("emu-access-token-0123456789abcdef");
  base_->setAccount(cfg_->Account);
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 3}});
  const int64_t t = saleIn(5);
  runSale(lottery(t), [this] { emu().fault(kCouponUse, "echo", 3); });

  const auto refused = records("通兑券使用失败");
  ASSERT_FALSE(refused.empty());
  const std::string response = refused[0]["response"].get<std::string>();
  EXPECT_NE(response.find("raw_query"), std::string::npos) << response;
  EXPECT_NE(response.find("***"), std::string::npos) << response;

  log_->flush();
  std::ifstream in(dir_ / "log" / "card.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json account = emu().service("state")["state"]["account"];
  for (const auto& [name, value] : account["cookies"].items()) {
    if (name == "DedeUserID") continue;  // the user id, logged on purpose
    EXPECT_EQ(log.find(value.get<std::string>()), std::string::npos) << name;
  }
  for (const char* token : {"access_token", "refresh_token"})
    EXPECT_EQ(log.find(account[token].get<std::string>()), std::string::npos) << token;
}

// Every reply handler of a flexible run (warm-up, coupon use, draws, detectors, reward sweep)
// meets the hostile corpus at once: each reply costs only its own request, the run ends, nothing
// escapes, and what reaches the screen is cut to what a screen shows.
TEST_F(RunEngineTest, HostileRepliesCostOnlyTheirOwnRequests) {
  // Twice what a screen shows; far larger texts would only rotate the test's log away.
  const std::string huge(2 * tui::kShownReplyChars, 'x');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string body;
    const char* record;  // a record the run must have written about it
    bool shown;          // whether anything reaches the screen
  };
  const Case cases[] = {
      {"wrong types",
       R"({"code":"0","message":[],"data":{"item_list":"x","list":{"a":1},"collect_list":7,)"
       R"("act_title":{"k":[]},"lottery_list":true,"coupon_list":"none","draw_cnt":"many"}})",
       "抽卡尝试", true},
      {"nulls",
       R"({"code":null,"message":null,"data":{"item_list":[null,{"card_item":null}],)"
       R"("collect_list":{"collect_infos":[null,{"collect_id":null}]},"list":null}})",
       "抽卡尝试", true},
      {"missing fields", "{}", "抽卡尝试", true},
      {"nesting", R"({"code":0,"data":{"item_list":)" + deep + "}}",
       "reply refused: JSON nested too deep", false},
      {"huge texts",
       R"({"code":6017003,"message":")" + huge +
           R"(","data":{"item_list":[{"card_item":{"card_type_info":{"name":")" + huge +
           R"("},"card_info":{"card_id":")" + huge + R"("}}}]}})",
       "通兑券使用失败", true},
      {"not JSON", "<html><body>" + huge + "</body></html>", "抽卡尝试", true},
      {"truncated", R"({"code":0,"data":{"item_list":[{"card_item":{"card_type_)", "抽卡尝试",
       true},
  };
  const char* paths[] = {kCouponUse,
                         kDrawItem,
                         kDrawReward,
                         kActBasic,
                         kCouponUsable,
                         "/x/vas/dlc_act/lottery_home_detail",
                         "/x/vas/dlc_act/coupon/list"};
  auto& p = cfg_->Purchase;
  p.Count = 3;
  p.CouponUse = {.Start = -100, .End = 200, .Interval = 100, .PeriodThread = 1};
  p.Draw.FixedDelay = "200";
  p.Detect = {.ActBasic = true, .CouponUsed = true, .CouponUsable = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine and plan for each case (each run has its one-shot jobs of its own).
    engine_.reset();
    plan_ = {};
    emu().reset();
    setMode(run::PurchaseMode::CouponFlexible);
    emu().service("set_coupons", {{"usable", 3}});
    // The case's records follow this one: huge bodies rotate the log, so they are read across
    // its backups.
    log_->info("hostile case", logger::Data("case", c.name));
    const std::size_t shownBefore = view_.results().size() + view_.cards().size();
    const int64_t t = saleIn(4);
    runSale(lottery(t, {{9001, "典藏卡·初雪"}}), [&] {
      for (const char* path : paths)
        emu().service("override", {{"path", path}, {"body", c.body}, {"count", 1000}});
    });
    const auto all = recordsAcrossRotation();
    std::size_t from = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i]["msg"] == "hostile case" && all[i]["case"] == c.name) from = i + 1;
    std::size_t recorded = 0;
    for (std::size_t i = from; i < all.size(); ++i) recorded += all[i]["msg"] == c.record ? 1 : 0;
    EXPECT_GT(recorded, 0u) << "no " << c.record << " record";
    auto shown = view_.results();
    const auto cards = view_.cards();
    shown.insert(shown.end(), cards.begin(), cards.end());
    if (c.shown) {
      EXPECT_GT(shown.size(), shownBefore) << "the run showed nothing";
    }
    for (const auto& text : shown)
      EXPECT_LE(text.size(), 4 * (tui::kShownReplyChars + 1)) << text.substr(0, 80);
    std::lock_guard lock(errorsMutex_);
    EXPECT_TRUE(escaped_.empty()) << escaped_.front();
  }
}

// The seconds around a sale go wrong in every way the service and the network manage at once:
// the order connection is reset and sent away, orders get 503 and 429, a non-JSON and a truncated
// body, one reply stalls past the 15 s time-out, and the time server stops answering. Every worker
// still reaches the service on its instant (by the offset measured before the silence), each
// fault costs only the request it hit, and the run status counts each kind.
TEST_F(RunEngineTest, FaultsAroundTheSaleCostOnlyTheRequestsTheyHit) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int64_t kWorkers = 20;
  cfg_->Purchase.CouponUse = {.Start = -400, .End = 1600, .Interval = 100, .PeriodThread = 1};
  setMode(run::PurchaseMode::CouponFlexible);
  emu().service("set_coupons", {{"usable", 100}});

  // The offset task of the program, against the emulator's time server 40 ms ahead.
  emu().must("POST", "/control/net/sntp_shift", {{"ms", 40}});
  tui::ClockOffsetContext offsetCtx;
  offsetCtx.loop = &loop_->context();
  offsetCtx.server = "127.0.0.1:" + std::to_string(emu().info().raw["net"]["sntp"].get<int>());
  offsetCtx.serviceClock = &clock_;
  offsetCtx.options.period = 250ms;
  offsetCtx.options.queryTimeout = 200ms;
  asio::steady_timer stopOffset(loop_->context(), 2min);
  auto offsetTask = loop_->submit(
      [](tui::ClockOffsetContext c, asio::steady_timer& stop) -> asio::awaitable<void> {
        auto measuring = tui::runClockOffset(std::move(c));
        auto stopped = stop.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_await (std::move(measuring) || std::move(stopped));
      }(offsetCtx, stopOffset));

  struct Injected {
    const char* kind;
    json extra;
  };
  // Taken by the order requests in this order, one each, from 1.5 s before the sale.
  const Injected faults[] = {{"reset", json::object()},     {"goaway", json::object()},
                             {"status", {{"status", 503}}}, {"status", {{"status", 429}}},
                             {"nonjson", json::object()},   {"truncated", json::object()},
                             {"stall", {{"ms", 20000}}}};
  int64_t sntpAsked = 0;
  const int64_t t = saleIn(5);
  auto status = std::make_shared<run::RunStatus>(t * 1000);
  runSale(
      lottery(t),
      [&] {
        for (const auto& f : faults) emu().fault(kCouponUse, f.kind, 1, f.extra);
        emu().must("POST", "/control/net/mute", {{"dns", true}, {"sntp", true}});
        sntpAsked = emu().must("POST", "/control/net/net_stats")["sntp_requests"].get<int64_t>();
      },
      status);
  asio::post(loop_->context(), [&] { stopOffset.cancel(); });
  offsetTask.get();
  EXPECT_GT(emu().must("POST", "/control/net/net_stats")["sntp_requests"].get<int64_t>(),
            sntpAsked + 4)
      << "the offset task stopped asking the silent time server";
  const auto offset = clock_.offset();
  EXPECT_GT(offset, 20ms) << "no offset was measured before the silence";

  // On time by the offset measured before the silence, the requests after a lost connection too.
  std::vector<int64_t> targets;
  for (int64_t k = 0; k < kWorkers; ++k)
    targets.push_back((t * 1000 - 400 + 100 * k) * kMs - offset.count());
  const auto orders = couponUses();
  expectOnTime(orders, targets);

  // One failure per fault, and only that: the reset, the truncated body and the stall on the
  // wire, 503 and 429 refused, the GOAWAY's own reply an ordinary one (300 ms before the sale:
  // not on sale yet), the non-JSON 200 no answer of the service, and every request after them
  // accepted.
  const auto s = status->snapshot();
  EXPECT_EQ(s.sent, kWorkers);
  EXPECT_EQ(s.workers, kWorkers);
  EXPECT_EQ(s.transportErrors, 3);
  EXPECT_EQ(s.refused, (std::map<int64_t, int64_t>{{-503, 1}, {-429, 1}, {6017001, 1}}));
  EXPECT_EQ(s.foreign, (std::map<long, int64_t>{{200, 1}}));
  EXPECT_EQ(s.accepted, kWorkers - 7);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.failure, "") << "a few lost requests are not an unreachable service";
  const std::string summary = run::summaryText(s, "log/card.log");
  EXPECT_NE(summary.find("refused 3 (code -503 × 1, code -429 × 1, code 6017001 not on sale yet "
                         "× 1) · not the service's answer 1 (HTTP 200 × 1)"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("transport errors 3"), std::string::npos) << summary;
  std::size_t errors = 0;
  for (const auto& r : records())
    if (r["level"] == "ERROR") ++errors;
  EXPECT_EQ(errors, 3u) << "one error record per request lost on the wire";
  EXPECT_EQ(records("下单成功").size(), static_cast<std::size_t>(kWorkers - 7));
}

}  // namespace
