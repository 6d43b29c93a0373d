// The resolver sweep and the SNTP client against the emulator's DNS resolvers and SNTP server
// (tests/emulator/netsvc.py, run standalone), plus a scripted SNTP server for forged replies.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dns_client.hpp"
#include "net/sntp_client.hpp"
#include "netsvc_process.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace std::chrono_literals;
using salvo_test::NetSvc;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

template <class T>
T runOn(asio::io_context& loop, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
      });
  loop.restart();
  loop.run();
  return std::move(*out);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

// ---- DNS ---------------------------------------------------------------------------------------

class DnsSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The AAAA list holds an IPv4-mapped form of an A address: the same endpoint, listed once.
    svc_ = new NetSvc({"--a", "127.0.0.2,127.0.0.3,127.0.0.4", "--aaaa", "::1,::ffff:127.0.0.3",
                       "--large-count", "40"});
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static NetSvc* svc_;
  asio::io_context loop_;
};
NetSvc* DnsSweep::svc_ = nullptr;

TEST_F(DnsSweep, ReturnsTheDistinctUnionAndSurvivesFailingResolvers) {
  const std::vector<std::string> resolvers = {svc_->resolver("silent"), svc_->resolver("full"),
                                              svc_->resolver("nxdomain"),
                                              svc_->resolver("rotating")};
  const auto started = std::chrono::steady_clock::now();
  auto sweep = runOn(loop_, net::sweepResolvers(loop_, "api.salvo.test", resolvers,
                                                {.queriesPerResolver = 10, .timeout = 300ms}));
  const auto took = std::chrono::steady_clock::now() - started;

  // A and AAAA both count; every address once, whatever number of answers carried it.
  EXPECT_THAT(sorted(sweep.addresses), ElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"));
  std::vector<std::string> v4;
  std::copy_if(sweep.addresses.begin(), sweep.addresses.end(), std::back_inserter(v4),
               [](const std::string& a) { return a.find(':') == std::string::npos; });
  EXPECT_THAT(v4, ElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4"));  // the resolver's order

  // One error per failed query, naming the resolver and the query; the answering ones have none.
  std::map<std::string, std::set<int>> failed;
  for (const auto& e : sweep.errors) {
    failed[e.resolver].insert(e.query);
    EXPECT_EQ(e.error.origin, "dns");
    if (e.resolver == svc_->resolver("silent")) {
      EXPECT_THAT(e.error.message, HasSubstr("no answer within 300ms"));
    } else {
      EXPECT_EQ(e.resolver, svc_->resolver("nxdomain"));
      EXPECT_THAT(e.error.message, HasSubstr("no such host"));
    }
  }
  const std::set<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(failed[svc_->resolver("silent")], all);
  EXPECT_EQ(failed[svc_->resolver("nxdomain")], all);
  EXPECT_EQ(sweep.errors.size(), 20u);
  // The shortened limit is the one applied, to the ten silent queries together: with the default
  // limit, or one query after another, this would take 5 s or 3 s at the least.
  EXPECT_LT(took, 2500ms);
}

TEST_F(DnsSweep, CollectsEveryAddressOfARotatingResolver) {
  auto sweep = runOn(loop_, net::sweepResolvers(loop_, "api.salvo.test",
                                                {svc_->resolver("rotating")}, {.timeout = 2s}));
  EXPECT_THAT(sweep.addresses, UnorderedElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4"));
  EXPECT_TRUE(sweep.errors.empty());
}

TEST_F(DnsSweep, NoResolversOrNoQueriesFindNothing) {
  auto none = runOn(loop_, net::sweepResolvers(loop_, "api.salvo.test", {}));
  EXPECT_TRUE(none.addresses.empty());
  EXPECT_TRUE(none.errors.empty());
  auto zero = runOn(loop_, net::sweepResolvers(loop_, "api.salvo.test", {svc_->resolver("full")},
                                               {.queriesPerResolver = 0}));
  EXPECT_TRUE(zero.addresses.empty());
}

TEST_F(DnsSweep, LongAnswerIsFetchedOverTcpInTheResolversOrder) {
  // 40 A records do not fit the 512-byte UDP answer: the resolver truncates and c-ares asks
  // again over TCP, which our loop must drive as well (connect, write, read).
  auto found = runOn(loop_, net::lookupHost(loop_, "api.salvo.test", svc_->resolver("large"), 2s));
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back("127.0.1." + std::to_string(i));
  EXPECT_EQ(found.value(), expected);
}

/// "127.0.0.1:port" of a UDP port that nobody listens on: the host refuses every datagram.
std::string refusingResolver(asio::io_context& loop) {
  asio::ip::udp::socket probe(loop, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
}

TEST_F(DnsSweep, FailedLookupsAreErrorValues) {
  // The refusal ends the lookup before its limit.
  const std::string closed = refusingResolver(loop_);

  struct Case {
    std::string host;
    std::string resolver;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"api.salvo.test", svc_->resolver("silent"), "no answer within 200ms"},
      {"api.salvo.test", svc_->resolver("nxdomain"), "no such host"},
      {"other.salvo.test", svc_->resolver("full"), "no such host"},
      {"api.salvo.test", "dns.example:53", "is not ip:port"},
      {"api.salvo.test", "127.0.0.1:99999", "is not ip:port"},
      {"api.salvo.test", "127.0.0.1:", "is not ip:port"},
      {"api.salvo.test", closed, "lookup api.salvo.test on " + closed + ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " via " + c.resolver);
    auto found = runOn(loop_, net::lookupHost(loop_, c.host, c.resolver, 200ms));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().origin, "dns");
    EXPECT_THAT(found.error().message, HasSubstr(c.error));
  }
}

TEST_F(DnsSweep, RefusedQueriesEndAtOnceAndResolversAreAskedTogether) {
  // Five resolvers whose host refuses at once, and a silent one: with the production limit of
  // 5 s the refusals must not wait for it, and the silent resolver's 5 s are spent beside the
  // others, not after them.
  struct Case {
    const char* name;
    bool withSilent;
    milliseconds atMost;
  };
  const std::vector<Case> cases = {
      {"every host refuses", false, 1000ms},
      {"refusals and one silent resolver", true, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> resolvers;
    for (int i = 0; i < 5; ++i) resolvers.push_back(refusingResolver(loop_));
    if (c.withSilent) resolvers.push_back(svc_->resolver("silent"));
    resolvers.push_back(svc_->resolver("full"));
    const auto started = std::chrono::steady_clock::now();
    auto sweep = runOn(loop_, net::sweepResolvers(loop_, "api.salvo.test", resolvers,
                                                  {.queriesPerResolver = 10, .timeout = 5000ms}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(sorted(sweep.addresses), ElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"));
    EXPECT_EQ(sweep.errors.size(), c.withSilent ? 60u : 50u);
    for (const auto& e : sweep.errors) {
      if (e.resolver == svc_->resolver("silent")) continue;
      EXPECT_THAT(e.error.message, HasSubstr("connection refused")) << e.resolver;
    }
    EXPECT_LT(took, c.atMost);
  }
}

TEST_F(DnsSweep, ResolverTextForms) {
  // With and without the port, and the IPv6 bracket form (no IPv6 resolver listens here, so
  // that one must fail by the limit, not by a parse error).
  const std::string port = svc_->resolver("full").substr(std::string("127.0.0.1:").size());
  auto withPort = runOn(loop_, net::lookupHost(loop_, "api.salvo.test", "127.0.0.1:" + port, 2s));
  ASSERT_TRUE(withPort) << withPort.error().text();
  EXPECT_THAT(withPort.value(), ::testing::Contains("127.0.0.2"));
  auto v6 = runOn(loop_, net::lookupHost(loop_, "api.salvo.test", "[::1]:" + port, 200ms));
  ASSERT_FALSE(v6);
  EXPECT_THAT(v6.error().message, ::testing::Not(HasSubstr("is not ip:port")));
}

TEST_F(DnsSweep, ALoopThatStopsWithLookupsInFlightReleasesThem) {
  // The program exits with background tasks pending: channels, sockets and timers must go
  // with the loop, without c-ares calling back into freed state.
  const auto before = openDescriptors();
  auto loop = std::make_unique<asio::io_context>();
  asio::co_spawn(*loop,
                 net::sweepResolvers(*loop, "api.salvo.test",
                                     {svc_->resolver("silent"), svc_->resolver("full")}),
                 asio::detached);
  loop->run_for(50ms);
  EXPECT_GT(openDescriptors(), before + 10);  // the silent resolver's ten sockets, at least
  loop.reset();
  EXPECT_EQ(openDescriptors(), before);
}

// ---- SNTP: the offset formula and the timestamp format ------------------------------------------

constexpr int64_t kSecond = 1'000'000'000;

TEST(SntpTimestamps, RoundTripAcrossTheEras) {
  // 2036-02-07 06:28:16 UTC is where the 32-bit NTP seconds wrap.
  const int64_t wrap = 2'085'978'496 * kSecond;
  const std::vector<int64_t> instants = {0,
                                         1'700'000'000 * kSecond + 123'456'789,
                                         wrap - 1,
                                         wrap,
                                         wrap + 500'000'000,
                                         4'000'000'000 * kSecond + 999'999'999};
  for (int64_t t : instants) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(static_cast<double>(net::sntp::fromNtp(net::sntp::toNtp(t))),
                static_cast<double>(t), 1.0);
  }
  EXPECT_EQ(net::sntp::toNtp(0), 2208988800ULL << 32);
  EXPECT_EQ(net::sntp::toNtp(wrap) >> 32, 0u);
}

net::sntp::Packet serverReply(uint64_t originate, int64_t t2, int64_t t3) {
  net::sntp::Packet p{};
  p[0] = (4 << 3) | 4;
  p[1] = 1;
  auto put = [&](size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) p[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(24, originate);
  put(32, net::sntp::toNtp(t2));
  put(40, net::sntp::toNtp(t3));
  return p;
}

TEST(SntpReply, OffsetAndDelayFromTheFourTimestamps) {
  const int64_t t1 = 1'700'000'000 * kSecond;
  struct Case {
    int64_t t2, t3, t4;  // relative to t1, in ns
    int64_t offset, delay;
  };
  const std::vector<Case> cases = {
      {50'000'000, 51'000'000, 11'000'000, 45'000'000, 10'000'000},   // we are behind
      {-30'000'000, -30'000'000, 2'000'000, -31'000'000, 2'000'000},  // we are ahead
      {1'000'000, 1'000'000, 2'000'000, 0, 2'000'000},                // in step
  };
  for (const auto& c : cases) {
    auto p = serverReply(0, t1 + c.t2, t1 + c.t3);
    auto s = net::sntp::readReply(p, t1, t1 + c.t4);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_NEAR(static_cast<double>(s->offset.count()), static_cast<double>(c.offset), 2.0);
    EXPECT_NEAR(static_cast<double>(s->delay.count()), static_cast<double>(c.delay), 2.0);
  }
}

// ---- SNTP against servers ----------------------------------------------------------------------

TEST(SntpClient, MeasuresTheEmulatorsShift) {
  for (double shiftMs : {40.0, -25.0}) {
    SCOPED_TRACE(shiftMs);
    NetSvc svc({"--sntp-shift-ms", std::to_string(shiftMs)});
    asio::io_context loop;
    // By name: "localhost" comes from the hosts file, so the lookup stays on this machine.
    const std::string server = "localhost" + svc.sntp().substr(std::string("127.0.0.1").size());
    net::SntpClient client(loop, server, 1s);
    std::vector<int64_t> offsets;
    for (int i = 0; i < 5; ++i) {
      auto s = runOn(loop, client.query());
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_GE(s->delay.count(), 0);
      offsets.push_back(s->offset.count());
    }
    std::sort(offsets.begin(), offsets.end());
    // Loopback and a Python server: a few milliseconds of noise at most.
    EXPECT_NEAR(static_cast<double>(offsets[2]) / 1e6, shiftMs, 3.0);
  }
}

TEST(SntpClient, NoServerIsAnErrorWithinTheLimit) {
  asio::io_context loop;
  // Bound but never answering: the limit ends it.
  asio::ip::udp::socket blackHole(loop, {asio::ip::make_address("127.0.0.1"), 0});
  // Closed: the kernel's refusal ends it at once.
  asio::ip::udp::socket probe(loop, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = probe.local_endpoint().port();
  probe.close();

  struct Case {
    std::string server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(blackHole.local_endpoint().port()), "within 200ms"},
      {"127.0.0.1:" + std::to_string(closedPort), "refused"},
      {"127.0.0.1:notaport", "is not host:port"},
      {"", "is not host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    net::SntpClient client(loop, c.server, 200ms);
    const auto started = std::chrono::steady_clock::now();
    auto s = runOn(loop, client.query());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().origin, "sntp");
    EXPECT_THAT(s.error().message, HasSubstr(c.error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

/// A one-shot SNTP server on the test's loop that answers each request with the datagrams
/// `forge` makes from it (a genuine reply is `serverReply(request's transmit, now, now)`).
class ScriptedServer {
 public:
  using Forge = std::function<std::vector<std::vector<uint8_t>>(uint64_t transmit)>;

  ScriptedServer(asio::io_context& loop, Forge forge)
      : socket_(loop, {asio::ip::make_address("127.0.0.1"), 0}), forge_(std::move(forge)) {
    asio::co_spawn(loop, serve(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> serve() {
    std::array<uint8_t, 128> buf{};
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    auto n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n < 48) co_return;
    uint64_t transmit = 0;
    for (size_t i = 40; i < 48; ++i) transmit = (transmit << 8) | buf[i];
    for (const auto& datagram : forge_(transmit)) {
      socket_.send_to(asio::buffer(datagram), from, 0, ec);
    }
  }
  asio::ip::udp::socket socket_;
  Forge forge_;
};

int64_t nowNs() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> genuine(uint64_t transmit, int64_t shiftNs = 0) {
  auto p = serverReply(transmit, nowNs() + shiftNs, nowNs() + shiftNs);
  return {p.begin(), p.end()};
}

TEST(SntpClient, RejectsRepliesThatAreNotAValidAnswer) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::string name;
    std::function<void(Bytes&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"originate not echoed", [](Bytes& b) { b[31] ^= 1; }, "does not echo"},
      {"client mode", [](Bytes& b) { b[0] = (4 << 3) | 3; }, "not server mode"},
      {"short", [](Bytes& b) { b.resize(47); }, "short reply"},
      {"version 3", [](Bytes& b) { b[0] = (3 << 3) | 4; }, "version 3"},
      {"no transmit time", [](Bytes& b) { std::fill(b.begin() + 40, b.end(), 0); },
       "without a transmit time"},
      {"kiss-o'-death", [](Bytes& b) { b[1] = 0; }, "kiss-o'-death"},
      {"unsynchronised", [](Bytes& b) { b[0] |= 0xc0; }, "not synchronised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    ScriptedServer server(loop, [&](uint64_t transmit) {
      auto b = genuine(transmit);
      c.spoil(b);
      return std::vector<Bytes>{b};
    });
    net::SntpClient client(loop, server.address(), 300ms);
    auto s = runOn(loop, client.query());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, HasSubstr(c.error));
  }
}

TEST(SntpClient, AForgedDatagramDoesNotDisplaceTheRealReply) {
  asio::io_context loop;
  ScriptedServer server(loop, [](uint64_t transmit) {
    auto forged = genuine(transmit ^ 0xffff, -3600 * kSecond);  // an hour off, wrong echo
    return std::vector<std::vector<uint8_t>>{forged, genuine(transmit, 40'000'000)};
  });
  net::SntpClient client(loop, server.address(), 1s);
  auto s = runOn(loop, client.query());
  ASSERT_TRUE(s) << s.error().text();
  // This server stamps between our send and our receive, so the error is at most half the delay.
  EXPECT_NEAR(static_cast<double>(s->offset.count()), 40e6,
              static_cast<double>(s->delay.count()) / 2 + 1000);
}

// The local send and receive times and the timeout come from the clock the client is given, so a
// fake clock far from the machine's still gives the server's true shift.
TEST(SntpClient, ReadsTimeAndTimeoutFromItsClock) {
  auto clock = std::make_shared<runtime::FakeClock>(runtime::TimePoint(1'600'000'000s));
  const auto fakeNs = [&] { return clock->now().time_since_epoch() / 1ns; };
  {
    asio::io_context loop;
    ScriptedServer server(loop, [&](uint64_t transmit) {
      auto p = serverReply(transmit, fakeNs() + 40'000'000, fakeNs() + 40'000'000);
      return std::vector<std::vector<uint8_t>>{{p.begin(), p.end()}};
    });
    net::SntpClient client(loop, server.address(), 1s, clock);
    auto s = runOn(loop, client.query());
    ASSERT_TRUE(s) << s.error().text();
    // The fake clock stands still: send and receive share one instant, exact to the NTP format.
    EXPECT_NEAR(static_cast<double>(s->offset.count()), 40e6, 2.0);
    EXPECT_NEAR(static_cast<double>(s->delay.count()), 0.0, 2.0);
  }

  // No answer: an hour's limit on the fake clock ends when the clock is moved, not in an hour.
  asio::io_context loop;
  asio::ip::udp::socket blackHole(loop, {asio::ip::make_address("127.0.0.1"), 0});
  net::SntpClient client(loop, "127.0.0.1:" + std::to_string(blackHole.local_endpoint().port()),
                         std::chrono::hours(1), clock);
  std::optional<runtime::Result<net::SntpSample>> got;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { got.emplace(co_await client.query()); },
      asio::detached);
  loop.run_for(50ms);
  EXPECT_FALSE(got);
  clock->advance(std::chrono::hours(1));
  for (int i = 0; i < 100 && !got; ++i) loop.run_for(10ms);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_THAT(got->error().message, HasSubstr("within 3600000ms"));
}

}  // namespace
