// The pieces every run mode is built from: attempt series, client pools, address lines.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "runtime_fake_loop.hpp"
#include "tui/run/address_display.hpp"
#include "tui/run/client_pool.hpp"
#include "tui/run/series.hpp"

namespace {

using namespace std::chrono_literals;
namespace run = tui::run;
using runtime::SteadyPoint;

// One started attempt: its number, counted from 1, and the steady time at which it began.
struct Started {
  std::int64_t n;
  SteadyPoint at;
};

// Each attempt notes when it started, then takes `busy` (longer than the spacing: they overlap).
asio::awaitable<void> noteAttempt(runtime::FakeClock& clock, std::vector<Started>& started,
                                  std::int64_t n, std::chrono::nanoseconds busy, run::StopFlag stop,
                                  std::int64_t stopAt) {
  // Noted before the first suspension, so the time is that of the start and not of the end.
  started.push_back({n, clock.steadyNow()});
  // The flag is shared with the series, which sees it before its next start. A stopAt of 0 matches
  // no attempt, because the numbers begin at 1.
  if (n == stopAt) *stop = true;
  co_await runtime::sleepFor(clock, busy);
}

// The group is held by value, so it lives as long as this coroutine does. The clock, the list and
// the count are references and must outlive it. The count is written only when the series returns.
asio::awaitable<void> runSeries(std::shared_ptr<runtime::TaskGroup> group,
                                runtime::FakeClock& clock, run::SeriesPlan plan,
                                std::vector<Started>& started, run::StopFlag stop,
                                std::int64_t stopAt, std::int64_t& count) {
  // A plain lambda that calls a coroutine. noteAttempt copies its arguments into its own frame, so
  // a running attempt does not depend on the lambda's captures. At 12 ms per attempt and 5 ms
  // spacing, up to three attempts run at once.
  std::function<asio::awaitable<void>(std::int64_t)> attempt = [&clock, &started, stop,
                                                                stopAt](std::int64_t n) {
    return noteAttempt(clock, started, n, 12ms, stop, stopAt);
  };
  count = co_await run::series(*group, clock, "attempt", plan, std::move(attempt), stop);
}

TEST(Series, StartsOnAFixedGridUntilItsPlanOrItsStopFlagEndsIt) {
  struct Case {
    const char* name;
    run::SeriesPlan plan;
    std::int64_t stopAt;  // the attempt that sets the stop flag (0: none)
    std::int64_t want;
  };
  // The upTo case needs a wall instant before its own loop exists, so it is taken from a separate
  // clock.
  const auto wall = runtime::FakeClock().now();  // every FakeClock starts at the same instant
  const Case cases[] = {
      {"a fixed number", run::SeriesPlan::times(4, 5ms), 0, 4},
      {"none at all", run::SeriesPlan::times(0, 5ms), 0, 0},
      {"stopped by its third attempt", run::SeriesPlan::times(100, 5ms), 3, 3},
      {"until a wall instant: 0, 5, 10, 15 ms start, 20 does not",
       run::SeriesPlan::upTo(wall + 20ms, 5ms), 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop;
    auto group = runtime::TaskGroup::make(loop.context.get_executor(), nullptr);
    const SteadyPoint start = loop.fake->steadyNow();
    std::vector<Started> started;
    // -1 cannot be a real count, so a series that never returned is not mistaken for one with no
    // attempts.
    std::int64_t count = -1;
    loop.spawn(runSeries(group, *loop.fake, c.plan, started, run::stopFlag(), c.stopAt, count));
    loop.fake->advance(1s);
    EXPECT_EQ(count, c.want);
    ASSERT_EQ(static_cast<std::int64_t>(started.size()), c.want);
    for (std::size_t i = 0; i < started.size(); ++i) {
      EXPECT_EQ(started[i].n, static_cast<std::int64_t>(i + 1));
      // Start times are multiples of the spacing from the start; the 12 ms an attempt takes must
      // not push the next one back.
      EXPECT_EQ(started[i].at, start + 5ms * static_cast<int>(i)) << "attempt " << i + 1;
    }
    // The series may return while attempts are still asleep; by the end of the second they must
    // all have left the group.
    EXPECT_EQ(group->active(), 0u);
  }
}

// The loop stalls (nothing runs while time passes) some time after the series began: the slots
// whose instants passed meanwhile are dropped, not started back to back, and the grid goes on.
TEST(Series, DropsTheSlotsMissedInAStallAndKeepsItsGrid) {
  struct Case {
    const char* name;
    run::SeriesPlan plan;
    std::chrono::milliseconds stallAt, stallFor;
    std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> want;  // slot, start
  };
  // In the first case the stall lasts from 1 to 24 ms. Slots 2 to 4 were due at 5, 10 and 15 ms
  // and are lost; slot 5, due at 20, is still the current one and starts at 24, and slot 6 follows
  // at 25. In the second case the loop wakes at 41 ms, when the current slot would be the ninth of
  // a plan of four, so nothing more starts. The third stall, from 6 to 9 ms, falls between two
  // slots.
  const Case cases[] = {
      {"23 ms lost: slots 2-4 dropped, 5 late, then on the grid",
       run::SeriesPlan::times(8, 5ms),
       1ms,
       23ms,
       {{1, 0ms}, {5, 24ms}, {6, 25ms}, {7, 30ms}, {8, 35ms}}},
      {"a stall past the last slot ends the series",
       run::SeriesPlan::times(4, 5ms),
       1ms,
       40ms,
       {{1, 0ms}}},
      {"a stall shorter than the spacing drops nothing",
       run::SeriesPlan::times(4, 5ms),
       6ms,
       3ms,
       {{1, 0ms}, {2, 5ms}, {3, 10ms}, {4, 15ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop;
    auto group = runtime::TaskGroup::make(loop.context.get_executor(), nullptr);
    const SteadyPoint start = loop.fake->steadyNow();
    std::vector<Started> started;
    std::int64_t count = -1;
    loop.spawn(runSeries(group, *loop.fake, c.plan, started, run::stopFlag(), 0, count));
    loop.fake->advance(c.stallAt);
    loop.fake->setStepHook(nullptr);  // alarms ring, but nothing runs until the stall ends
    loop.fake->advance(c.stallFor);
    // The hook is put back before the loop settles, so the rest of the time runs step by step
    // again.
    loop.fake->setStepHook([&loop] { loop.settle(); });
    loop.settle();
    loop.fake->advance(1s);
    // The count is that of attempts started, not of slots passed: the first case gives 5 of 8.
    EXPECT_EQ(count, static_cast<std::int64_t>(c.want.size()));
    std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> got;
    for (const auto& s : started)
      got.emplace_back(s.n, std::chrono::duration_cast<std::chrono::milliseconds>(s.at - start));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ClientPool, OneClientPerHundredWorkersEachFilledAndWorkersSpreadInOrder) {
  asio::io_context io;
  auto base = request::New({request::WithLoop(io)});
  config::Account account;
  account.cookies.SESSDATA = config::Secret("before");
  base->setAccount(account);
  struct Case {
    std::int64_t workers;
    std::size_t clients;
  };
  // The number of clients is the workers divided by 100, rounded up, but at least one: 0 workers
  // still get a client, 100 need one and 101 need two.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{100, 1}, Case{101, 2}, Case{250, 3}}) {
    SCOPED_TRACE(c.workers);
    const auto pool = run::ClientPool::forWorkers(*base, std::string("127.0.0.9"), c.workers,
                                                  [](request::Request& r) { r.activityId = 7; });
    ASSERT_EQ(pool.size(), c.clients);
    for (std::size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(pool.at(i)->activityId, 7);
    // Worker numbers begin at 0, so 0 to 99 share the first client and 100 opens the second. With
    // 250 workers the last one, 249, falls to the third client.
    if (c.workers > 100) {
      EXPECT_EQ(pool.ofWorker(99), pool.at(0));
      EXPECT_EQ(pool.ofWorker(100), pool.at(1));
      EXPECT_EQ(pool.ofWorker(c.workers - 1), pool.at(c.clients - 1));
    }
  }

  // A login while a run waits changes the base client's cookies: the pool takes them then.
  run::ClientPool pool(*base, std::nullopt, 2);
  account.cookies.SESSDATA = config::Secret("after login");
  base->setAccount(account);
  // The pool's clients keep their own copy of the account, so a change on the base does not reach
  // them until takeAccount.
  EXPECT_EQ(pool.at(1)->cookieList()->at(0).value.reveal(), "before");
  pool.takeAccount(*base);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The account and the cookie list are checked separately, as refreshing one without the other
    // would leave a client with the old login.
    EXPECT_EQ(pool.at(i)->account()->cookies.SESSDATA.reveal(), "after login");
    EXPECT_EQ(pool.at(i)->cookieList()->at(0).value.reveal(), "after login");
  }
}

TEST(AddressLines, OneLinePerRankedAddressWithDurationTexts) {
  tui::IpResult fast;
  fast.Addr = asio::ip::make_address("127.0.0.3");
  fast.AverageDelay = 1500us;
  fast.CurrentDelay = 12345678ns;
  tui::IpResult slow;
  slow.Addr = asio::ip::make_address("::1");
  slow.AverageDelay = 2s;
  slow.CurrentDelay = 900ns;
  // Each duration is written in the largest unit that gives at least 1, without trailing zeros:
  // 1500us becomes 1.5ms, while 900ns stays in nanoseconds. The comparison is exact, including the
  // tabs and the missing space after "current_delay:".
  EXPECT_EQ(run::addressLines({fast, slow}),
            "addr: 127.0.0.3\tavg_delay: 1.5ms\tcurrent_delay:12.345678ms\n"
            "addr: ::1\tavg_delay: 2s\tcurrent_delay:900ns\n");
  EXPECT_EQ(run::addressLines({}), "");
}

}  // namespace
