/*
 * Checks periodic ticks and plain sleeps to the exact instant, on a fake clock that the test
 * thread advances. Each coroutine records the steady time, or the due time it is handed, in a
 * vector owned by the test, which then compares the whole sequence with the expected one. The
 * schedule is fixed from the start: a slow callback delays a tick without shifting those after it.
 * The callbacks come in several shapes, plain or awaitable, with or without the due instant, and
 * their result decides whether ticking goes on.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>

#include "runtime/timers.hpp"
#include "runtime_fake_loop.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::SteadyPoint;

// Coroutines take what they use as parameters: lambda captures would die with the closure.

asio::awaitable<void> tickEvery(runtime::FakeClock& clock, std::chrono::nanoseconds period,
                                int limit, std::vector<SteadyPoint>& ticks) {
  // Returning true asks for another tick. With a limit of 3, the sizes 1 and 2 continue and 3
  // stops, so the last tick is still recorded.
  co_await runtime::every(clock, period, [&clock, &ticks, limit] {
    ticks.push_back(clock.steadyNow());
    return static_cast<int>(ticks.size()) < limit;
  });
}

TEST(Every, TicksOnAFixedScheduleUntilToldToStop) {
  FakeLoop loop;
  const SteadyPoint start = loop.fake->steadyNow();
  std::vector<SteadyPoint> ticks;
  loop.spawn(tickEvery(*loop.fake, 5ms, 3, ticks));
  loop.fake->advance(4ms);
  EXPECT_TRUE(ticks.empty());  // the first tick comes one period after the start
  loop.fake->advance(1s);
  const std::vector<SteadyPoint> want = {start + 5ms, start + 10ms, start + 15ms};
  EXPECT_EQ(ticks, want);
  // Ending the ticks must also leave no alarm behind on the clock.
  EXPECT_EQ(loop.fake->armedAlarms(), 0u);
}

// The callback is awaitable, so its 250 ms sleep holds up the schedule itself. Only the first tick
// sleeps; the fourth ends the series.
asio::awaitable<void> slowFirstTick(runtime::FakeClock& clock, std::vector<SteadyPoint>& ticks) {
  co_await runtime::every(clock, 100ms, [&clock, &ticks]() -> asio::awaitable<bool> {
    ticks.push_back(clock.steadyNow());
    if (ticks.size() == 1) co_await runtime::sleepFor(clock, 250ms);
    co_return ticks.size() < 4;
  });
}

TEST(Every, ATickDueDuringASlowOneIsTakenRightAfterItAndLaterOnesAreDropped) {
  FakeLoop loop;
  const SteadyPoint start = loop.fake->steadyNow();
  std::vector<SteadyPoint> ticks;
  loop.spawn(slowFirstTick(*loop.fake, ticks));
  loop.fake->advance(2s);
  // The first tick runs from 100 to 350 ms: the 200 ms tick is taken at 350, 300 is dropped, and
  // the schedule goes on at 400 and 500 ms.
  const std::vector<SteadyPoint> want = {start + 100ms, start + 350ms, start + 400ms,
                                         start + 500ms};
  EXPECT_EQ(ticks, want);
}

asio::awaitable<void> slowTickDue(runtime::FakeClock& clock, std::vector<SteadyPoint>& due) {
  // Taking a parameter makes the callback receive the scheduled instant, which differs from the
  // current time when the tick is late.
  co_await runtime::every(clock, 100ms, [&clock, &due](SteadyPoint at) -> asio::awaitable<bool> {
    due.push_back(at);
    if (due.size() == 1) co_await runtime::sleepFor(clock, 250ms);
    co_return due.size() < 4;
  });
}

TEST(Every, ALateTickIsGivenTheInstantItWasDue) {
  FakeLoop loop;
  const SteadyPoint start = loop.fake->steadyNow();
  std::vector<SteadyPoint> due;
  loop.spawn(slowTickDue(*loop.fake, due));
  loop.fake->advance(2s);
  // The tick taken at 350 ms was due at 200 ms; the dropped 300 ms tick is given to no one.
  const std::vector<SteadyPoint> want = {start + 100ms, start + 200ms, start + 400ms,
                                         start + 500ms};
  EXPECT_EQ(due, want);
}

TEST(Every, KeepsItsPaceWhenTheWallClockSteps) {
  FakeLoop loop;
  const SteadyPoint start = loop.fake->steadyNow();
  std::vector<SteadyPoint> ticks;
  loop.spawn(tickEvery(*loop.fake, 1s, 3, ticks));
  loop.fake->advance(1500ms);
  // The step falls between the ticks at 1 s and 2 s. A schedule based on wall time would be an
  // hour off, while steady time goes on to 3.5 s and passes all three ticks.
  loop.fake->stepWall(-1h);
  loop.fake->advance(2s);
  const std::vector<SteadyPoint> want = {start + 1s, start + 2s, start + 3s};
  EXPECT_EQ(ticks, want);
}

asio::awaitable<void> tickForever(runtime::FakeClock& clock, int& count) {
  // A callback that returns nothing cannot end the series, so here it lasts until the loop is
  // destroyed.
  co_await runtime::every(clock, 1s, [&count] { ++count; });
}

TEST(Every, EndsWithItsLoop) {
  auto fake = std::make_shared<runtime::FakeClock>();
  int count = 0;
  {
    asio::io_context context;
    fake->setStepHook([&] {
      context.restart();
      context.poll();
    });
    asio::co_spawn(context, tickForever(*fake, count), asio::detached);
    // Runs the task up to its first wait, so that its alarm is armed at the start time before the
    // clock moves.
    context.poll();
    fake->advance(3s);
    EXPECT_EQ(count, 3);
    // The hook refers to the context by reference and must be removed before the context is
    // destroyed, since the clock lives on and is advanced again.
    fake->setStepHook({});
  }
  fake->advance(3s);  // nothing is left armed that could run
  EXPECT_EQ(count, 3);
  EXPECT_EQ(fake->armedAlarms(), 0u);
}

asio::awaitable<void> sleepAndRecord(runtime::FakeClock& clock, std::chrono::nanoseconds d,
                                     std::vector<SteadyPoint>& woke) {
  co_await runtime::sleepFor(clock, d);
  woke.push_back(clock.steadyNow());
}

TEST(SleepFor, WakesExactlyWhenTheTimeHasPassed) {
  FakeLoop loop;
  const SteadyPoint start = loop.fake->steadyNow();
  std::vector<SteadyPoint> woke;
  for (const std::chrono::nanoseconds d : {30ms, 0ms, -5ms, 10ms}) {
    loop.spawn(sleepAndRecord(*loop.fake, d, woke));
  }
  EXPECT_EQ(woke.size(), 2u);  // zero and negative durations return at once
  loop.fake->advance(1s);
  // Wake-ups follow due time and not spawn order: the 10 ms sleeper, spawned last, wakes before
  // the 30 ms one, spawned first.
  const std::vector<SteadyPoint> want = {start, start, start + 10ms, start + 30ms};
  EXPECT_EQ(woke, want);
}

}  // namespace
