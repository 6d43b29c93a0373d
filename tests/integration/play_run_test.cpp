// The play activities against the emulated service: the look-ups, the card-activity and
// monopoly runs (when each request reaches the service and on which connection, what is
// logged), and the rank monitors.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../sanitizer_slowdown.hpp"
#include "net/http_client.hpp"
#include "run_fixture.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/play.hpp"
#include "tui/run/rank_monitor.hpp"
#include "tui/run/run.hpp"
#include "tui/run/run_status.hpp"
#include "wire_times.hpp"

namespace {

using salvo_test::arrival;
using salvo_test::json;
using salvo_test::nowNs;
using salvo_test::ojson;
using namespace std::chrono_literals;
namespace run = tui::run;

constexpr const char* kCardOrder = "/x/vip_order/order/BpOrderCreate";
constexpr const char* kCardWarmUp = "/x/vas/xactivity-play/new-year-2024/order/create";
constexpr const char* kPray = "/x/vas/xactivity_play/pack/do_pray";
constexpr const char* kMonopolyOrder = "/x/vip_order/order/OrderCreate";
constexpr const char* kSweep = "/x/vas/xactivity-play/monopoly/sweep";
constexpr const char* kDraw = "/x/vas/xactivity-play/new-year-2024/lottery/draw";
constexpr const char* kRank = "/x/garb/rank/fan/recent";
constexpr int64_t kCardId = salvo_test::kEmulatedCardId;
constexpr int64_t kMonopolyId = salvo_test::kEmulatedMonopolyId;
constexpr int64_t kMs = 1'000'000;  // ns
constexpr const char* kPraysSkipped =
    "prays skipped: no stream free beyond those kept for the orders";

const std::vector<std::string> kTraceKeys = {"level",
                                             "ts",
                                             "caller",
                                             "msg",
                                             "thread",
                                             "delay",
                                             "time_offset",
                                             "total_time",
                                             "server_time",
                                             "connect_time",
                                             "response_time",
                                             "is_connect_reused",
                                             "is_connect_was_idle",
                                             "remote_addr",
                                             "response",
                                             "server_cpu_usage"};

std::vector<std::string> keysOf(const ojson& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool hasBody(const json& e) {
  return !e["body"].get<std::string>().empty();
}

class PlayRunTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    emu().service("set_account", {{"bcoin_balance", 100000}});
    group_ = runtime::TaskGroup::make(*loop_);
  }

  // Short bursts: forty bursts of a thousand would swamp the emulator, not test anything more.
  run::PlayDeps deps(std::int64_t prayAttempts = 20) { return playDeps(group_, prayAttempts); }

  void finish(std::chrono::seconds limit = 60s) {
    EXPECT_TRUE(group_->waitIdle(limit)) << group_->active() << " tasks still running";
  }

  void runCard(int64_t sale, config::CardActivity s, std::int64_t prayAttempts = 20) {
    emu().service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
    auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), s);
    ASSERT_TRUE(r.ok());
    group_->spawn("cardActivityPurchaseInit",
                  run::cardActivityPurchaseInit(deps(prayAttempts), *r));
    finish();
  }

  std::shared_ptr<runtime::TaskGroup> group_;
};

// ---- the run's end: done, summed up, cancelled

// A run's status is done once its last worker and job are in, a run of no worker at once; its
// summary says what the prays and sweeps won, from the service's own answers.
TEST_F(PlayRunTest, EveryPlayRunEndsWithASummaryOfWhatItWon) {
  struct Case {
    const char* name;
    bool card;
    config::CardActivity cardSettings;
    config::Monopoly monopolySettings;
    std::int64_t sent;
    std::vector<std::string> summaryHas;
  };
  const Case cases[] = {
      {"card run of no worker", true, {1, 0, 0, 1, 1}, {}, 0, {"Pray prizes: none"}},
      {"card run whose pray wins", true, {1, 0, 1, 1, 1}, {}, 1, {"Pray prizes: 祈愿奖励"}},
      {"monopoly run of no worker", false, {}, {1, 0, 0, 1, 1, 0, 0, 1, 1}, 0, {}},
      {"monopoly run, an order and a sweep",
       false,
       {},
       {1, 0, 1, 1, 1, 0, 1, 1, 1},
       1,
       {"Sweeps answered 2 · accepted 2 · won: 金币 × 100, 金币 × 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().service("set_account", {{"bcoin_balance", 100000}});
    const int64_t sale = nowNs() / 1'000'000'000 - 1;
    emu().service("set_sale_time",
                  {{"play", c.card ? "card_activity" : "monopoly"}, {"start_time", sale}});
    if (!c.card) emu().service("set_play", {{"play", "monopoly"}, {"stamina", 5}});
    auto status = std::make_shared<run::RunStatus>(sale * 1000);
    run::PlayDeps d = deps();
    d.status = status;
    if (c.card) {
      emu().service("set_play", {{"play", "card_activity"}, {"stock", nullptr}});
      auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), c.cardSettings);
      ASSERT_TRUE(r.ok());
      group_->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(d, *r));
    } else {
      auto r = run::monopolyRun(salvo_test::emulatedMonopoly(sale), c.monopolySettings);
      ASSERT_TRUE(r.ok());
      group_->spawn("monopolyPurchaseInit", run::monopolyPurchaseInit(d, *r));
    }
    finish();
    const run::RunSnapshot snap = status->snapshot();
    EXPECT_TRUE(snap.finished()) << "the run is never done: " << run::phaseSummary(snap);
    EXPECT_EQ(snap.sent, c.sent);
    const std::string summary = run::summaryText(snap, "card.log");
    for (const auto& part : c.summaryHas)
      EXPECT_NE(summary.find(part), std::string::npos) << part << " missing from:\n" << summary;
    if (!c.card) {
      EXPECT_EQ(summary.find("Pray prizes"), std::string::npos) << summary;
    }
  }
}

// Two runs at once, each on a run object of its own: cancelling one ends its tasks (its workers
// never fire) while the other goes on and fires.
TEST_F(PlayRunTest, CancelEndsExactlyTheTasksOfItsRun) {
  const int64_t sale = nowNs() / 1'000'000'000 + 3;
  emu().service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
  auto start = [&] {
    auto r = run::Run::make(*loop_, {"Card Activity", "card:1"}, *base_, sale * 1000);
    run::PlayDeps d = deps();
    d.group = r->tasks();
    d.base = r->client();
    d.status = r->status();
    auto schedule = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), {1, 0, 2, 1, 1});
    EXPECT_TRUE(schedule.ok());
    r->tasks()->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(d, *schedule));
    return r;
  };
  auto cancelled = start();
  auto going = start();
  std::this_thread::sleep_for(200ms);
  ASSERT_GT(cancelled->activeTasks(), 0u);
  cancelled->cancel();
  EXPECT_TRUE(cancelled->tasks()->waitIdle(5s))
      << cancelled->activeTasks() << " tasks of the cancelled run still running";
  EXPECT_GT(going->activeTasks(), 0u) << "the other run's tasks ended too";
  EXPECT_TRUE(going->tasks()->waitIdle(30s * salvo_test::kSanitizerSlowdown));

  const run::RunSnapshot ended = cancelled->status()->snapshot();
  EXPECT_TRUE(ended.finished());
  EXPECT_TRUE(ended.cancelled);
  EXPECT_EQ(ended.sent, 0);
  const run::RunSnapshot fired = going->status()->snapshot();
  EXPECT_TRUE(fired.finished());
  EXPECT_FALSE(fired.cancelled);
  EXPECT_EQ(fired.sent, 2);
  std::size_t orders = 0;
  for (const auto& e : requests(kCardOrder)) orders += hasBody(e) ? 1 : 0;
  EXPECT_EQ(orders, 2u) << "only the run that went on orders";
}

// ---- look-ups

// A detail reply fills the record and lists the packages in reply order; an error reply gives
// an empty name, zeros and no packages; a transport failure leaves the record as it was.
TEST_F(PlayRunTest, CardActivityDetailFillsTheRecord) {
  auto fetch = [&](int64_t id) {
    tui::CardActivity a;
    a.ActivityID = id;
    a.SpuID = 77;
    return loop_->submit(run::getCardActivityInfo(base_, log_, a)).get();
  };
  const auto found = fetch(kCardId);
  EXPECT_EQ(found.activity.Name, "新年小会");
  EXPECT_EQ(found.activity.SpuID, 500001);
  EXPECT_GT(found.activity.SaleTime, nowNs() / 1'000'000'000);
  ASSERT_EQ(found.packages.size(), 2u);
  EXPECT_EQ(found.packages[1].Name, "小会大礼包");
  EXPECT_EQ(found.packages[1].GoodsID, 600002);
  EXPECT_EQ(found.packages[1].Price, 9900);
  EXPECT_EQ(found.packages[1].BuyLimit, 1);
  EXPECT_EQ(found.packages[1].PackageID, 12);

  const auto unknown = fetch(1);
  EXPECT_EQ(unknown.activity.Name, "");
  EXPECT_EQ(unknown.activity.SpuID, 0);
  EXPECT_TRUE(unknown.packages.empty());

  // Truncated, not reset: curl sends a request again once when a reused connection was reset.
  emu().fault("/x/vas/xactivity-play/new-year-2024/detail", "truncated");
  const auto failed = fetch(kCardId);
  EXPECT_EQ(failed.activity.SpuID, 77) << "a failed fetch leaves the record as it was";
  EXPECT_TRUE(failed.packages.empty());
  ASSERT_EQ(records("Error getting card activity detail").size(), 1u);
  EXPECT_EQ(records("Error getting card activity detail")[0]["level"], "ERROR");
}

// Home and shop go out without cookies, for the activity entered, which the base client then
// holds for the run's clients; the record gets the start time and the product id.
TEST_F(PlayRunTest, MonopolyHomeAndShopCarryNoCookiesAndTheEnteredActivity) {
  base_->activityId = 1;  // another screen's activity
  tui::Monopoly m;
  m.Name = "新年大会";
  m.ActivityID = kMonopolyId;
  const auto info = loop_->submit(run::getMonopolyPackages(base_, log_, m)).get();
  EXPECT_EQ(base_->activityId, kMonopolyId);
  EXPECT_EQ(info.activity.SpuID, 500002);
  EXPECT_GT(info.activity.SaleTime, 0);
  ASSERT_EQ(info.packages.size(), 2u);
  EXPECT_EQ(info.packages[0].GoodsID, 700001);
  EXPECT_EQ(info.packages[0].Price, 600);
  for (const char* path :
       {"/x/vas/xactivity-play/monopoly/home", "/x/vas/xactivity-play/monopoly/stamina/shop"}) {
    SCOPED_TRACE(path);
    const auto got = requests(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["cookies"].empty()) << got[0]["cookies"].dump();
    EXPECT_EQ(got[0]["raw_query"], "act_id=" + std::to_string(kMonopolyId));
  }
}

// ---- card-activity run

// The schedules of the card run: how many orders reach the service, when, on how many
// connections; orders before the sale (200000) leave no record, accepted ones "小会下单成功"
// with the trace record; every client made is warmed once.
TEST_F(PlayRunTest, CardActivitySchedulesFireOnTheirInstantsOnHundredWorkerClients) {
  struct Case {
    const char* name;
    config::CardActivity settings;
    int64_t lead;  // seconds from now to the sale
    std::size_t orders;
    std::vector<std::size_t> perConnection;  // sorted
    std::size_t warmUps;
  };
  const Case cases[] = {
      {"-1000..1000 step 100 x2", {1, -1000, 1000, 100, 2}, 3, 40, {40}, 1},
      {"0..1005 step 10", {1, 0, 1005, 10, 1}, 3, 101, {1, 100}, 2},
      {"start = end", {1, 500, 500, 100, 3}, 2, 0, {}, 1},
      {"sale in the past", {1, 0, 50, 10, 1}, -10, 5, {5}, 1},
      // Handed over ahead of the instant and written at it: none may leave before it.
      {"100 workers at one instant", {1, 0, 1, 1, 100}, 3, 100, {100}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().service("set_account", {{"bcoin_balance", 10000000}});
    const std::size_t successBefore = records("小会下单成功").size();
    const int64_t began = nowNs();
    const int64_t sale = began / 1'000'000'000 + c.lead;
    salvo_test::WireTimes wire;
    if (!wire.start(emu().info()))
      GTEST_SKIP() << "no packet capture of the loopback (" << std::strerror(errno) << ")";
    // One pray a worker: the bursts have a test of their own, the timings here are the orders'.
    runCard(sale, c.settings, 1);

    std::vector<json> orders;
    for (auto& e : requests(kCardOrder))
      if (hasBody(e)) orders.push_back(e);
    ASSERT_EQ(orders.size(), c.orders);
    EXPECT_EQ(requests(kCardWarmUp, pinnedAddr_).size(), c.warmUps);

    std::map<std::string, std::vector<int64_t>> byConn;
    for (const auto& o : orders) {
      EXPECT_EQ(o["local_addr"], pinnedAddr_);
      EXPECT_EQ(o["http_version"], "2");
      byConn[o["conn_id"].get<std::string>()].push_back(arrival(o));
    }
    std::vector<std::size_t> sizes;
    for (const auto& [conn, times] : byConn) sizes.push_back(times.size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.perConnection);

    // Targets in schedule order; arrivals sorted pair with them one to one.
    std::vector<int64_t> targets;
    const auto& s = c.settings;
    for (int64_t d = s.OrderStart; d < s.OrderEnd; d += s.OrderInterval)
      for (int64_t k = 0; k < s.OrderPeriodThread; ++k)
        targets.push_back(std::max(sale * 1'000'000'000 + d * kMs, began));
    // Timed on the wire: the emulator reads a hundred requests written at once one after another.
    auto sent = wire.of(orders);
    ASSERT_TRUE(std::none_of(sent.begin(), sent.end(), [](int64_t t) { return t == 0; }))
        << "an order was not found in the capture";
    std::sort(sent.begin(), sent.end());
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const int64_t late = sent[i] - targets[i];
      EXPECT_GE(late, -1 * kMs) << "order " << i << " before its instant";
      EXPECT_LT(late, (c.lead < 0 ? 1000 : 50) * kMs * salvo_test::kSanitizerSlowdown)
          << "order " << i << " late";
      // Built ahead of its instant, an order still carries the second it goes out in.
      const int64_t ts = json::parse(orders[i]["body"].get<std::string>())["ts"];
      if (c.lead > 0) {
        EXPECT_EQ(ts, targets[i] / 1'000'000'000) << "order " << i;
      } else {
        EXPECT_GE(ts, began / 1'000'000'000) << "order " << i;
        EXPECT_LE(ts, arrival(orders[i]) / 1'000'000'000) << "order " << i;
      }
    }
    if (c.perConnection == std::vector<std::size_t>{1, 100}) {
      // Worker 100 (delay 1000, the last) is the one on the second client.
      for (const auto& [conn, times] : byConn) {
        if (times.size() == 1) {
          EXPECT_EQ(times[0], arrival(orders.back()));
        }
      }
    }

    std::size_t afterSale = 0;
    for (const auto& o : orders)
      if (arrival(o) >= sale * 1'000'000'000) ++afterSale;
    const auto success = records("小会下单成功");
    EXPECT_EQ(success.size() - successBefore, afterSale);
    EXPECT_TRUE(records("小会下单失败").empty()) << "the refusals before the sale are silent";
    if (!success.empty()) {
      EXPECT_EQ(keysOf(success.back()), kTraceKeys);
      EXPECT_EQ(success.back()["server_cpu_usage"], "23");
      EXPECT_EQ(success.back()["response"].get<std::string>().rfind("{\"code\":0", 0), 0u);
    }
  }
}

// Each order worker's pray burst, beside its order on the same connection: a burst stops at the
// first reply whose list (under data or beside code) is not empty and logs it; one that finds
// nothing runs all its attempts silently. A sold-out order is "小会下单失败".
TEST_F(PlayRunTest, CardActivityPrayBurstStopsAtItsFirstWin) {
  struct Case {
    const char* name;
    json play;
    bool wins;
  };
  const Case cases[] = {
      {"list under data", {{"stock", nullptr}, {"pray_list_at_top", false}}, true},
      {"list beside code", {{"stock", nullptr}, {"pray_list_at_top", true}}, true},
      {"sold out: nothing to win", {{"stock", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    emu().service("set_account", {{"bcoin_balance", 100000}});
    json play = c.play;
    play["play"] = "card_activity";
    emu().service("set_play", play);
    const std::size_t logged = records().size();
    runCard(nowNs() / 1'000'000'000 - 1, {1, 0, 1, 1, 1});

    const auto order = requests(kCardOrder);
    const auto prays = requests(kPray);
    ASSERT_EQ(order.size(), 1u);
    ASSERT_FALSE(prays.empty());
    for (const auto& p : prays) {
      EXPECT_EQ(p["conn_id"], order[0]["conn_id"]);
      EXPECT_NE(p["raw_query"].get<std::string>().find("act_id=" + std::to_string(kCardId)),
                std::string::npos);
      EXPECT_NE(p["raw_query"].get<std::string>().find("pray_id=10"), std::string::npos);
    }
    std::size_t won = 0, skipped = 0;
    const auto all = records();
    for (std::size_t i = logged; i < all.size(); ++i) {
      if (all[i]["msg"].get<std::string>().find("祈愿奖励") != std::string::npos) ++won;
      if (all[i]["msg"] == kPraysSkipped) skipped += all[i]["skipped"].get<std::size_t>();
    }
    if (c.wins) {
      EXPECT_EQ(won, 1u);
      EXPECT_LT(prays.size(), 20u) << "the burst went on after its win";
    } else {
      EXPECT_EQ(won, 0u);
      // The sale is past: the first prays may find the order still waiting for the connection,
      // and are skipped rather than queued behind it.
      EXPECT_EQ(prays.size() + skipped, 20u);
      EXPECT_LE(skipped, 3u);
      EXPECT_EQ(records("小会下单失败").size(), 1u);
    }
  }
}

// Prays never hold back an order, on a server of 10 streams that answers after 50 ms: the
// orders of a spread schedule (−1500..−500 step 100 × 2) reach it on their instants while the
// bursts beside them take every stream the orders do not need; the prays that found none are
// skipped and told once, in the summary, not one record each; none waits out the timeout.
TEST_F(PlayRunTest, OrdersNeverWaitBehindPraysOnAServerOfFewStreams) {
  const std::string address = "127.0.0.51";
  auto started = salvo_test::Emulator::start(
      {.socks = false, .addresses = address, .h2Streams = 10, .http1 = false, .keyLog = true});
  ASSERT_TRUE(started.ok()) << started.error().text();
  const salvo_test::Emulator& narrow = **started;
  narrow.latency(address, 50);
  narrow.service("set_account", {{"bcoin_balance", 100000}});
  narrow.service("set_play", {{"play", "card_activity"}, {"stock", 0}});  // nothing to win
  const int64_t sale = nowNs() / 1'000'000'000 + 4;
  narrow.service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});

  run::PlayDeps d = deps(100);
  d.base = request::New({request::WithConfig(cfg_), request::WithLogger(log_),
                         request::WithProfile(salvo_test::emulatorProfile(narrow)),
                         request::WithLoop(loop_->context())});
  d.chooseAddress = [address](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
    co_return address;
  };
  auto status = std::make_shared<run::RunStatus>(sale * 1000);
  d.status = status;
  // Timed on the wire: the prays keep this emulator busy, its own stamps lag behind.
  salvo_test::WireTimes wire;
  if (!wire.start(narrow.info()))
    GTEST_SKIP() << "no packet capture of the loopback (" << std::strerror(errno) << ")";
  const config::CardActivity settings{1, -1500, -500, 100, 2};
  auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), settings);
  ASSERT_TRUE(r.ok());
  group_->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(d, *r));
  finish();

  std::vector<json> orders, prays;
  for (auto& e : narrow.journal()) {
    if (e["path"] == kCardOrder && hasBody(e)) orders.push_back(e);
    if (e["path"] == kPray) prays.push_back(e);
  }
  std::sort(orders.begin(), orders.end(),
            [](const json& a, const json& b) { return arrival(a) < arrival(b); });
  ASSERT_EQ(orders.size(), 20u);
  auto onWire = wire.of(orders);
  ASSERT_TRUE(std::none_of(onWire.begin(), onWire.end(), [](int64_t t) { return t == 0; }))
      << "an order was not found in the capture";
  std::sort(onWire.begin(), onWire.end());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const int64_t target = sale * 1'000'000'000 + (-1500 + static_cast<int64_t>(i / 2) * 100) * kMs;
    const int64_t late = onWire[i] - target;
    EXPECT_GE(late, -1 * kMs) << "order " << i << " before its instant";
    EXPECT_LT(late, 50 * kMs * salvo_test::kSanitizerSlowdown) << "order " << i << " late";
  }
  ASSERT_FALSE(prays.empty()) << "the bursts sent nothing";
  for (const auto& p : prays) EXPECT_EQ(p["conn_id"], orders[0]["conn_id"]);

  std::size_t skippedRecords = 0, timeouts = 0, refusalRecords = 0;
  int64_t skipped = 0, sent = 0;
  for (const auto& rec : records()) {
    const std::string msg = rec["msg"];
    if (msg == kPraysSkipped) {
      ++skippedRecords;
      skipped += rec["skipped"].get<int64_t>();
      sent += rec["sent"].get<int64_t>();
    }
    if (msg.find("no reply within") != std::string::npos) ++timeouts;
    if (msg.rfind(net::kBulkSkipped, 0) == 0) ++refusalRecords;
  }
  EXPECT_EQ(timeouts, 0u);
  EXPECT_EQ(refusalRecords, 0u) << "a skipped pray is counted, not logged";
  EXPECT_EQ(skippedRecords, 1u);
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(sent, static_cast<int64_t>(prays.size()));
  EXPECT_EQ(sent + skipped, 20 * 100) << "every attempt of every burst is sent or skipped";
  EXPECT_EQ(status->snapshot().skipped, skipped);
}

// With no address chosen the clients go by host name and cannot hold their writes: the workers
// of each instant hand their orders over at it, so that none reaches the service early.
TEST_F(PlayRunTest, WithoutAnAddressNoOrderLeavesBeforeItsInstant) {
  const int64_t sale = nowNs() / 1'000'000'000 + 3;
  emu().service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
  run::PlayDeps d = deps(1);
  d.chooseAddress = [](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), {1, 0, 300, 100, 3});
  ASSERT_TRUE(r.ok());
  group_->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(d, *r));
  finish();

  std::vector<json> orders;
  for (auto& e : requests(kCardOrder))
    if (hasBody(e)) orders.push_back(e);
  ASSERT_EQ(orders.size(), 9u);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    EXPECT_EQ(orders[i]["local_addr"], baseAddr_) << "by host name";
    const int64_t target = sale * 1'000'000'000 + static_cast<int64_t>(i / 3) * 100 * kMs;
    const int64_t late = arrival(orders[i]) - target;
    // The loop may resume a waiter a few tens of microseconds before its instant. Late, the
    // emulator's own stamp lags under a loaded machine: the bound is loose.
    EXPECT_GE(late, -200'000) << "order " << i << " before its instant";
    EXPECT_LT(late, 100 * kMs * salvo_test::kSanitizerSlowdown) << "order " << i << " late";
  }
}

// ---- monopoly run

// Orders 0..300 step 100, sweeps 500..3000 step 500 in pairs: the orders arrive at 0, 100 and
// 200 ms, the sweep workers in pairs at 500 … 2500 ms on a connection of their own; each
// accepted order is followed on its own connection by a sweep, sent before the order's record,
// which keeps the order's reply; the sweeps carry the entered activity.
TEST_F(PlayRunTest, MonopolyOrdersSweepAfterEachSuccessAndSweepsFireInPairs) {
  const int64_t sale = nowNs() / 1'000'000'000 + 3;
  emu().service("set_sale_time", {{"play", "monopoly"}, {"start_time", sale}});
  base_->activityId = kMonopolyId;  // as the package list leaves it
  auto r =
      run::monopolyRun(salvo_test::emulatedMonopoly(sale), {1, 0, 300, 100, 1, 500, 3000, 500, 2});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->orders.size(), 3u);
  ASSERT_EQ(r->sweeps.size(), 10u);
  base_->activityId = 1;  // another screen points the base client elsewhere meanwhile
  group_->spawn("monopolyPurchaseInit", run::monopolyPurchaseInit(deps(), *r));
  finish();

  const int64_t saleNs = sale * 1'000'000'000;
  std::vector<json> orders, warmUps;
  for (auto& e : requests(kMonopolyOrder)) (hasBody(e) ? orders : warmUps).push_back(e);
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(warmUps.size(), 2u) << "one client in each pool, both warmed with the order warm-up";
  std::set<std::string> orderConns;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const int64_t late = arrival(orders[i]) - (saleNs + static_cast<int64_t>(i) * 100 * kMs);
    EXPECT_GE(late, -1 * kMs) << "order " << i;
    EXPECT_LT(late, 50 * kMs) << "order " << i;
    orderConns.insert(orders[i]["conn_id"].get<std::string>());
  }
  ASSERT_EQ(orderConns.size(), 1u);

  std::vector<json> afterOrder, timed;
  for (auto& e : requests(kSweep)) {
    EXPECT_EQ(e["raw_query"].get<std::string>().rfind("act_id=" + std::to_string(kMonopolyId), 0),
              0u);
    EXPECT_NE(e["raw_query"].get<std::string>().find("map_type=2"), std::string::npos);
    (orderConns.count(e["conn_id"].get<std::string>()) ? afterOrder : timed).push_back(e);
  }
  ASSERT_EQ(afterOrder.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(arrival(afterOrder[i]), arrival(orders[i]));
    EXPECT_LT(arrival(afterOrder[i]) - arrival(orders[i]), 100 * kMs);
  }
  ASSERT_EQ(timed.size(), 10u);
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const int64_t target = saleNs + (500 + static_cast<int64_t>(i / 2) * 500) * kMs;
    EXPECT_GE(arrival(timed[i]) - target, -1 * kMs) << "sweep " << i;
    EXPECT_LT(arrival(timed[i]) - target, 50 * kMs) << "sweep " << i;
  }

  const auto ordered = records("大会下单成功");
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(keysOf(ordered[0]), kTraceKeys);
  EXPECT_NE(ordered[0]["response"].get<std::string>().find("order_id"), std::string::npos)
      << "the order's record carries the order's reply, not the sweep's";
  const auto swept = records("尝试下单成功后扫荡");
  ASSERT_EQ(swept.size(), 3u);
  EXPECT_NE(swept[0]["response"].get<std::string>().find("reward_list"), std::string::npos);
  // Each order's record comes before its sweep's, and after the sweep went out.
  const auto all = records();
  std::vector<std::string> order;
  for (const auto& rec : all)
    if (rec["msg"] == "大会下单成功" || rec["msg"] == "尝试下单成功后扫荡")
      order.push_back(rec["msg"]);
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ(order[i], "大会下单成功");
    EXPECT_EQ(order[i + 1], "尝试下单成功后扫荡");
  }
  EXPECT_EQ(records("大会扫荡成功").size(), 10u);
  EXPECT_EQ(keysOf(records("大会扫荡成功")[0]), kTraceKeys);
}

// ---- rank monitors

class RankMonitorTest : public PlayRunTest {
 protected:
  /// Runs a monitor on item 74114 until it stops (or `limit`); returns what it showed.
  std::vector<std::string> monitor(run::MonitorAction action, int64_t start, int64_t target,
                                   std::chrono::seconds limit = 20s) {
    auto group = runtime::TaskGroup::make(*loop_);
    group->spawn("cardActivityMonitor", run::cardActivityMonitor(rankMonitorDeps(group), action,
                                                                 rankedPackage(start, target), 2));
    EXPECT_TRUE(group->waitIdle(limit)) << "the monitor did not stop";
    return shown_.texts();
  }
};

// Ticks that outlast the period overlap; every one of them sees the number in the window, yet
// exactly one order goes out, and its reply is what the screen shows last.
TEST_F(RankMonitorTest, OverlappingSlowTicksOrderExactlyOnce) {
  emu().service("set_sale_time", {{"play", "card_activity"}, {"start_in", -1}});
  emu().service("set_rank",
                {{"item_id", 74114}, {"ranks", {{{"number", 105}, {"nickname", "甲"}}}}});
  emu().fault(kRank, "delay", 6, {{"ms", 1000}});
  const auto shown = monitor(run::MonitorAction::BCoin, 100, 120);

  EXPECT_GE(requests(kRank).size(), 3u) << "the ticks did not overlap";
  std::vector<json> orders;
  for (auto& e : requests(kCardOrder))
    if (hasBody(e)) orders.push_back(e);
  ASSERT_EQ(orders.size(), 1u);
  const json body = json::parse(orders[0]["body"].get<std::string>());
  EXPECT_EQ(body["goods"]["buy_num"], 2);
  EXPECT_EQ(body["goods"]["total_price"], 19800);
  const auto logged = records("b币蹲号下单");
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), logged[0]["response"]);
}

// The window [start, target): below it the sorted list is shown and the watch goes on; inside
// it the balance monitor draws once and stops; at or past the target (also for an empty window)
// it stops without drawing; an empty list shows nothing and goes on.
TEST_F(RankMonitorTest, TheWindowDecidesBetweenWatchingDrawingAndStopping) {
  struct Case {
    const char* name;
    int64_t start, target;
    std::vector<int64_t> numbers;  // the list before the change
    int64_t raisedTo;              // the highest number once the monitor has watched a while
    std::size_t draws;
    const char* watching;  // what it showed while watching
    const char* last;      // what it showed last; "" when the draw reply
  };
  const Case cases[] = {
      {"99 then 100", 100, 120, {98, 99}, 100, 1, "NO.99\t乙\nNO.98\t甲\n", ""},
      {"119", 100, 120, {}, 119, 1, "", ""},
      {"120", 100, 120, {}, 120, 0, "", "Current number 120, target number 120"},
      {"empty window",
       130,
       120,
       {110},
       125,
       0,
       "NO.110\t甲\n",
       "Current number 125, target number 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    shown_.clear();
    json ranks = json::array();
    const char* names[] = {"甲", "乙"};
    for (std::size_t i = 0; i < c.numbers.size(); ++i)
      ranks.push_back({{"number", c.numbers[i]}, {"nickname", names[i % 2]}});
    emu().service("set_rank", {{"item_id", 74114}, {"ranks", ranks}});
    std::thread raise([&] {
      std::this_thread::sleep_for(1200ms);
      emu().service("set_rank", {{"item_id", 74114},
                                 {"ranks", {{{"number", c.raisedTo}, {"nickname", "丙"}}}}});
    });
    const auto shown = monitor(run::MonitorAction::Balance, c.start, c.target);
    raise.join();

    std::vector<json> draws = requests(kDraw);
    ASSERT_EQ(draws.size(), c.draws);
    if (c.draws) {
      EXPECT_NE(draws[0]["raw_query"].get<std::string>().find("num=2"), std::string::npos);
    }
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.front(), c.watching);
    if (std::string(c.last).empty()) {
      const auto logged = records("积分抽奖");
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(shown.back(), logged.back()["response"]);
    } else {
      EXPECT_EQ(shown.back(), c.last);
    }
  }
}

}  // namespace
