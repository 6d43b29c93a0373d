// Best-address selection: the collector's arithmetic, the ranking slot, and the sweep and the
// probes against the emulator's resolvers and its three addresses of different latency.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "../sanitizer_slowdown.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/service_clock.hpp"
#include "timing_fixture.hpp"
#include "tui/run/best_address.hpp"

namespace {

using namespace std::chrono_literals;
using salvo_test::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

std::vector<std::string> addrs(const tui::Ranking& r) {
  std::vector<std::string> out;
  for (const auto& e : r) out.push_back(e.Addr.to_string());
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the collector -----------------------------------------------------------------------------

TEST(IpCollector, AveragesLeaveTheFirstSampleOut) {
  struct Case {
    const char* name;
    std::vector<milliseconds> samples;
    milliseconds average;
    size_t history;
  };
  const std::vector<Case> cases = {
      {"one sample stands alone", {80ms}, 80ms, 0},
      {"80 then 40: the 80 is not in the history", {80ms, 40ms}, 40ms, 1},
      {"integer mean of the history", {5ms, 10ms, 20ms, 30ms}, 20ms, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::IpCollector collector;
    for (auto s : c.samples) collector.add(ip("127.0.0.2"), s);
    const auto* e = collector.find(ip("127.0.0.2"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->AverageDelay, c.average);
    EXPECT_EQ(e->CurrentDelay, c.samples.back());
    EXPECT_EQ(e->TotalDelay.size(), c.history);
  }

  // Integer division in nanoseconds: (1 + 2) ns / 2 = 1 ns.
  tui::IpCollector odd;
  for (auto s : {7ns, 1ns, 2ns}) odd.add(ip("127.0.0.2"), s);
  EXPECT_EQ(odd.find(ip("127.0.0.2"))->AverageDelay, 1ns);
}

TEST(IpCollector, HistoryKeepsTheNewest180) {
  tui::IpCollector collector;
  collector.add(ip("127.0.0.2"), 999ms);  // first: not in the history
  for (int i = 1; i <= 200; ++i) collector.add(ip("127.0.0.2"), milliseconds(i));
  const auto* e = collector.find(ip("127.0.0.2"));
  ASSERT_EQ(e->TotalDelay.size(), 180u);
  EXPECT_EQ(e->TotalDelay.front(), 21ms);
  EXPECT_EQ(e->TotalDelay.back(), 200ms);
  EXPECT_EQ(e->AverageDelay, nanoseconds(110'500'000));  // mean of 21..200 ms
}

TEST(IpCollector, RankingSortsByAverageAndSkipsZeroDelays) {
  tui::IpCollector collector;
  EXPECT_FALSE(collector.result());
  EXPECT_THAT(addrs(collector.add(ip("127.0.0.2"), 30ms)), ElementsAre("127.0.0.2"));
  EXPECT_THAT(addrs(collector.add(ip("127.0.0.3"), 10ms)), ElementsAre("127.0.0.3", "127.0.0.2"));
  EXPECT_EQ(collector.result(), ip("127.0.0.3"));
  // A zero sample leaves its address out of the ranking; the result stays with the best listed.
  EXPECT_THAT(addrs(collector.add(ip("127.0.0.3"), 0ns)), ElementsAre("127.0.0.2"));
  EXPECT_EQ(collector.result(), ip("127.0.0.2"));
  EXPECT_THAT(addrs(collector.add(ip("::1"), 0ns)), ElementsAre("127.0.0.2"));
  // The zero went into 127.0.0.3's history: (0) / 1 = 0 average, but it is not ranked until
  // its current delay is non-zero again; then it leads with (0 + 4) / 2 = 2 ms.
  EXPECT_THAT(addrs(collector.add(ip("127.0.0.3"), 4ms)), ElementsAre("127.0.0.3", "127.0.0.2"));
  EXPECT_EQ(collector.find(ip("127.0.0.3"))->AverageDelay, 2ms);
}

// ---- the ranking slot --------------------------------------------------------------------------

TEST(IpResults, ReadersGetTheNewestAndPublishingNeverWaits) {
  asio::io_context loop;
  tui::IpResults board;
  EXPECT_EQ(board.latest().version, 0u);

  // Nobody reads: publications replace each other instead of piling up.
  for (int i = 1; i <= 3; ++i)
    board.publish({tui::IpResult{ip("127.0.0.2"), milliseconds(i), milliseconds(i), {}}});
  auto latest = board.latest();
  EXPECT_EQ(latest.version, 3u);
  ASSERT_EQ(latest.ranking->size(), 1u);
  EXPECT_EQ(latest.ranking->front().CurrentDelay, 3ms);

  // A reader behind the newest gets it at once; one up to date waits for the next publication.
  std::vector<uint64_t> seen;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto a = co_await board.next(0);
        seen.push_back(a.version);
        auto b = co_await board.next(a.version);
        seen.push_back(b.version);
      },
      asio::detached);
  loop.run_for(20ms);
  EXPECT_THAT(seen, ElementsAre(3u));
  board.publish({});
  loop.run_for(20ms);
  EXPECT_THAT(seen, ElementsAre(3u, 4u));
}

TEST(IpResults, AWaitingReaderCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context loop;
  tui::IpResults board;
  bool timedOut = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop, 30ms);
        auto r = co_await (board.next(0) || timer.async_wait(asio::use_awaitable));
        timedOut = r.index() == 1;
      },
      asio::detached);
  loop.run_for(200ms);
  EXPECT_TRUE(timedOut);
  board.publish({});  // no waiter left behind to wake
  EXPECT_EQ(board.latest().version, 1u);
}

// ---- sweep and selection against the emulator ---------------------------------------------------

/// Footer texts as the interface would receive them.
struct Footer {
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> left, right;

  void bind(tui::BestAddressContext& ctx) {
    ctx.footerMiddleLeft = [this](std::string text, int color) {
      std::lock_guard lock(mutex);
      left.emplace_back(std::move(text), color);
    };
    ctx.footerMiddleRight = [this](std::string text, int color) {
      std::lock_guard lock(mutex);
      right.emplace_back(std::move(text), color);
    };
  }
};

class BestAddressTest : public salvo_test::TimingTest {
 protected:
  tui::BestAddressContext context(Footer* footer = nullptr) {
    tui::BestAddressContext ctx;
    ctx.loop = &loop_;
    ctx.profile = profile_;
    ctx.log = log_;
    ctx.ipResults = results_;
    ctx.options.lead = 3s;
    ctx.options.spacing = 200ms;
    ctx.options.sweep.timeout = 300ms;
    if (footer) footer->bind(ctx);
    return ctx;
  }

  /// HEAD probes the emulator received, by local address.
  std::map<std::string, std::vector<salvo_test::json>> probes(size_t since = 0) {
    std::map<std::string, std::vector<salvo_test::json>> out;
    for (const auto& e : emu().journal(since))
      if (e["method"] == "HEAD") out[e["local_addr"].get<std::string>()].push_back(e);
    return out;
  }

  std::shared_ptr<tui::IpResults> results_ = std::make_shared<tui::IpResults>();
};

TEST_F(BestAddressTest, SweepReturnsTheDistinctUnionAndLogsEachFailedLookup) {
  profile_->dns_resolvers = {resolver("silent"), resolver("full"), resolver("nxdomain"),
                             resolver("rotating")};
  tui::BestAddress best(context());
  auto found = run(best.getAllDnsRecord());
  std::vector<std::string> texts;
  for (const auto& a : found) texts.push_back(a.to_string());
  EXPECT_THAT(texts, UnorderedElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4"));

  std::map<std::string, int> errors;
  for (const auto& r : records()) {
    if (r["level"] != "ERROR") continue;
    errors[r["dns"].get<std::string>()] += 1;
    EXPECT_THAT(r["msg"].get<std::string>(), StartsWith("dns: "));
  }
  EXPECT_EQ(errors,
            (std::map<std::string, int>{{resolver("silent"), 10}, {resolver("nxdomain"), 10}}));
  auto resolved = records("Resolved IPs");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["level"], "INFO");
  EXPECT_EQ(resolved[0]["ips"], 3);
}

TEST_F(BestAddressTest, TheFastestAddressWinsAndReadersFollowTheRanking) {
  emu().latency("127.0.0.2", 40);
  emu().latency("127.0.0.4", 20);  // 127.0.0.3 answers with no added latency

  // A reader as a waiting screen runs one: it takes rankings as they come.
  std::vector<std::vector<std::string>> seen;
  std::atomic<bool> stop = false;
  auto reader = asio::co_spawn(
      loop_,
      [&]() -> asio::awaitable<void> {
        uint64_t version = 0;
        while (!stop) {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer tick(loop_, 50ms);
          auto r = co_await (results_->next(version) || tick.async_wait(asio::use_awaitable));
          if (r.index() != 0) continue;
          auto published = std::get<0>(r);
          version = published.version;
          seen.push_back(addrs(*published.ranking));
        }
      },
      asio::use_future);

  Footer footer;
  tui::BestAddress best(context(&footer));
  const auto started = std::chrono::steady_clock::now();
  const int64_t startedUnix = unixNow();
  // t − lead is a second or two away: the selection sleeps first, then probes until t.
  const int64_t t = startedUnix + 5;
  auto chosen = run(best.selectBestIP(t));
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  reader.get();

  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->to_string(), "127.0.0.3");
  EXPECT_GE(unixNow(), t);  // returned at about t, not before
  EXPECT_LT(took, 6s);

  // Footer: the best average as duration text in green, the address in yellow.
  ASSERT_FALSE(footer.left.empty());
  ASSERT_EQ(footer.left.size(), footer.right.size());
  EXPECT_EQ(footer.right.back(), std::make_pair(std::string("Address: 127.0.0.3"), 11));
  EXPECT_EQ(footer.left.back().second, 2);
  EXPECT_THAT(footer.left.back().first, StartsWith("Best Avg Delay: "));
  const auto latest = results_->latest();
  ASSERT_TRUE(latest.ranking);
  EXPECT_EQ(footer.left.back().first,
            "Best Avg Delay: " + runtime::durationText(latest.ranking->front().AverageDelay));
  EXPECT_LT(latest.ranking->front().AverageDelay, 20ms);

  // Every address got probed and ranked, fastest first, in the final publication.
  EXPECT_THAT(addrs(*latest.ranking), ElementsAre("127.0.0.3", "127.0.0.4", "127.0.0.2"));
  EXPECT_EQ(latest.version, footer.left.size());  // one publication per ranked sample
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), addrs(*latest.ranking));

  // What the emulator saw: HEAD on one kept-alive HTTP/1.1 connection per address, desktop user
  // agent, no cookies, spaced by the probe interval, none before t − lead or at t and after.
  auto sent = probes();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [addr, list] : sent) {
    SCOPED_TRACE(addr);
    ASSERT_GE(list.size(), 3u);
    std::set<std::string> connections;
    for (const auto& e : list) {
      connections.insert(e["conn_id"].get<std::string>());
      EXPECT_EQ(e["path"], tui::kProbePath);
      EXPECT_EQ(e["host"], profile_->api_host);
      EXPECT_EQ(e["http_version"], "1.1");
      EXPECT_TRUE(e["cookies"].empty());
      std::string agent;
      for (const auto& h : e["headers"])
        if (h[0].get<std::string>() == "user-agent" || h[0].get<std::string>() == "User-Agent")
          agent = h[1];
      EXPECT_EQ(agent, tui::kProbeUserAgent);
      EXPECT_GE(e["t_ns"].get<int64_t>() / 1'000'000'000, t - 3);
      EXPECT_LT(e["t_ns"].get<int64_t>() / 1'000'000'000, t + 1);
    }
    EXPECT_EQ(connections.size(), 1u);
    // One request per spacing, give or take the latency: far fewer than a tight loop would send.
    EXPECT_LE(list.size(), 17u);
  }

  auto waited = records("等待 IP 优选");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0]["level"], "DEBUG");
  EXPECT_THAT(waited[0]["sleeping"].get<std::string>(), ::testing::EndsWith("s"));
  EXPECT_THAT(waited[0]["sleeping"].get<std::string>(), ::testing::Not(StartsWith("-")));
}

TEST_F(BestAddressTest, ASingleAddressIsReturnedRightAfterTheSweep) {
  net("dns_answers", {{"a", {"127.0.0.4"}}});
  Footer footer;
  tui::BestAddress best(context(&footer));
  const auto started = std::chrono::steady_clock::now();
  auto chosen = run(best.selectBestIP(unixNow() + 3));  // probing would last until then
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->to_string(), "127.0.0.4");
  EXPECT_THAT(footer.left, ElementsAre(std::make_pair(std::string("Best Avg Delay: 1ms"), 2)));
  EXPECT_THAT(footer.right, ElementsAre(std::make_pair(std::string("Address: 127.0.0.4"), 11)));
  ASSERT_TRUE(results_->latest().ranking);
  EXPECT_THAT(addrs(*results_->latest().ranking), ElementsAre("127.0.0.4"));
  EXPECT_TRUE(probes().empty());
}

TEST_F(BestAddressTest, NothingToMeasureGivesNone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t tFromNow;
  };
  const std::vector<Case> cases = {
      {"t already past: no wait, the probes end at once", [] {}, -1},
      {"no resolver answers", [&] { profile_->dns_resolvers = {resolver("nxdomain")}; }, 3},
      {"the sweep finds no address",
       [&] {
         net("dns_answers", {{"a", json::array()}});
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Footer footer;
    tui::BestAddress best(context(&footer));
    const size_t before = emu().journalSize();
    const auto started = std::chrono::steady_clock::now();
    auto chosen = run(best.selectBestIP(unixNow() + c.tFromNow));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(chosen);
    EXPECT_TRUE(footer.left.empty());
    EXPECT_TRUE(footer.right.empty());
    EXPECT_TRUE(probes(before).empty());
  }
  // The past t is logged as a negative wait.
  auto waited = records("等待 IP 优选");
  ASSERT_FALSE(waited.empty());
  EXPECT_THAT(waited[0]["sleeping"].get<std::string>(), StartsWith("-"));
  EXPECT_EQ(results_->latest().version, 0u);
}

TEST_F(BestAddressTest, ProbesThatNeverReuseTheirConnectionMeasureNothing) {
  // Every reply closes its connection: each probe pays a new handshake, and handshakes are not
  // what the ranking compares, so no sample comes in at all.
  emu().fault(tui::kProbePath, "goaway", 1000);
  Footer footer;
  tui::BestAddress best(context(&footer));
  auto chosen = run(best.selectBestIP(unixNow() + 2));
  EXPECT_FALSE(chosen);
  EXPECT_TRUE(footer.left.empty());
  auto sent = probes();
  EXPECT_EQ(sent.size(), 3u);
  for (const auto& [addr, list] : sent) EXPECT_GE(list.size(), 2u) << addr;
}

/// How long after `t` the selection may return: a timer's wake-up and a hand-over to the test's
/// thread, nowhere near a probe's spacing.
const milliseconds kReturnSlack = milliseconds(50 * salvo_test::kSanitizerSlowdown);

TEST_F(BestAddressTest, ReturnsAtItsTimeWhateverTheStart) {
  // Production timing: a 180 s lead, probes 5 s apart with 5 s timeouts, lookups of up to 5 s.
  // A run started less than three minutes before its time probes at once, on a grid that
  // starts then and is not aligned with t.
  struct Case {
    const char* name;
    int64_t tFromNow;
    std::function<void()> arrange;
    std::function<void(const std::optional<asio::ip::address>&)> check;
  };
  const std::vector<Case> cases = {
      {"23 s before t, one probe still waiting for its reply at t", 23,
       [&] {
         // Its requests leave 5 s apart and take 4 s each: the one sent at 20 s answers at 24 s.
         emu().latency("127.0.0.2", 4000);
       },
       [&](const std::optional<asio::ip::address>& chosen) {
         ASSERT_TRUE(chosen);
         EXPECT_NE(chosen->to_string(), "127.0.0.2");
         const auto latest = results_->latest();
         ASSERT_TRUE(latest.ranking);
         EXPECT_EQ(latest.ranking->size(), 3u);
         EXPECT_EQ(latest.ranking->back().Addr.to_string(), "127.0.0.2");
       }},
      {"3 s before t, a resolver that never answers", 3,
       [&] {
         profile_->dns_resolvers = {resolver("silent"), resolver("full")};
       },
       [&](const std::optional<asio::ip::address>& chosen) {
         // The sweep had until t: nothing was left for probing.
         EXPECT_FALSE(chosen);
         EXPECT_TRUE(probes().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().reset();
    profile_->dns_resolvers = {resolver("full")};
    c.arrange();
    Footer footer;
    auto ctx = context(&footer);
    ctx.options = tui::BestAddressOptions{};
    tui::BestAddress best(ctx);
    const int64_t t = unixNow() + c.tFromNow;
    const auto chosen = run(best.selectBestIP(t));
    const auto returned = std::chrono::system_clock::now();
    const auto late = returned - runtime::TimePoint(std::chrono::seconds(t));
    EXPECT_GE(late, nanoseconds(0));
    EXPECT_LT(late, kReturnSlack);
    c.check(chosen);

    // Every probe left before t, and a reply that came after it changed nothing on screen.
    for (const auto& [addr, list] : probes())
      for (const auto& e : list) EXPECT_LT(e["t_ns"].get<int64_t>(), t * 1'000'000'000) << addr;
    const size_t painted = footer.left.size();
    const uint64_t published = results_->latest().version;
    std::this_thread::sleep_for(1500ms);
    std::lock_guard lock(footer.mutex);
    EXPECT_EQ(footer.left.size(), painted);
    EXPECT_EQ(results_->latest().version, published);
  }
}

TEST_F(BestAddressTest, TheTimeIsReadOnTheServiceClockAndFollowsItsOffset) {
  // The runs' instants and their screens are on the corrected clock. Here it runs 2 s ahead of
  // the local one, and a new offset a second into probing moves it 1.5 s further: the selection
  // must end when the service clock reaches t, 3.5 s before the local clock does.
  runtime::ServiceClock service(runtime::systemClock());
  service.setOffset(2s);
  auto ctx = context();
  ctx.serviceClock = &service;
  ctx.options.lead = 180s;
  ctx.options.spacing = 1s;  // a few samples within the test; the grid is off t all the same
  tui::BestAddress best(ctx);
  const int64_t t = runtime::unixSeconds(service.now()) + 6;
  std::thread shift([&] {
    std::this_thread::sleep_for(1s);
    service.setOffset(3500ms);
  });
  const auto chosen = run(best.selectBestIP(t));
  const auto late = service.now() - runtime::TimePoint(std::chrono::seconds(t));
  shift.join();
  EXPECT_TRUE(chosen);
  EXPECT_GE(late, nanoseconds(0));
  EXPECT_LT(late, kReturnSlack);
}

}  // namespace
