// A hostile time server: the emulator's SNTP fault table against the program's clock-offset task.
// Whatever one server sends, the offset stays within the measured round trip of the truth; a
// kiss-o'-death slows the queries or ends them; a step near a sale is kept out and said.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "net/sntp_client.hpp"
#include "runtime/service_clock.hpp"
#include "timing_fixture.hpp"
#include "tui/run/clock_offset.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using json = nlohmann::json;

constexpr nanoseconds kTruth = 40ms;    // the emulator's clock ahead of ours
constexpr milliseconds kPeriod = 50ms;  // of the queries: 1 s in the program
constexpr nanoseconds kFloor = 100us;   // below this a loopback round trip is not measured well

/// One change of the service clock's offset, with the round trip it rested on.
struct Seen {
  nanoseconds offset;
  nanoseconds roundTrip;
};

class SntpHostileTest : public salvo_test::TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    net("sntp_fault", {{"clear", true}});
    net("sntp_shift", {{"ns", kTruth.count()}});
  }
  void TearDown() override {
    stop();
    if (!IsSkipped()) net("sntp_fault", {{"clear", true}});
    TimingTest::TearDown();
  }

  /// Starts the task on a fresh service clock and waits until it has settled on the truth.
  void start() {
    clock_ = std::make_unique<runtime::ServiceClock>();
    clock_->subscribe([this] {
      std::lock_guard lock(mutex_);
      seen_.push_back({clock_->offset(), clock_->roundTrip()});
    });
    tui::ClockOffsetContext ctx;
    ctx.loop = &loop_;
    ctx.server = profile_->ntp_server;
    ctx.serviceClock = clock_.get();
    ctx.options.period = kPeriod;
    ctx.options.queryTimeout = 300ms;
    ctx.footerLeft = [this](std::string text, int) {
      std::lock_guard lock(mutex_);
      footer_ = std::move(text);
    };
    stopper_ = std::make_unique<asio::steady_timer>(loop_, 10min);
    done_ = asio::co_spawn(
        loop_,
        [](tui::ClockOffsetContext c, asio::steady_timer& stop) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          co_await (tui::runClockOffset(std::move(c)) ||
                    stop.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        }(std::move(ctx), *stopper_),
        asio::use_future);
    // The quorum, then a window of honest samples for the faults to meet.
    for (int i = 0; i < 200 && clock_->offset() == 0ns; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(clock_->offset(), 0ns) << "no offset from the emulator's time server";
    std::this_thread::sleep_for(10 * kPeriod);
    ASSERT_LE(std::chrono::abs(clock_->offset() - kTruth), bound(clock_->roundTrip()));
  }

  void stop() {
    if (!stopper_) return;
    // The task may have ended by itself (a DENY): the cancel must run before the timer goes.
    std::promise<void> cancelled;
    asio::post(loop_, [t = stopper_.get(), &cancelled] {
      t->cancel();
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    done_.get();
    stopper_.reset();
  }

  static nanoseconds bound(nanoseconds roundTrip) { return std::max(roundTrip, kFloor); }

  /// The worst distance of any offset the clock took from `truth`, beyond the round trip then.
  nanoseconds worstBeyondRoundTrip(nanoseconds truth) {
    std::lock_guard lock(mutex_);
    nanoseconds worst{0};
    for (const auto& s : seen_)
      worst = std::max(worst, std::chrono::abs(s.offset - truth) - bound(s.roundTrip));
    return worst;
  }

  /// When the emulator's time server was asked (its machine's clock, ours), from `sinceNs` on.
  std::vector<int64_t> arrivalsSince(int64_t sinceNs) {
    std::vector<int64_t> out;
    for (int64_t t : net("net_stats")["sntp_arrivals_ns"].get<std::vector<int64_t>>())
      if (t >= sinceNs) out.push_back(t);
    return out;
  }
  int64_t requests() { return net("net_stats")["sntp_requests"].get<int64_t>(); }
  static int64_t wallNs() {
    return std::chrono::duration_cast<nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::unique_ptr<runtime::ServiceClock> clock_;
  std::unique_ptr<asio::steady_timer> stopper_;
  std::future<void> done_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::string footer_;
};

// ---- one reply ---------------------------------------------------------------------------------

constexpr int64_t kT1 = 1'700'000'000'000'000'000;  // our send time, Unix ns

/// A reply from a synchronised stratum-1 server, stamped `t2` and `t3` ns after kT1.
net::sntp::Packet reply(int64_t t2, int64_t t3) {
  net::sntp::Packet p{};
  p[0] = (4 << 3) | 4;
  p[1] = 1;
  auto put = [&](size_t at, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[at + bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(32, net::sntp::toNtp(kT1 + t2), 8);
  put(40, net::sntp::toNtp(kT1 + t3), 8);
  return p;
}

TEST(SntpReply, RefusesWhatCannotBoundTheOffset) {
  struct Case {
    const char* name;
    int64_t t2, t3, t4;  // ns after kT1
    std::function<void(net::sntp::Packet&)> spoil;
    const char* error;  // empty: a good reply
  };
  const std::vector<Case> cases = {
      {"good", 1'000'000, 1'100'000, 2'000'000, nullptr, ""},
      {"a round trip of 499 ms", 0, 0, 499'000'000, nullptr, ""},
      {"a round trip of 600 ms", 0, 0, 600'000'000, nullptr, "too long to trust"},
      {"held longer than our whole exchange", 0, 5'000'000, 2'000'000, nullptr, "below zero"},
      {"root dispersion of 2 s", 0, 0, 1'000'000, [](auto& p) { p[9] = 2; }, "root distance"},
      {"root delay of 3 s", 0, 0, 1'000'000, [](auto& p) { p[5] = 3; }, "root distance"},
      {"kiss-o'-death", 0, 0, 1'000'000,
       [](auto& p) {
         p[0] |= 0xc0;
         p[1] = 0;
         std::copy_n("RATE", 4, p.begin() + 12);
       },
       "kiss-o'-death RATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = reply(c.t2, c.t3);
    if (c.spoil) c.spoil(p);
    auto s = net::sntp::readReply(p, kT1, kT1 + c.t4);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(net::sntp::kissCode(p), "");
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message, testing::HasSubstr(c.error));
    }
  }
  auto kiss = reply(0, 0);
  kiss[1] = 0;
  std::copy_n("DENY", 4, kiss.begin() + 12);
  EXPECT_EQ(net::sntp::kissCode(kiss), "DENY");
}

// ---- the task against a hostile server ------------------------------------------------------

// The fault table: each row answers some requests its way, between honest replies.
TEST_F(SntpHostileTest, NoReplyMovesTheOffsetBeyondTheRoundTrip) {
  struct Case {
    const char* name;
    json fault;
  };
  const std::vector<Case> cases = {
      {"a reply dated 2100", {{"kind", "date"}, {"year", 2100}}},
      {"a reply dated 2000", {{"kind", "date"}, {"year", 2000}}},
      {"three replies dated 2100", {{"kind", "date"}, {"year", 2100}, {"count", 3}}},
      {"a reply 3 s off", {{"kind", "shift"}, {"ms", 3000}}},
      {"four replies 3 s off", {{"kind", "shift"}, {"ms", 3000}, {"count", 4}}},
      {"random bytes", {{"kind", "random"}, {"datagrams", 5}, {"count", 20}}},
      {"random bytes that echo the request",
       {{"kind", "random"}, {"datagrams", 5}, {"echo", true}, {"count", 20}}},
      {"client mode", {{"kind", "mode"}, {"value", 3}, {"count", 5}}},
      {"version 2", {{"kind", "version"}, {"value", 2}, {"count", 5}}},
      {"stratum 0 without a kiss code", {{"kind", "stratum"}, {"value", 0}, {"count", 5}}},
      {"stratum 16", {{"kind", "stratum"}, {"value", 16}, {"count", 5}}},
      {"leap 3: not synchronised", {{"kind", "leap"}, {"value", 3}, {"count", 5}}},
      {"origin not echoed", {{"kind", "origin"}, {"count", 5}}},
      {"a return path of 300 ms", {{"kind", "slow"}, {"ms", 300}, {"count", 2}}},
      {"a return path of 800 ms", {{"kind", "slow"}, {"ms", 800}, {"count", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    net("sntp_fault", c.fault);
    // Until the server has answered its faulty replies (a request that gets none waits out the
    // query's limit), then ten honest ones.
    for (int i = 0; i < 600 && !net("sntp_fault")["faults"].empty(); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(net("sntp_fault")["faults"].empty());
    const auto held = c.fault.value("kind", "") == "slow" ? 800ms : milliseconds(0);
    std::this_thread::sleep_for(held + 10 * kPeriod);
    stop();
    EXPECT_LE(worstBeyondRoundTrip(kTruth), 0ns);
    EXPECT_EQ(clock_->notice(), "");
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
}

// A lasting step of the server's time: far from any sale it is adopted whole once five replies
// agree (never a blend of the two clocks); ten seconds before a sale it is kept out, and said.
TEST_F(SntpHostileTest, AStepIsAdoptedWholeOrKeptOutNearTheSale) {
  for (bool nearSale : {false, true}) {
    SCOPED_TRACE(nearSale ? "10 s before the sale" : "no sale near");
    start();
    if (HasFatalFailure()) return;
    if (nearSale) clock_->markSale(clock_->nowMs() + 10'000);
    net("sntp_shift", {{"ns", (kTruth + 3s).count()}});
    std::this_thread::sleep_for(15 * kPeriod);
    stop();

    const nanoseconds expected = nearSale ? kTruth : kTruth + 3s;
    EXPECT_LE(std::chrono::abs(clock_->offset() - expected), bound(clock_->roundTrip()));
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : seen_) {
        const bool nearOld = std::chrono::abs(s.offset - kTruth) <= bound(s.roundTrip);
        const bool nearNew = std::chrono::abs(s.offset - (kTruth + 3s)) <= bound(s.roundTrip);
        EXPECT_TRUE(nearOld || (!nearSale && nearNew)) << "offset " << s.offset.count() << " ns";
      }
      seen_.clear();
    }
    if (nearSale) {
      EXPECT_THAT(clock_->notice(),
                  testing::MatchesRegex("clock step of \\+3\\.0 s seen (9|10) s before the sale: "
                                        "keeping the offset"));
      std::lock_guard lock(mutex_);
      EXPECT_THAT(footer_, testing::HasSubstr("(step kept out)"));
    } else {
      EXPECT_EQ(clock_->notice(), "");
    }
    net("sntp_shift", {{"ns", kTruth.count()}});
  }
}

TEST_F(SntpHostileTest, RateDoublesTheIntervalAndDenyEndsTheQueries) {
  start();
  if (HasFatalFailure()) return;
  // Two RATEs in a row: the gaps after them are two and four periods, and stay four.
  const int64_t since = wallNs();
  net("sntp_fault", {{"kind", "kiss"}, {"code", "RATE"}, {"count", 2}});
  std::this_thread::sleep_for(25 * kPeriod);
  const auto at = arrivalsSince(since);
  ASSERT_GE(at.size(), 4u);
  std::vector<nanoseconds> gaps;
  for (size_t i = 0; i + 1 < at.size(); ++i) gaps.push_back(nanoseconds(at[i + 1] - at[i]));
  // The first request after the fault took the first RATE.
  EXPECT_GE(gaps[0], 2 * kPeriod * 9 / 10);
  EXPECT_GE(gaps[1], 4 * kPeriod * 9 / 10);
  for (size_t i = 2; i < gaps.size(); ++i) EXPECT_GE(gaps[i], 4 * kPeriod * 9 / 10) << i;
  EXPECT_LE(worstBeyondRoundTrip(kTruth), 0ns);
  stop();

  for (const char* code : {"DENY", "RSTR"}) {
    SCOPED_TRACE(code);
    start();
    if (HasFatalFailure()) return;
    net("sntp_fault", {{"kind", "kiss"}, {"code", code}});
    std::this_thread::sleep_for(3 * kPeriod);
    // A query answered before the refusal may still have been folded in by now: the offset is
    // judged once the queries have stopped. A refusal taken for a time would be far off.
    const int64_t asked = requests();
    const nanoseconds offset = clock_->offset();
    EXPECT_LE(std::chrono::abs(offset - kTruth), bound(clock_->roundTrip()));
    std::this_thread::sleep_for(10 * kPeriod);
    EXPECT_EQ(requests(), asked) << "still asking a server that refused us";
    EXPECT_EQ(clock_->offset(), offset);
    EXPECT_THAT(clock_->notice(), testing::HasSubstr(code));
    stop();
  }
}

}  // namespace
