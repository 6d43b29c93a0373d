// The health check: the option values, and the check task against the emulator (best address,
// pinned HTTP/2 clients, the two check loops, their records, a reset connection).

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "request/option.hpp"
#include "runtime/service_clock.hpp"
#include "timing_fixture.hpp"
#include "tui/run/health_check.hpp"

namespace {

using namespace std::chrono_literals;
using salvo_test::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int64_t kSecond = 1'000'000'000;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the option values -------------------------------------------------------------------------

TEST(HealthCheckOption, ParsesAndRefusesWithAMessage) {
  struct Case {
    const char* coupon;
    const char* draw;
    const char* lead;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"10", "10", "10000", nullptr},
      {"1", "250", "0", nullptr},
      {"0", "10", "10000", "Coupon Use Check Internal: must be at least 1 ms"},
      {"10", "-5", "10000", "Draw Item Check Internal: must be at least 1 ms"},
      {"10", "10", "-1", "Start Before: must not be negative"},
      {"ten", "10", "10000", "Coupon Use Check Internal: not a whole number"},
      {"10", "", "10000", "Draw Item Check Internal: not a whole number"},
      {"10", "10", "1e4", "Start Before: not a whole number"},
      {"10", "10", "99999999999999999999", "Start Before: not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.coupon) + "/" + c.draw + "/" + c.lead);
    auto p = tui::parseHealthCheckOption(c.coupon, c.draw, c.lead);
    if (!c.error) {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->couponMs, std::stoll(c.coupon));
      EXPECT_EQ(p->drawMs, std::stoll(c.draw));
      EXPECT_EQ(p->leadMs, std::stoll(c.lead));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.error);
    }
  }
}

TEST(HealthCheckOption, TheLeadCountsInWholeSeconds) {
  const int64_t start = 1'700'000'000;
  EXPECT_EQ(tui::healthCheckStart(start, 10000), start - 10);
  EXPECT_EQ(tui::healthCheckStart(start, 2500), start - 2);
  EXPECT_EQ(tui::healthCheckStart(start, 999), start);
  EXPECT_EQ(tui::healthCheckStart(start, 0), start);
}

// ---- the check task ----------------------------------------------------------------------------

const std::vector<std::string> kRecordKeys = {"level",
                                              "ts",
                                              "msg",
                                              "time_offset",
                                              "total_time",
                                              "server_time",
                                              "connect_time",
                                              "response_time",
                                              "is_connect_reused",
                                              "is_connect_was_idle",
                                              "remote_addr",
                                              "server_cpu_usage"};

class HealthCheckTest : public salvo_test::TimingTest {
 protected:
  void SetUp() override {
    salvo_test::TimingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = std::make_shared<config::Config>();
    cfg->Account.cookies.SESSDATA = config::Secret("emu-sessdata-7f3a%2C1767225600%2Cab12");
    cfg->Account.cookies.VoroJct = config::Secret("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    cfg->Account.cookies.DedeUserID = "1234567890123";
    base_ = request::New({request::WithConfig(cfg), request::WithProfile(profile_),
                          request::WithLoop(loop_), request::WithLogger(log_)});
    base_->activityId = 100001;
    base_->lotteryId = 200001;
    clock_.setOffset(3ms);
  }
  void TearDown() override {
    base_.reset();
    salvo_test::TimingTest::TearDown();
  }

  tui::HealthCheckContext context(std::chrono::seconds margin) {
    tui::BestAddressContext b;
    b.loop = &loop_;
    b.profile = profile_;
    b.log = log_;
    b.options.lead = 3s;
    b.options.spacing = 150ms;
    b.options.sweep.timeout = 300ms;
    tui::HealthCheckContext ctx;
    ctx.loop = &loop_;
    ctx.base = base_;
    ctx.log = log_;
    ctx.serviceClock = &clock_;
    ctx.bestAddress = std::make_shared<tui::BestAddress>(b);
    ctx.selectionMargin = margin;
    return ctx;
  }

  /// POST requests of one path the emulator received, oldest first (the probes send HEAD).
  std::vector<json> received(const std::string& path) {
    std::vector<json> out;
    for (const auto& e : emu().journal())
      if (e["path"] == path && e["method"] == "POST") out.push_back(e);
    return out;
  }

  std::shared_ptr<request::Request> base_;
  runtime::ServiceClock clock_;
};

constexpr const char* kCouponPath = "/x/vas/dlc_act/coupon/use";
constexpr const char* kDrawPath = "/x/vas/dlc_act/lottery/draw_item";

TEST_F(HealthCheckTest, BothLoopsRunFromTheLeadToOneSecondAfterTheStartOnTheBestAddress) {
  emu().latency("127.0.0.2", 30);
  emu().latency("127.0.0.4", 30);
  // Sale 4 s ahead, lead 1.5 s (one whole second): selection until start − 2, checks from
  // start − 1 to start + 1.
  const int64_t start = unixNow() + 4;
  const tui::HealthCheckPeriods periods{10, 10, 1500};
  const int64_t t0 = start - 1;
  auto summary = run(tui::healthCheckTask(context(1s), start, periods));

  ASSERT_TRUE(summary.address);
  EXPECT_EQ(summary.address->to_string(), "127.0.0.3");
  auto chosen = records("IP 优选完成!");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]["addr"], "127.0.0.3");
  EXPECT_GE(unixNow(), start + 1);

  // Two seconds at 10 ms: about 200 checks per loop (fewer when the machine is busy).
  EXPECT_GT(summary.couponChecks, 50);
  EXPECT_GT(summary.drawChecks, 50);
  EXPECT_LE(summary.couponChecks, 201);
  EXPECT_LE(summary.drawChecks, 201);
  EXPECT_EQ(summary.couponErrors, 0);
  EXPECT_EQ(summary.drawErrors, 0);

  struct Loop {
    const char* msg;
    const char* path;
    int64_t checks;
  };
  for (const Loop& l : {Loop{tui::kCouponUseCheck, kCouponPath, summary.couponChecks},
                        Loop{tui::kDrawItemCheck, kDrawPath, summary.drawChecks}}) {
    SCOPED_TRACE(l.msg);
    // One record per check, keys in order, the body left out.
    auto logged = records(l.msg);
    ASSERT_EQ(static_cast<int64_t>(logged.size()), l.checks);
    std::vector<std::string> keys;
    for (const auto& [k, v] : logged.back().items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAreArray(kRecordKeys));
    for (const auto& r : logged) {
      EXPECT_EQ(r["level"], "INFO");
      EXPECT_EQ(r["time_offset"], "3ms");
      EXPECT_EQ(r["remote_addr"], "127.0.0.3:443");
      EXPECT_TRUE(r["is_connect_reused"].get<bool>());  // the warm-up opened the connection
      EXPECT_EQ(r["server_cpu_usage"], "23");           // the service's reply header
    }

    // As the service saw them: the warm-up, then the checks, all on one HTTP/2 connection to the
    // chosen address, none before T0 (bar the warm-up) and none from start + 1 on.
    auto sent = received(l.path);
    ASSERT_EQ(static_cast<int64_t>(sent.size()), l.checks + 1);
    std::set<std::string> connections;
    for (const auto& e : sent) {
      connections.insert(e["conn_id"].get<std::string>());
      EXPECT_EQ(e["local_addr"], "127.0.0.3");
      EXPECT_EQ(e["http_version"], "2");
    }
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_LT(sent.front()["t_ns"].get<int64_t>(), t0 * kSecond);
    EXPECT_GE(sent[1]["t_ns"].get<int64_t>(), t0 * kSecond);
    // The last check starts before start + 1; its request reaches the emulator right after.
    EXPECT_LT(sent.back()["t_ns"].get<int64_t>(), (start + 1) * kSecond + 500'000'000);
  }
}

TEST_F(HealthCheckTest, AResetConnectionIsLoggedAndTheChecksGoOn) {
  // The selection's moment is long past: no address comes back, the clients go by name.
  const int64_t start = unixNow() + 3;
  const tui::HealthCheckPeriods periods{10, 20, 1000};
  const int64_t t0 = start - 1;
  std::thread saboteur([&] {
    // A quarter of a second into the checks, the next coupon-use request kills its connection.
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(t0)) +
                                  250ms);
    emu().fault(kCouponPath, "reset", 1);
  });
  auto summary = run(tui::healthCheckTask(context(10s), start, periods));
  saboteur.join();

  EXPECT_FALSE(summary.address);
  EXPECT_TRUE(records("IP 优选完成!").empty());
  EXPECT_GE(summary.couponErrors, 1);
  EXPECT_EQ(summary.drawErrors, 0);

  // The failures are error records with the transport error's text...
  int errors = 0;
  size_t firstError = 0;
  auto all = records();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["level"] != "ERROR") continue;
    if (errors++ == 0) firstError = i;
    EXPECT_EQ(all[i]["check"], tui::kCouponUseCheck);
    EXPECT_THAT(all[i]["msg"].get<std::string>(), HasSubstr("http"));
  }
  EXPECT_EQ(errors, summary.couponErrors);
  // ...and coupon checks went on after them, on a new connection.
  int after = 0;
  for (size_t i = firstError; i < all.size(); ++i)
    if (all[i]["msg"] == tui::kCouponUseCheck) ++after;
  EXPECT_GT(after, 10);
  EXPECT_EQ(static_cast<int64_t>(records(tui::kCouponUseCheck).size()) + summary.couponErrors,
            summary.couponChecks);
  EXPECT_EQ(static_cast<int64_t>(records(tui::kDrawItemCheck).size()), summary.drawChecks);
  std::set<std::string> connections;
  for (const auto& e : received(kCouponPath)) connections.insert(e["conn_id"].get<std::string>());
  EXPECT_GE(connections.size(), 2u);
}

TEST_F(HealthCheckTest, AStartAlreadyPastEndsAtTheFirstTick) {
  const auto began = std::chrono::steady_clock::now();
  auto summary = run(tui::healthCheckTask(context(10s), unixNow() - 5, {10, 10, 10000}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_FALSE(summary.address);
  EXPECT_EQ(summary.couponChecks, 0);
  EXPECT_EQ(summary.drawChecks, 0);
  EXPECT_TRUE(records(tui::kCouponUseCheck).empty());
}

}  // namespace
