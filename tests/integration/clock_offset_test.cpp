// The clock offset task: the robust filter, and the task against the emulator's SNTP clock.

#include <sys/socket.h>
#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/duration_text.hpp"
#include "runtime/service_clock.hpp"
#include "timing_fixture.hpp"
#include "tui/run/clock_offset.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ---- the filter ------------------------------------------------------------------------------

using tui::OffsetSample;
using tui::SampleFate;

constexpr nanoseconds kYear = std::chrono::hours(24 * 365);

struct Fed {
  nanoseconds offset;
  int times = 1;
  bool hold = false;  // steps held (a sale is near)
  nanoseconds delay = 200us;
};

struct FilterCase {
  const char* name;
  std::vector<Fed> fed;
  std::vector<SampleFate> fates;  // of every sample fed, in order
  nanoseconds offset;             // at the end
};

TEST(OffsetFilter, NoSingleReplyMovesTheOffset) {
  using F = SampleFate;
  const F G = F::Gathering, A = F::Accepted, R = F::Refused;
  const std::vector<FilterCase> cases = {
      {"nothing until three agree", {{40ms, 3}}, {G, G, A}, 40ms},
      {"a bad first reply is outvoted", {{75 * kYear}, {40ms, 3}}, {G, G, G, A}, 40ms},
      {"two that disagree are no offset", {{40ms}, {-26 * kYear}, {40ms, 2}}, {G, G, G, A}, 40ms},
      {"a reply dated 2100",
       {{40ms, 10}, {75 * kYear}, {40ms, 2}},
       {G, G, A, A, A, A, A, A, A, A, R, A, A},
       40ms},
      {"a reply dated 2000", {{40ms, 10}, {-26 * kYear}}, {G, G, A, A, A, A, A, A, A, A, R}, 40ms},
      {"a passing +3 s",
       {{40ms, 10}, {3040ms, 4}, {40ms}},
       {G, G, A, A, A, A, A, A, A, A, R, R, R, R, A},
       40ms},
      {"a slow return path: off by half its round trip, refused",
       {{40ms, 10}, {-360ms, 1, false, 10ms}},
       {G, G, A, A, A, A, A, A, A, A, R},
       40ms},
      {"outliers that disagree with each other are no step",
       {{40ms, 10}, {3040ms}, {-2960ms}, {1040ms}, {5040ms}, {9040ms}, {7040ms}},
       {G, G, A, A, A, A, A, A, A, A, R, R, R, R, R, R},
       40ms},
      {"five that agree are a step",
       {{40ms, 10}, {3040ms, 5}},
       {G, G, A, A, A, A, A, A, A, A, R, R, R, R, F::StepAdopted},
       3040ms},
      {"a step near the sale is held, and adopted after it",
       {{40ms, 10}, {3040ms, 6, true}, {3040ms}},
       {G, G, A, A, A, A, A, A, A, A, R, R, R, R, F::StepHeld, F::StepHeld, F::StepAdopted},
       3040ms},
      {"a held step that goes away",
       {{40ms, 10}, {3040ms, 5, true}, {40ms, 2}},
       {G, G, A, A, A, A, A, A, A, A, R, R, R, R, F::StepHeld, A, A},
       40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::OffsetFilter filter;
    std::vector<SampleFate> fates;
    for (const auto& f : c.fed)
      for (int i = 0; i < f.times; ++i) fates.push_back(filter.add({f.offset, f.delay}, f.hold));
    EXPECT_EQ(fates, c.fates);
    ASSERT_TRUE(filter.ready());
    EXPECT_EQ(filter.offset(), c.offset);
  }
}

TEST(OffsetFilter, FollowsHonestNoiseAndDrift) {
  std::mt19937 random(7);
  // Honest samples: the true offset somewhere within half of each round trip, round trips of
  // 0.1–2 ms; and a local clock drifting 100 µs a second against network time.
  tui::OffsetFilter filter;
  std::uniform_int_distribution<int64_t> delayUs(100, 2000);
  std::uniform_real_distribution<double> where(-0.5, 0.5);
  nanoseconds truth = 40ms;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    truth += 100us;
    const nanoseconds delay = std::chrono::microseconds(delayUs(random));
    const auto error =
        nanoseconds(static_cast<int64_t>(where(random) * static_cast<double>(delay.count())));
    const auto fate = filter.add({truth + error, delay});
    refused += fate == SampleFate::Refused || fate == SampleFate::StepAdopted;
    if (i >= 3) {
      ASSERT_TRUE(filter.ready());
      // The median of sixty lags the drift by thirty samples; the error stays within a round
      // trip beyond that.
      EXPECT_LE(std::chrono::abs(filter.offset() - truth), 30 * 100us + 2ms) << i;
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GT(filter.roundTrip(), 500us);
  EXPECT_LT(filter.roundTrip(), 1500us);
}

TEST(OffsetFilter, ALocalStepShiftsEverySample) {
  tui::OffsetFilter filter;
  for (int i = 0; i < 5; ++i) filter.add({40ms, 200us});
  filter.shift(-2s);  // the local clock went 2 s ahead
  EXPECT_EQ(filter.offset(), 40ms - 2s);
  EXPECT_EQ(filter.add({40ms - 2s, 200us}), SampleFate::Accepted);
  EXPECT_EQ(filter.offset(), 40ms - 2s);
}

TEST(ClockOffsetNotice, SaysTheStepAndWhenItWasSeen) {
  EXPECT_EQ(tui::heldStepNotice(3s, 1'000'000, 1'010'000),
            "clock step of +3.0 s seen 10 s before the sale: keeping the offset");
  EXPECT_EQ(tui::heldStepNotice(-1'250ms, 1'004'600, 1'000'000),
            "clock step of -1.2 s seen 5 s after the sale: keeping the offset");
}

// ---- the task ----------------------------------------------------------------------------------

struct Paint {
  std::string text;
  int color;
  nanoseconds offset;  // the service clock's offset when the footer was painted
  nanoseconds at;      // since the task started
};

class ClockOffsetTest : public salvo_test::TimingTest {
 protected:
  tui::ClockOffsetContext context(std::string server) {
    tui::ClockOffsetContext ctx;
    ctx.loop = &loop_;
    ctx.server = std::move(server);
    ctx.serviceClock = &clock_;
    ctx.options.period = 250ms;
    ctx.options.queryTimeout = 200ms;
    ctx.footerLeft = [this](std::string text, int color) {
      std::lock_guard lock(mutex_);
      paints_.push_back(
          {std::move(text), color, clock_.offset(), std::chrono::steady_clock::now() - started_});
    };
    return ctx;
  }

  /// Runs the task for `d`, then cancels it.
  void runFor(tui::ClockOffsetContext ctx, milliseconds d) {
    started_ = std::chrono::steady_clock::now();
    run([](tui::ClockOffsetContext c, milliseconds span) -> asio::awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer stop(co_await asio::this_coro::executor, span);
      co_await (tui::runClockOffset(std::move(c)) || stop.async_wait(asio::use_awaitable));
      co_return 0;
    }(std::move(ctx), d));
  }

  runtime::ServiceClock clock_;
  std::mutex mutex_;
  std::vector<Paint> paints_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(ClockOffsetTest, TakesTheEmulatorsShiftOnceThreeRepliesAgree) {
  net("sntp_shift", {{"ms", 40}});
  runFor(context(profile_->ntp_server), 1150ms);  // ticks at 250, 500, 750 and 1000 ms

  std::lock_guard lock(mutex_);
  ASSERT_GE(paints_.size(), 2u);
  // Nothing before the third reply: one reply alone never sets the offset.
  EXPECT_GE(paints_[0].at, 750ms);
  for (const auto& p : paints_) {
    // Loopback and the emulator's kernel timestamps: well under a millisecond of noise.
    EXPECT_NEAR(static_cast<double>(p.offset.count()) / 1e6, 40.0, 1.0);
    EXPECT_EQ(p.text, "\tAvg Offset: " + runtime::durationText(p.offset));
    EXPECT_EQ(p.color, 5);
  }
  EXPECT_EQ(clock_.offset(), paints_.back().offset);
  EXPECT_GT(clock_.roundTrip(), 0ns);
  EXPECT_LT(clock_.roundTrip(), 5ms);
}

TEST_F(ClockOffsetTest, AnUnreachableServerChangesNothing) {
  // A UDP port nobody answers on (bound, silent) and one that refuses at once.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silentServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  for (const std::string& server : {silentServer, std::string("127.0.0.1:9")}) {
    SCOPED_TRACE(server);
    clock_.setOffset(7ms);  // as left by earlier good queries
    paints_.clear();
    runFor(context(server), 800ms);
    EXPECT_TRUE(paints_.empty());
    EXPECT_EQ(clock_.offset(), 7ms);
  }
  EXPECT_TRUE(records().empty());  // nothing logged either
  ::close(silent);
}

TEST_F(ClockOffsetTest, QueriesNeverOverlap) {
  // A server that never answers, timeouts longer than the period: each query runs to its limit,
  // and the next one starts only after it.
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100'000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> done = false;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::thread receiver([&] {
    char buf[128];
    while (!done)
      if (::recv(sink, buf, sizeof buf, 0) > 0)
        arrivals.push_back(std::chrono::steady_clock::now());
  });

  auto ctx = context("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ctx.options.period = 100ms;
  ctx.options.queryTimeout = 330ms;
  runFor(std::move(ctx), 1200ms);
  done = true;
  receiver.join();
  ::close(sink);

  // Ten ticks fell due; one query at a time fits three or four.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_LE(arrivals.size(), 4u);
  for (size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i] - arrivals[i - 1], 320ms);
  EXPECT_TRUE(paints_.empty());
}

}  // namespace
