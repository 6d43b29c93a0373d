// Each timed run as a user starts it: the address chosen by the program's own selection with its
// production lead (180 s) and probe spacing (5 s), the run started an awkward number of seconds
// before its sale (off the probes' 5 s grid), the emulator answering as a real front end does
// (128 streams a connection, each address its own latency). Each order is timed on the wire: a
// packet capture of every emulated address, decrypted with the emulator's TLS key log, stamps
// each request by the kernel when it reached the server host, whatever the emulator's own load.
//
// A selection that sleeps a whole probe spacing past its deadline shows here: the lottery and the
// test draw lose seconds of their margin, and the play runs, whose selection ends 5 s before the
// sale, are set up after their first orders were due.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../sanitizer_slowdown.hpp"
#include "run_fixture.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/play.hpp"
#include "tui/run/run_status.hpp"
#include "wire_times.hpp"

namespace {

using salvo_test::json;
using salvo_test::kSanitizerSlowdown;
using salvo_test::nowNs;
using namespace std::chrono_literals;
namespace run = tui::run;

using namespace salvo_test::wire;

constexpr int64_t kSecond = 1'000'000'000;

/// `start`, `start` + `step`, … below `end`, in nanoseconds after `saleNs`, each `repeat` times.
std::vector<int64_t> instants(int64_t saleNs, int64_t start, int64_t end, int64_t step,
                              int repeat = 1) {
  std::vector<int64_t> out;
  for (int64_t d = start; d < end; d += step)
    for (int k = 0; k < repeat; ++k) out.push_back(saleNs + d * kMs);
  return out;
}

class ProductionTimingTest : public salvo_test::RunFixture {
 protected:
  void SetUp() override {
    salvo_test::RunFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(emu().info().keyLog.empty()) << "the emulator writes no TLS key log";
    if (!wire_.start(emu().info()))
      GTEST_SKIP() << "no packet capture of the loopback (" << std::strerror(errno) << ")";
    useBestAddress();  // the production lead and spacing
  }

  void TearDown() override {
    wire_.stop();
    salvo_test::RunFixture::TearDown();
  }

  /// A sale second T with `before` seconds to go until it, returned at exactly T − `before`
  /// (to the millisecond): the phase of the run's start against the probes' grid is fixed.
  int64_t saleIn(double before) {
    const auto beforeNs = static_cast<int64_t>(before * 1e9);
    const int64_t sale = (nowNs() + beforeNs) / kSecond + 1;
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(sale * kSecond - beforeNs)));
    saleNs_ = sale * kSecond;
    return sale;
  }

  /// The selection returned within a few milliseconds of its deadline, not a probe spacing after.
  void expectChosenAt(int64_t deadlineNs) {
    ASSERT_FALSE(chosen_.empty()) << "no address was chosen";
    const int64_t late = chosenAtNs_ - deadlineNs;
    EXPECT_GE(late, -5 * kMs) << "the selection returned " << -late / kMs << " ms early";
    EXPECT_LT(late, 20 * kMs * kSanitizerSlowdown)
        << "the selection returned " << late / kMs << " ms after its deadline";
  }

  std::vector<int64_t> onTheWire(const std::vector<json>& entries) { return wire_.of(entries); }

  /// Each request reached the wire within a millisecond of its instant: sorted arrivals against
  /// sorted instants (widened by the sanitizers' slowdown).
  void expectWithinAMillisecond(const std::vector<json>& entries, std::vector<int64_t> due) {
    expectWithinAMillisecond(onTheWire(entries), std::move(due));
  }
  void expectWithinAMillisecond(std::vector<int64_t> wire, std::vector<int64_t> due) {
    ASSERT_EQ(wire.size(), due.size());
    ASSERT_TRUE(std::none_of(wire.begin(), wire.end(), [](int64_t t) { return t == 0; }))
        << "a request was not found in the capture";
    std::sort(wire.begin(), wire.end());
    std::sort(due.begin(), due.end());
    for (std::size_t i = 0; i < wire.size(); ++i) {
      const int64_t late = wire[i] - due[i];
      EXPECT_LT(std::llabs(late), 1 * kMs * kSanitizerSlowdown)
          << "request " << i << " due at T" << (due[i] >= saleNs_ ? "+" : "")
          << static_cast<double>(due[i] - saleNs_) / 1e6 << " ms reached the wire "
          << static_cast<double>(late) / 1e6 << " ms off its instant";
    }
  }

  /// The requests of `path` received on the chosen address.
  std::vector<json> onChosen(const std::string& path) { return requests(path, chosen_); }

  salvo_test::WireTimes wire_;
  int64_t saleNs_ = 0;  // the sale (or start) of the test, for the messages
};

// A lottery chosen 23 s before its sale: the selection ends at T − 10 s as the run asks, the
// coupon uses around the sale fire on their instants.
TEST_F(ProductionTimingTest, LotteryStartedTwentyThreeSecondsAheadFiresOnItsInstants) {
  auto& pur = cfg_->Purchase;
  pur.Count = 1;
  pur.CouponUse = {.Start = -200, .End = 300, .Interval = 100, .PeriodThread = 2};
  pur.CreateOrder.ConsumeSlowCreateOrder = false;
  pur.Draw = {.FixedDelay = "",
              .StreamStart = 0,
              .StreamEnd = 0,
              .StreamInterval = 1,
              .StreamPeriodThread = 1,
              .LockNormal = false};
  plan_.mode = run::PurchaseMode::CouponFlexible;
  ASSERT_TRUE(run::updateSchedules(plan_, cfg_->Purchase).ok());
  // The post-sale sweep starts two seconds after the last order: two cycles show it runs, sixty
  // would only make the test a minute longer.
  timings_.sweepCycles = 2;
  emu().service("set_coupons", {{"usable", 3}});

  const int64_t sale = saleIn(23);
  emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_time", sale}});
  auto started = engine().purchase(plan_, salvo_test::emulatedLottery(sale), true,
                                   std::make_shared<run::RunStatus>(sale * 1000));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(engine().waitIdle(60s * kSanitizerSlowdown))
      << engine().activeTasks() << " tasks still running";

  expectChosenAt((sale - 10) * kSecond);
  std::vector<json> uses;  // not the probes (HEAD), nor the warm-up (the app's parameters)
  for (auto& e : onChosen(kCouponUse))
    if (e["method"] == "POST" && !hasParam(e, "mobi_app")) uses.push_back(e);
  expectWithinAMillisecond(uses, instants(sale * kSecond, -200, 300, 100, 2));
}

// A test draw started 27 s before its start: the selection ends at start − 10 s, and the 35
// draws of the defaults (two on HTTP/1.1 clients of their own, the stream on one HTTP/2 client)
// fire on their instants.
TEST_F(ProductionTimingTest, TestDrawStartedTwentySevenSecondsAheadFiresOnItsInstants) {
  shortBursts();  // the reward burst and sweep come after the last draw
  const int64_t start = saleIn(27);
  startTestDraw({}, start);
  ASSERT_TRUE(engine().waitIdle(60s * kSanitizerSlowdown))
      << engine().activeTasks() << " tasks still running";

  expectChosenAt((start - 10) * kSecond);
  // Every draw request of the test clients' connections (their warm-ups too: HTTP/1.1 pairs a
  // connection's requests with its segments in order), then the draws among them.
  const auto all = onChosen(kDrawItem);
  const auto wire = onTheWire(all);
  std::vector<int64_t> draws, stream;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!hasParam(all[i], "csrf")) continue;
    draws.push_back(wire[i]);
    if (all[i]["stream_id"].is_number()) stream.push_back(wire[i]);
  }
  std::vector<int64_t> due = {start * kSecond + 20 * kMs, start * kSecond + 30 * kMs};
  for (int64_t t : instants(start * kSecond, 0, 51, 5, 3)) due.push_back(t);
  // A and B speak HTTP/1.1 through libcurl, which cannot hold a written request: their draws are
  // built ahead and handed to libcurl as their workers wake (0.2–0.5 ms to the wire seen). The
  // stream's workers hand theirs over a volley's lead ahead and one write at the instant sends
  // them; built and sent one by one at the instant, a burst's last went out up to 2.9 ms late.
  expectWithinAMillisecond(draws, due);
  // Held until its instant, the stream's burst leaves in one write: one segment, one stamp.
  std::sort(stream.begin(), stream.end());
  ASSERT_EQ(stream.size(), 33u);
  for (std::size_t i = 0; i < stream.size(); i += 3)
    EXPECT_EQ(stream[i], stream[i + 2])
        << "the stream's draws due at T+" << i / 3 * 5 << " ms left in more than one write";
}

// A card-activity run started 27 s before its sale, orders from 4 s before it to just after it,
// each with its pray burst at the production spacing beside it on the same connection.
TEST_F(ProductionTimingTest, CardActivityStartedTwentySevenSecondsAheadFiresOnItsInstants) {
  emu().service("set_account", {{"bcoin_balance", 100000}});
  const int64_t sale = saleIn(27);
  emu().service("set_sale_time", {{"play", "card_activity"}, {"start_time", sale}});
  auto r = run::cardActivityRun(salvo_test::emulatedCardActivity(sale), {.Count = 1,
                                                                         .OrderStart = -4000,
                                                                         .OrderEnd = 1000,
                                                                         .OrderInterval = 500,
                                                                         .OrderPeriodThread = 1});
  ASSERT_TRUE(r.ok());
  auto group = runtime::TaskGroup::make(*loop_);
  // Bursts of 500 (5 s) instead of 1000: every burst still runs until after the last order, so
  // each order meets its schedule's full pray load; the second five seconds would only add prays
  // after the last order. Ten workers make a thousand prays a second, within what the emulator
  // answers at once (a heavier schedule would measure its backlog, not the run).
  group->spawn("cardActivityPurchaseInit", run::cardActivityPurchaseInit(playDeps(group, 500), *r));
  ASSERT_TRUE(group->waitIdle(60s * kSanitizerSlowdown)) << group->active() << " tasks running";

  expectChosenAt((sale - 5) * kSecond);
  std::vector<json> orders;
  for (auto& e : onChosen(kBpOrder))
    if (!e["body"].get<std::string>().empty()) orders.push_back(e);
  expectWithinAMillisecond(orders, instants(sale * kSecond, -4000, 1000, 500));
}

// A monopoly run started 27 s before its start: orders from 4 s before it, sweeps in pairs after
// it, each on its instant.
TEST_F(ProductionTimingTest, MonopolyStartedTwentySevenSecondsAheadFiresOnItsInstants) {
  emu().service("set_account", {{"bcoin_balance", 100000}});
  // Sold out: no order succeeds, so every sweep on the wire is a sweep worker's.
  emu().service("set_play", {{"play", "monopoly"}, {"stock", 0}});
  const int64_t sale = saleIn(27);
  emu().service("set_sale_time", {{"play", "monopoly"}, {"start_time", sale}});
  config::Monopoly settings;
  settings.Count = 1;
  settings.OrderStart = -4000;
  settings.OrderEnd = 1000;
  settings.OrderInterval = 500;
  settings.OrderPeriodThread = 1;
  settings.SweepStart = 500;
  settings.SweepEnd = 3000;
  settings.SweepInterval = 500;
  settings.SweepPeriodThread = 2;
  auto r = run::monopolyRun(salvo_test::emulatedMonopoly(sale), settings);
  ASSERT_TRUE(r.ok());
  auto group = runtime::TaskGroup::make(*loop_);
  group->spawn("monopolyPurchaseInit", run::monopolyPurchaseInit(playDeps(group, 0), *r));
  ASSERT_TRUE(group->waitIdle(60s * kSanitizerSlowdown)) << group->active() << " tasks running";

  expectChosenAt((sale - 5) * kSecond);
  std::vector<json> orders;
  for (auto& e : onChosen(kMonopolyOrder))
    if (!e["body"].get<std::string>().empty()) orders.push_back(e);
  expectWithinAMillisecond(orders, instants(sale * kSecond, -4000, 1000, 500));
  expectWithinAMillisecond(onChosen(kSweep), instants(sale * kSecond, 500, 3000, 500, 2));
}

}  // namespace
