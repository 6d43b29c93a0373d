// The task group: counted tasks, one place for escaped errors, waiting on the loop and off it.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/loop.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "runtime_fake_loop.hpp"

namespace {

using namespace std::chrono_literals;

// The clock and the vector are held by reference and must outlive the task. The id is recorded
// only after the sleep, so an id missing from the vector means that the task is still waiting or
// was ended at its wait.
asio::awaitable<void> sleeper(runtime::Clock& clock, std::chrono::nanoseconds d,
                              std::vector<int>& ended, int id) {
  co_await runtime::sleepFor(clock, d);
  ended.push_back(id);
}

asio::awaitable<void> thrower(runtime::Clock& clock) {
  // The sleep lets the task be counted as active before it fails, so the test sees the count drop
  // because of the exception.
  co_await runtime::sleepFor(clock, 1ms);
  throw std::runtime_error("reply without a body");
}

// A task that starts another in the same group keeps the group busy until both have ended.
asio::awaitable<void> parent(std::shared_ptr<runtime::TaskGroup> group, runtime::Clock& clock,
                             std::vector<int>& ended) {
  co_await runtime::sleepFor(clock, 5ms);
  // The child must be spawned before this task returns; otherwise the count could reach zero in
  // between and release a waiter too early.
  group->spawn("child", sleeper(clock, 20ms, ended, 2));
  ended.push_back(1);
}

// The group is taken by value, so the coroutine shares ownership of it for as long as it waits.
asio::awaitable<void> waitThenMark(std::shared_ptr<runtime::TaskGroup> group, bool& done) {
  co_await group->wait();
  done = true;
}

// Timeline: the thrower fails at 1 ms, the parent ends at 5 ms and its child at 25 ms. At 10 ms
// only the child is left, and at 40 ms the group is idle.
TEST(TaskGroup, WaitsForEveryTaskIncludingThoseStartedByTasksAndReportsErrorsByName) {
  FakeLoop loop;
  std::vector<runtime::Error> errors;
  auto group = runtime::TaskGroup::make(
      loop.context.get_executor(), [&errors](const runtime::Error& e) { errors.push_back(e); });
  std::vector<int> ended;
  group->spawn("parent", parent(group, *loop.fake, ended));
  group->spawn("thrower", thrower(*loop.fake));
  bool done = false;
  // The waiter is spawned on the loop and not in the group: counted as a member, it would wait for
  // itself.
  loop.spawn(waitThenMark(group, done));
  EXPECT_EQ(group->active(), 2u);

  loop.fake->advance(10ms);
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_EQ(group->active(), 1u) << "the child still runs";
  EXPECT_FALSE(done);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].origin, "thrower");
  EXPECT_EQ(errors[0].message, "reply without a body");

  loop.fake->advance(30ms);
  EXPECT_EQ(ended, (std::vector<int>{1, 2}));
  EXPECT_EQ(group->active(), 0u);
  EXPECT_TRUE(done);
}

TEST(TaskGroup, AnIdleGroupIsWaitedForAtOnce) {
  FakeLoop loop;
  auto group = runtime::TaskGroup::make(loop.context.get_executor(), nullptr);
  bool done = false;
  // Time is never advanced here. Spawning settles the loop, so done can be true only if the wait
  // needed no timer.
  loop.spawn(waitThenMark(group, done));
  EXPECT_TRUE(done);
}

asio::awaitable<void> waitOrGiveUp(std::shared_ptr<runtime::TaskGroup> group, runtime::Clock& clock,
                                   bool& gaveUp) {
  using namespace asio::experimental::awaitable_operators;
  // The operator finishes with the first side to complete and cancels the other. Index 0 is the
  // group's wait and index 1 the sleep, so cancelling the wait must not reach the group's tasks.
  auto which = co_await (group->wait() || runtime::sleepFor(clock, 10ms));
  gaveUp = which.index() == 1;
}

TEST(TaskGroup, AWaiterThatGivesUpLeavesTheTasksRunning) {
  FakeLoop loop;
  auto group = runtime::TaskGroup::make(loop.context.get_executor(), nullptr);
  std::vector<int> ended;
  group->spawn("slow", sleeper(*loop.fake, 50ms, ended, 7));
  bool gaveUp = false;
  loop.spawn(waitOrGiveUp(group, *loop.fake, gaveUp));
  loop.fake->advance(20ms);
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(group->active(), 1u);
  // The clock reaches 70 ms, past the task's end at 50 ms, which shows that it was left to finish
  // normally.
  loop.fake->advance(50ms);
  EXPECT_EQ(ended, std::vector<int>{7});
}

// Cancel ends every task of the group and of its subgroups at its wait, without an error, starts
// nothing more in it, and leaves another group's tasks running.
TEST(TaskGroup, CancelEndsExactlyItsOwnTasks) {
  FakeLoop loop;
  std::vector<runtime::Error> errors;
  auto onError = [&errors](const runtime::Error& e) { errors.push_back(e); };
  auto cancelled = runtime::TaskGroup::make(loop.context.get_executor(), onError);
  auto other = runtime::TaskGroup::make(loop.context.get_executor(), onError);
  auto sub = cancelled->subgroup();
  std::vector<int> ended;
  cancelled->spawn("waiting", sleeper(*loop.fake, 50ms, ended, 1));
  sub->spawn("in a subgroup", sleeper(*loop.fake, 50ms, ended, 2));
  other->spawn("another run's", sleeper(*loop.fake, 50ms, ended, 3));
  // Lets the tasks reach their sleeps, so that the cancel meets them suspended at a wait.
  loop.settle();

  cancelled->cancel();
  // Runs the handlers the cancel made ready before the counts are read.
  loop.settle();
  EXPECT_EQ(cancelled->active(), 0u);
  EXPECT_EQ(sub->active(), 0u);
  EXPECT_EQ(other->active(), 1u);
  EXPECT_TRUE(errors.empty()) << errors[0].origin << ": " << errors[0].message;

  cancelled->spawn("after the cancel", sleeper(*loop.fake, 1ms, ended, 4));
  EXPECT_EQ(cancelled->active(), 0u) << "a cancelled group started a task";
  // Passes the 50 ms end of all three sleepers and the 1 ms of the late one, so a task that had
  // survived the cancel would leave its id.
  loop.fake->advance(60ms);
  EXPECT_EQ(ended, std::vector<int>{3});
}

TEST(TaskGroup, TasksSpawnedFromAnotherThreadAreWaitedForThere) {
  runtime::Loop loop("group-test");
  std::vector<std::string> reported;
  // The error handler runs on the loop's thread while the vector belongs to the test's thread,
  // hence the lock on both sides.
  std::mutex mutex;
  loop.setErrorHandler([&](const runtime::Error& e) {
    std::lock_guard lock(mutex);
    reported.push_back(e.text());
  });
  auto group = runtime::TaskGroup::make(loop);
  auto clock = runtime::systemClock();
  std::vector<int> ended;  // written on the loop only, read after waitIdle
  for (int i = 0; i < 50; ++i) group->spawn("sleeper", sleeper(*clock, 20ms, ended, i));
  group->spawn("thrower", thrower(*clock));
  // The sleepers need 20 ms, so a limit of 1 ms expires with tasks still active and returns false.
  // The group stays usable, and a second wait can succeed.
  EXPECT_FALSE(group->waitIdle(1ms));
  // This has to be an assertion that ends the test: without an idle group, reading the vector
  // below would race with the loop's thread.
  ASSERT_TRUE(group->waitIdle(5s));
  EXPECT_EQ(ended.size(), 50u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("thrower"), std::string::npos);
}

}  // namespace
