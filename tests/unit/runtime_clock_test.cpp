/*
 * Checks service time as a local clock shifted by an adjustable offset, along with the
 * subscribers, marked sales, notice and round trip kept by the same object. Each test builds its
 * own clock over a fake source, so readings are exact and stand still unless a test moves them.
 * The last test turns to the fake source itself: advancing it halts at each armed alarm and runs
 * the loop's handlers there, so a handler reads the instant of its own alarm.
 */
#include <atomic>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/service_clock.hpp"
#include "runtime_fake_loop.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ServiceClock, IsTheLocalClockPlusTheOffset) {
  auto fake = std::make_shared<runtime::FakeClock>(runtime::TimePoint(1'700'000'000'123'456'789ns));
  runtime::ServiceClock clock(fake);
  EXPECT_EQ(clock.offset(), 0ns);
  EXPECT_EQ(clock.now(), fake->now());
  EXPECT_EQ(clock.nowMs(), 1'700'000'000'123);

  // The sub-millisecond part of the start, 456'789 ns, makes rounding visible: adding 876'544 ns
  // gives 124'333'333 ns past the second, so 124 ms. Subtracting 123'456'790 ns lands 1 ns before
  // the second, which must read as 999 ms of the previous one.
  const struct {
    std::chrono::nanoseconds offset;
    std::int64_t ms;
  } cases[] = {
      {40ms, 1'700'000'000'163},
      {-200ms, 1'699'999'999'923},
      {876'544ns, 1'700'000'000'124},  // rounds down at the millisecond
      {-123'456'790ns, 1'699'999'999'999},
  };
  for (const auto& c : cases) {
    clock.setOffset(c.offset);
    EXPECT_EQ(clock.offset(), c.offset);
    EXPECT_EQ(clock.now(), fake->now() + c.offset);
    EXPECT_EQ(clock.nowMs(), c.ms) << c.offset.count();
  }
}

TEST(ServiceClock, TellsSubscribersOfRealChangesOnly) {
  runtime::ServiceClock clock(std::make_shared<runtime::FakeClock>());
  int told = 0;
  const auto key = clock.subscribe([&] { ++told; });
  clock.setOffset(5ms);
  clock.setOffset(5ms);  // unchanged
  clock.setOffset(-5ms);
  EXPECT_EQ(told, 2);
  clock.unsubscribe(key);
  clock.setOffset(1ms);
  EXPECT_EQ(told, 2);
}

TEST(ServiceClock, FindsTheSaleNearNow) {
  runtime::ServiceClock clock(std::make_shared<runtime::FakeClock>());
  const auto before = std::chrono::milliseconds(30'000), after = std::chrono::milliseconds(5'000);
  EXPECT_FALSE(clock.saleNear(1'000'000, before, after));
  clock.markSale(1'020'000);
  clock.markSale(1'100'000);
  // The window runs from 30 s before a sale to 5 s after it, the end excluded: for 1'020'000 it
  // closes at 1'025'000.
  struct {
    std::int64_t nowMs;
    std::optional<std::int64_t> sale;
  } cases[] = {
      {989'999, std::nullopt},  // 30 s and 1 ms before: not yet
      {990'001, 1'020'000},      {1'024'999, 1'020'000},
      {1'025'000, std::nullopt},  // 5 s after: over
      {1'071'000, 1'100'000},    {1'104'000, 1'100'000},
  };
  for (const auto& c : cases) EXPECT_EQ(clock.saleNear(c.nowMs, before, after), c.sale) << c.nowMs;
  // Two sales within reach: the nearer one.
  clock.markSale(1'030'000);
  // At 1'026'000 the sale at 1'020'000 is already over. At 1'021'000 both windows are open, and a
  // distance of 1'000 beats 9'000.
  EXPECT_EQ(clock.saleNear(1'026'000, before, after), 1'030'000);
  EXPECT_EQ(clock.saleNear(1'021'000, before, after), 1'020'000);
}

TEST(ServiceClock, CarriesTheOffsetTasksNoticeAndRoundTrip) {
  runtime::ServiceClock clock(std::make_shared<runtime::FakeClock>());
  EXPECT_EQ(clock.notice(), "");
  EXPECT_EQ(clock.roundTrip(), 0ns);
  clock.setNotice("clock step kept out");
  clock.setRoundTrip(250us);
  EXPECT_EQ(clock.notice(), "clock step kept out");
  EXPECT_EQ(clock.roundTrip(), 250us);
}

TEST(FakeClock, AdvanceStopsAtEachAlarmInOrder) {
  FakeLoop loop;
  const auto start = loop.fake->steadyNow();
  std::vector<std::chrono::nanoseconds> rang;
  auto a = loop.fake->alarm(loop.context.get_executor());
  auto b = loop.fake->alarm(loop.context.get_executor());
  auto c = loop.fake->alarm(loop.context.get_executor());
  auto record = [&] { rang.push_back(loop.fake->steadyNow() - start); };
  a->arm(start + 30ms, record);
  b->arm(start + 10ms, record);
  c->arm(start + 20ms, record);
  c->cancel();
  a->arm(start + 40ms, record);  // re-arming replaces the earlier instant
  // Had the first arming of a survived, it would ring at 30 ms, within this advance.
  loop.fake->advance(35ms);
  EXPECT_EQ(rang, (std::vector<std::chrono::nanoseconds>{10ms}));
  EXPECT_EQ(loop.fake->steadyNow(), start + 35ms);
  b.reset();
  loop.fake->advance(1s);
  EXPECT_EQ(rang, (std::vector<std::chrono::nanoseconds>{10ms, 40ms}));
  EXPECT_EQ(loop.fake->armedAlarms(), 0u);
  // Wall and steady time move together; a wall step moves only the wall.
  const auto wall = loop.fake->now();
  loop.fake->stepWall(-2s);
  loop.fake->advance(1ms);
  EXPECT_EQ(loop.fake->now(), wall - 2s + 1ms);
}

}  // namespace
