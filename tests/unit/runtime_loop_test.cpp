/*
 * Runs the real network loop, with its own thread, and checks how results and errors leave it.
 * Submitted coroutines answer through a future, while errors from spawned tasks and bare handlers
 * go to the error handler, after which the loop must still serve work. Stopping with a task still
 * suspended, waiting on the real clock and a latch contended by several threads complete the set.
 * Futures are waited for with a time limit before they are read, so a hang fails the test instead
 * of blocking it.
 */
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/latch.hpp"
#include "runtime/loop.hpp"
#include "runtime/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Generous bound for a future that must become ready; a hang is the fault being caught, not a
// measure of speed.
constexpr auto kPatience = 30s;

// Linux limits a thread name to 15 characters plus the terminator, so 16 bytes hold any name. The
// zeroed buffer yields an empty string if the call fails.
std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

asio::awaitable<std::string> nameOfLoopThread() {
  co_return threadName();
}
// The co_return is never reached, but it makes this a coroutine: the exception is raised when the
// body runs on the loop, not in the call that creates the task.
asio::awaitable<int> fails() {
  throw std::runtime_error("no reply");
  co_return 0;
}
asio::awaitable<void> nothing() {
  co_return;
}

TEST(Loop, SubmitHandsTheResultToTheWaitingThread) {
  runtime::Loop loop;
  auto name = loop.submit(nameOfLoopThread());
  ASSERT_EQ(name.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(name.get(), "net-loop");

  auto failed = loop.submit(fails());
  ASSERT_EQ(failed.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(failed.get(), std::runtime_error);

  auto done = loop.submit(nothing());
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_FALSE(loop.onLoopThread());
}

asio::awaitable<void> throwsLater() {
  // Posting suspends the task once, so the throw comes from a later turn of the loop and not from
  // the task's first run.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("reply was not JSON");
}

TEST(Loop, ExceptionsEscapingTasksReachTheErrorHandler) {
  runtime::Loop loop;
  // A promise accepts one value only, so the handler must be called no more than once in this
  // test.
  std::promise<runtime::Error> reported;
  loop.setErrorHandler([&](const runtime::Error& e) { reported.set_value(e); });
  loop.spawn(throwsLater(), "balance");
  auto error = reported.get_future();
  ASSERT_EQ(error.wait_for(kPatience), std::future_status::ready);
  const auto e = error.get();
  EXPECT_EQ(e.origin, "balance");
  EXPECT_EQ(e.message, "reply was not JSON");
}

TEST(Loop, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
  runtime::Loop loop;
  std::promise<runtime::Error> reported;
  loop.setErrorHandler([&](const runtime::Error& e) { reported.set_value(e); });
  // A plain handler has no task name, so the error text carries the loop's own origin, "loop",
  // before the message.
  asio::post(loop.context(), [] { throw std::logic_error("bad handler"); });
  auto error = reported.get_future();
  ASSERT_EQ(error.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(error.get().text(), "loop: bad handler");
  auto after = loop.submit(nameOfLoopThread());
  ASSERT_EQ(after.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(after.get(), "net-loop");
}

asio::awaitable<void> waitsForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Loop, StopEndsTheThreadWithTasksStillWaiting) {
  runtime::Loop loop;
  loop.spawn(waitsForever());
  loop.stop();
  loop.stop();  // idempotent
}

asio::awaitable<bool> waitOnTheRealClock(runtime::ServiceClock& clock, runtime::TimePoint target) {
  co_await runtime::waitUntil(clock, target);
  co_return clock.now() >= target;
}

// The live path (sleep, then spin) on the real clock: it returns, and never before its instant.
// How late it is belongs to the benchmark, not here.
TEST(Loop, WaitUntilOnTheRealClockNeverReturnsEarly) {
  runtime::Loop loop;
  runtime::ServiceClock clock;
  // With a negative offset, service time runs 3 ms behind local time. A wait that compared its
  // target with the local clock would return 3 ms early and fail the check.
  clock.setOffset(-3ms);
  std::vector<std::future<bool>> waits;
  const auto start = clock.now();
  // A lead of zero is already due when the task runs, and the two equal leads put two waits on the
  // same instant.
  for (const auto lead : {0ms, 1ms, 7ms, 7ms, 20ms})
    waits.push_back(loop.submit(waitOnTheRealClock(clock, start + lead)));
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST(Latch, OnlyTheFirstTakerWinsAcrossThreads) {
  runtime::Latch latch;
  EXPECT_FALSE(latch.taken());
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Eight threads make 8000 attempts in all, and exactly one may succeed.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j)
        if (latch.tryTake()) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(latch.taken());
  EXPECT_FALSE(latch.tryTake());  // never released
}

}  // namespace
