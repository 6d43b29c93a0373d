// The clock offset task: the averaging window, and the task against the emulator's SNTP clock.

#include <sys/socket.h>
#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
#include "tui/clock_offset.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ---- the window --------------------------------------------------------------------------------

TEST(OffsetWindow, StartsWithAZeroAndAveragesTowardZero) {
  struct Case {
    const char* name;
    nanoseconds sample;
    int adds;
    nanoseconds average;
  };
  const std::vector<Case> cases = {
      {"+40 ms once: half of it", 40ms, 1, 20ms},
      {"+40 ms twice", 40ms, 2, nanoseconds(26'666'666)},
      {"+40 ms three times", 40ms, 3, 30ms},
      {"59 samples and the zero", 40ms, 59, nanoseconds(39'333'333)},
      {"the 60th pushes the zero out", 40ms, 60, 40ms},
      {"and so on", 40ms, 200, 40ms},
      {"negative: rounded toward zero, not down", -40ms, 2, nanoseconds(-26'666'666)},
      {"-1 ns with the zero: 0, not -1", -1ns, 1, 0ns},
      // A clock near 1970 is ~1.7e18 ns behind: sixty of those overflow 64 bits.
      {"huge offsets stay exact", nanoseconds(1'700'000'000'000'000'000), 60,
       nanoseconds(1'700'000'000'000'000'000)},
      {"huge negative", nanoseconds(-1'700'000'000'000'000'000), 90,
       nanoseconds(-1'700'000'000'000'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::OffsetWindow w;
    nanoseconds last{0};
    for (int i = 0; i < c.adds; ++i) last = w.add(c.sample);
    EXPECT_EQ(last, c.average);
    EXPECT_EQ(w.average(), c.average);
    EXPECT_LE(w.count(), 60u);
  }
}

TEST(OffsetWindow, FollowsAStepOfTheLocalClock) {
  tui::OffsetWindow w;
  for (int i = 0; i < 60; ++i) w.add(10ms);
  // The local clock jumps 1 s ahead: the offset becomes −1 s, and the average gets there
  // sample by sample, fully after 60 of them.
  EXPECT_EQ(w.add(-990ms), 10ms + nanoseconds(-1000ms) / 60);
  for (int i = 1; i < 59; ++i) w.add(-990ms);
  EXPECT_GT(w.average(), -990ms);
  EXPECT_EQ(w.add(-990ms), -990ms);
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

TEST_F(ClockOffsetTest, AveragesTheEmulatorsShiftIntoTheServiceClock) {
  net("sntp_shift", {{"ms", 40}});
  runFor(context(profile_->ntp_server), 900ms);  // ticks at 250, 500 and 750 ms

  std::lock_guard lock(mutex_);
  ASSERT_GE(paints_.size(), 3u);
  const double expectedMs[] = {20.0, 80.0 / 3.0, 30.0};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = paints_[i];
    // Loopback and the emulator's kernel timestamps: well under a millisecond of noise.
    EXPECT_NEAR(static_cast<double>(p.offset.count()) / 1e6, expectedMs[i], 1.0);
    EXPECT_EQ(p.text, "\tAvg Offset: " + runtime::durationText(p.offset));
    EXPECT_EQ(p.color, 5);
  }
  EXPECT_GE(paints_[0].at, 250ms);  // the first query one period after the start
  EXPECT_EQ(clock_.offset(), paints_.back().offset);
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
