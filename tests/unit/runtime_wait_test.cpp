/*
 * Checks runtime::waitUntil, the coroutine that suspends until a ServiceClock reaches a target
 * instant. Most tests spawn a waiter on a FakeLoop, move its fake clock by hand and compare the
 * recorded instants exactly. They cover the offset between local and service time, offset changes
 * during a wait, the order of waiters, cancellation and the end of the loop. The last test alone
 * runs on the live clock, so it allows a small lateness instead of demanding equality.
 */
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "../sanitizer_slowdown.hpp"
#include "runtime/timers.hpp"
#include "runtime/wait.hpp"
#include "runtime_fake_loop.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::TimePoint;

// Records the service and local instants at which each wait returned.
struct Fired {
  std::vector<TimePoint> service, local;
};

// The clock and the record are held by reference across the suspension, so both must stay alive
// until the wait has returned.
asio::awaitable<void> waitAndRecord(runtime::ServiceClock& clock, TimePoint target, Fired& out) {
  co_await runtime::waitUntil(clock, target);
  out.service.push_back(clock.now());
  out.local.push_back(clock.local().now());
}

TEST(WaitUntil, FiresOnceAtTheTargetInstant) {
  FakeLoop loop;
  const TimePoint start = loop.clock.now();
  // The extra 123 us and 7 ns put the target between the 10 ms and 11 ms steps below, so rounding
  // it to a coarser unit would break the equality check.
  const TimePoint target = start + 10ms + 123us + 7ns;
  Fired fired;
  loop.spawn(waitAndRecord(loop.clock, target, fired));
  EXPECT_TRUE(fired.service.empty());
  loop.fake->advance(10ms);
  EXPECT_TRUE(fired.service.empty());
  // This step ends at start + 11 ms, but the record must read start + 10.123007 ms: the waiter has
  // to run at its own instant, not at the end of the step.
  loop.fake->advance(1ms);
  ASSERT_EQ(fired.service.size(), 1u);
  EXPECT_EQ(fired.service[0], target);
  loop.fake->advance(10s);
  EXPECT_EQ(fired.service.size(), 1u);
  EXPECT_EQ(loop.fake->armedAlarms(), 0u);  // nothing left ticking once the queue is empty
}

TEST(WaitUntil, TargetsAlreadyReachedReturnAtOnce) {
  // A lead of 0 is the boundary: a target equal to the current instant already counts as reached.
  for (const std::chrono::nanoseconds lead : {0ns, 1ns, 5'000'000'000ns}) {
    FakeLoop loop;
    const TimePoint target = loop.clock.now() - lead;
    Fired fired;
    loop.spawn(waitAndRecord(loop.clock, target, fired));
    // Time has not been advanced, so an entry here means the wait returned without needing the
    // clock to move.
    ASSERT_EQ(fired.service.size(), 1u) << lead.count();
    EXPECT_EQ(fired.service[0], loop.clock.now());
  }
}

TEST(WaitUntil, AimsAtServiceTimeThroughTheOffset) {
  // Positive offset: the local clock is behind, so the local instant comes earlier.
  for (const auto offset : {40ms, -25ms, 0ms}) {
    FakeLoop loop;
    loop.clock.setOffset(offset);
    const TimePoint localStart = loop.fake->now();
    const TimePoint target = loop.clock.now() + 100ms;
    Fired fired;
    loop.spawn(waitAndRecord(loop.clock, target, fired));
    loop.fake->advance(1s);
    ASSERT_EQ(fired.service.size(), 1u) << offset.count();
    EXPECT_EQ(fired.service[0], target);
    // The offset cancels out: with 40 ms the target is localStart + 140 ms in service time, and
    // taking the offset off again gives localStart + 100 ms.
    EXPECT_EQ(fired.local[0], localStart + 100ms);
  }
}

TEST(WaitUntil, FollowsOffsetChangesWhileWaiting) {
  // Service time is local time plus offset, so a row fires at local 100 ms - after, or at changeAt
  // if that is later. An offset of 15 ms gives 85 ms; one of 90 ms gives 10 ms, already past at
  // the change, so it fires at 30 ms.
  const struct Case {
    const char* name;
    std::chrono::milliseconds before, changeAt, after, firesAtLocal;
  } cases[] = {
      // Target: service time 100 ms after start.
      {"offset grows: fires earlier", 0ms, 30ms, 15ms, 85ms},
      {"offset shrinks: fires later", 0ms, 30ms, -15ms, 115ms},
      {"grows past the target: fires at the change", 0ms, 30ms, 90ms, 30ms},
      {"change right before the instant", 10ms, 89ms, 11ms, 89ms},
      {"shrinks from ahead of the target", 40ms, 50ms, 5ms, 95ms},
  };
  for (const auto& c : cases) {
    FakeLoop loop;
    loop.clock.setOffset(c.before);
    const TimePoint localStart = loop.fake->now();
    // Built from the local start because clock.now() would already include c.before and shift the
    // target from row to row.
    const TimePoint target = localStart + 100ms;  // service time
    Fired fired;
    loop.spawn(waitAndRecord(loop.clock, target, fired));
    loop.fake->advance(c.changeAt);
    // Each changeAt lies before the instant the old offset would give: with 40 ms that is local 60
    // ms, and the change comes at 50 ms.
    ASSERT_TRUE(fired.service.empty()) << c.name;
    loop.clock.setOffset(c.after);
    // The loop handles the change before time moves on, so a wait that is now due fires while the
    // local clock still reads changeAt.
    loop.settle();
    loop.fake->advance(1s);
    ASSERT_EQ(fired.service.size(), 1u) << c.name;
    EXPECT_EQ(fired.local[0], localStart + c.firesAtLocal) << c.name;
    // Equality would be too strict: when the offset jumps to 90 ms at local 30 ms, service time is
    // already 120 ms, past the 100 ms target.
    EXPECT_GE(fired.service[0], target) << c.name;
  }
}

TEST(WaitUntil, ManyWaitersEachFireAtTheirOwnInstantInOrder) {
  FakeLoop loop;
  const TimePoint start = loop.clock.now();
  // Unsorted and with duplicates on purpose. Waiters that share an instant must fire in the order
  // they were spawned: 1 before 4, and 0 before 2.
  const std::chrono::microseconds at[] = {5000us, 3000us, 5000us, 8000us, 3000us, 1us};
  std::vector<std::pair<int, TimePoint>> order;
  for (int i = 0; i < 6; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would die with the closure.
    loop.spawn([](runtime::ServiceClock& clock, TimePoint target, int id,
                  std::vector<std::pair<int, TimePoint>>& out) -> asio::awaitable<void> {
      co_await runtime::waitUntil(clock, target);
      out.emplace_back(id, clock.now());
    }(loop.clock, start + at[i], i, order));
  }
  loop.fake->advance(1s);
  const std::vector<std::pair<int, TimePoint>> want = {
      {5, start + 1us},    {1, start + 3000us}, {4, start + 3000us},
      {0, start + 5000us}, {2, start + 5000us}, {3, start + 8000us},
  };
  EXPECT_EQ(order, want);
}

TEST(WaitUntil, AThousandWaitersOnOneInstantAllFireThere) {
  FakeLoop loop;
  const TimePoint target = loop.clock.now() + 250ms;
  Fired fired;
  for (int i = 0; i < 1000; ++i) loop.spawn(waitAndRecord(loop.clock, target, fired));
  loop.fake->advance(250ms - 1ns);
  EXPECT_TRUE(fired.service.empty());
  loop.fake->advance(1ns);
  ASSERT_EQ(fired.service.size(), 1000u);
  for (const auto& t : fired.service) EXPECT_EQ(t, target);
}

TEST(WaitUntil, UnixMillisecondTargets) {
  FakeLoop loop;
  loop.clock.setOffset(7ms);
  // The 7 ms offset is already part of nowMs(), so the wait must aim at service time to read back
  // this same millisecond.
  const std::int64_t targetMs = loop.clock.nowMs() + 20;
  std::optional<std::int64_t> firedMs;
  loop.spawn([](runtime::ServiceClock& clock, std::int64_t ms,
                std::optional<std::int64_t>& out) -> asio::awaitable<void> {
    co_await runtime::waitUntil(clock, ms);
    out = clock.nowMs();
  }(loop.clock, targetMs, firedMs));
  loop.fake->advance(1s);
  EXPECT_EQ(firedMs, targetMs);
}

TEST(WaitUntil, CancelledWaitLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  FakeLoop loop;
  const TimePoint start = loop.clock.now();
  std::optional<std::size_t> winner;
  Fired other;
  loop.spawn(
      [](FakeLoop& l, TimePoint target, std::optional<std::size_t>& out) -> asio::awaitable<void> {
        // The sleep ends at 5 ms, before the 10 ms target, so the operator cancels waitUntil and
        // the result holds index 1, the right-hand side.
        auto r = co_await (runtime::waitUntil(l.clock, target) || runtime::sleepFor(*l.fake, 5ms));
        out = r.index();
      }(loop, start + 10ms, winner));
  // A second waiter behind the cancelled one must still fire on time.
  loop.spawn(waitAndRecord(loop.clock, start + 20ms, other));
  loop.fake->advance(1s);
  EXPECT_EQ(winner, 1u);
  ASSERT_EQ(other.service.size(), 1u);
  EXPECT_EQ(other.service[0], start + 20ms);
}

TEST(WaitUntil, ACancelledWaitEndsWithAbortedOnceHoweverOftenItIsSignalled) {
  FakeLoop loop;
  const TimePoint start = loop.clock.now();
  asio::cancellation_signal signal;
  int completions = 0;
  std::exception_ptr error;
  // Spawned directly on the context so that the completion handler can carry the cancellation slot
  // and receive the exception.
  asio::co_spawn(loop.context, runtime::waitUntil(loop.clock, start + 10ms),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   ++completions;
                   error = e;
                 }));
  // Lets the coroutine reach its suspension first, so the signal hits a wait that is really
  // pending.
  loop.settle();
  signal.emit(asio::cancellation_type::terminal);
  // The second signal comes before the loop runs again, while the first cancellation may still be
  // on its way to the handler.
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  // Passing the original target shows that the cancelled wait does not complete a second time.
  loop.fake->advance(1s);
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(WaitUntil, PendingWaitsAreDroppedWithTheirLoop) {
  auto fake = std::make_shared<runtime::FakeClock>();
  runtime::ServiceClock clock(fake);
  bool resumed = false;
  {
    // Declared after the clock and destroyed first, taking the suspended coroutine with it while
    // the clock lives on.
    asio::io_context context;
    asio::co_spawn(
        context,
        [](runtime::ServiceClock& c, bool& out) -> asio::awaitable<void> {
          co_await runtime::waitUntil(c, c.now() + 1s);
          out = true;
        }(clock, resumed),
        asio::detached);
    // Runs the coroutine only as far as its wait; nothing advances the fake clock inside this
    // block.
    context.poll();
  }
  clock.setOffset(5ms);  // the queue is gone: nothing may be told any more
  fake->advance(2s);
  EXPECT_FALSE(resumed);
}

// On the live clock with the production tuning, waits a quiet stretch apart (the loop back at
// normal priority between them, as between the orders of a sparse schedule): each returns on its
// instant, however long raising the loop thread's boost for the approach takes.
TEST(WaitUntil, LiveWaitsAQuietStretchApartReturnOnTheirInstants) {
  runtime::ServiceClock clock;
  asio::io_context context;
  std::vector<std::chrono::nanoseconds> late;
  asio::co_spawn(
      context,
      [](runtime::ServiceClock& c,
         std::vector<std::chrono::nanoseconds>& out) -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          // Taken afresh after each return, so the lateness of one wait does not carry over into
          // the next.
          const TimePoint target = c.now() + 200ms;  // well beyond the 50 ms approach
          co_await runtime::waitUntil(c, target);
          out.push_back(c.now() - target);
        }
      }(clock, late),
      asio::detached);
  context.run();
  // asio::detached drops exceptions, so a wait that failed would show only as a missing entry
  // here.
  ASSERT_EQ(late.size(), 4U);
  for (std::size_t i = 0; i < late.size(); ++i) {
    // Returning even 1 ns early is a failure; only lateness gets an allowance, widened for
    // sanitizer builds.
    EXPECT_GE(late[i], 0ns) << "wait " << i;
    EXPECT_LT(late[i], 1ms * salvo_test::kSanitizerSlowdown)
        << "wait " << i << " returned " << static_cast<double>(late[i].count()) / 1e6
        << " ms after its instant";
  }
}

}  // namespace
