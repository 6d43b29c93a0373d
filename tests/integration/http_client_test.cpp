// The HTTP engine against the emulator: every check reads the request as the server received it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "emulator_fixture.hpp"
#include "gather.hpp"
#include "net/http_client.hpp"
#include "net/http_common.hpp"

namespace {

using net::ClientOptions;
using net::HttpClient;
using net::HttpReply;
using net::HttpRequest;
using net::Transport;
using runtime::Result;
using salvo_test::json;

using Outcome = Result<HttpReply>;
using salvo_test::gather;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The names of the headers as the server saw them, lower-cased, in arrival order.
std::vector<std::string> headerNames(const json& entry) {
  std::vector<std::string> names;
  // Each journal header is read as a pair, name at 0 and value at 1. A name that arrived twice
  // stays in the result twice, so HeaderTest's multiset comparison notices duplicates.
  for (const auto& h : entry["headers"]) names.push_back(lower(h[0].get<std::string>()));
  return names;
}

// Pass name in lower case: the stored side alone is lowered, so "Host" would match nothing. An
// absent header gives an empty vector, while one sent without a value gives a vector holding one
// empty string, and tests rely on that difference.
std::vector<std::string> headerValues(const json& entry, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& h : entry["headers"])
    if (lower(h[0].get<std::string>()) == name) values.push_back(h[1].get<std::string>());
  return values;
}

// Two threads share this fixture. The test body runs on the thread that called it and blocks in
// run(), while thread_ drives loop_, where the clients and their coroutines execute.
class HttpClientTest : public salvo_test::EmulatorTest {
 protected:
  void SetUp() override {
    salvo_test::EmulatorTest::SetUp();
    // A skipped or failed base set-up leaves thread_ unstarted. GoogleTest still calls TearDown
    // then, which is why that method asks joinable() first.
    if (IsSkipped() || HasFatalFailure()) return;
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    // While the guard exists, loop_.run() does not return even when idle. Dropping it lets the
    // loop finish its remaining work and end; joining without this step would wait forever, and
    // destroying a joinable thread would terminate the process.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  const salvo_test::EmulatorInfo& info() { return emu().info(); }

  // An empty pinned leaves pinnedAddress empty, so the client depends on the resolve map. Tests
  // change the returned copy before they build a client from it.
  ClientOptions options(Transport transport, std::string pinned = "") {
    ClientOptions o;
    o.transport = transport;
    o.pinnedAddress = pinned.empty() ? "" : net::addressText(pinned);
    o.tlsServerName = info().certName;
    o.caFile = info().caFile;
    // The three hosts start out at address 0. A test that pins address 1 or 2 can therefore tell
    // from the journal whether the pin or this map decided where the connection went.
    for (const auto& host : {info().apiHost, info().passportHost, info().payHost})
      o.resolve[host] = info().addresses.at(0);
    o.defaultHeaders = {{"user-agent", "salvo-test/1.0"}, {"referer", info().webOrigin}};
    return o;
  }

  // An empty host means the API host. The method, body and trace flag keep HttpRequest's defaults,
  // and tests overwrite them as needed.
  HttpRequest get(const std::string& path, std::string host = "") {
    HttpRequest r;
    r.url = "https://" + (host.empty() ? info().apiHost : host) + path;
    return r;
  }

  // Runs a coroutine on the loop and waits for its result. Clients are made and dropped inside
  // the coroutine, so they live on the loop's thread as in the program.
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    // The wait blocks the calling thread, so calling this from the loop's own thread would
    // deadlock: the coroutine could never advance. Because the caller stays here until the
    // coroutine ends, bodies may capture its locals by reference. An exception thrown in the
    // coroutine comes out of get().
    return asio::co_spawn(loop_, std::move(body), asio::use_future).get();
  }

  // Sends the requests one after another on one client.
  std::vector<Outcome> sequence(ClientOptions o, std::vector<HttpRequest> requests) {
    // The client is local to the coroutine, so two calls of sequence() never share a connection,
    // whereas requests within one call can.
    return run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
      HttpClient client(loop_, o);
      std::vector<Outcome> out;
      // Each reply is awaited before the next send, so out[i] answers requests[i] and a later
      // request can find the earlier one's connection free. An error outcome is stored like any
      // other and does not stop the loop.
      for (auto& r : requests) out.push_back(co_await client.send(r));
      co_return out;
    });
  }

  // loop_ must stay declared before work_, whose initializer takes its executor; members are also
  // destroyed in reverse order, so the guard goes before the loop.
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
};

// One warm-up request opens the connection, then 200 requests start together. The test passes if
// the 201 journal entries share one conn_id and the client's own traces agree.
TEST_F(HttpClientTest, PinnedHttp2MultiplexesABurstOnOneWarmConnection) {
  const std::string pinned = info().addresses.at(1);  // not the address `resolve` gives
  auto o = options(Transport::PinnedHttp2, pinned);
  constexpr int kBurst = 200;
  auto outcomes = run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
    HttpClient client(loop_, o);
    auto warm = get("/__echo?warm=1");
    warm.trace = true;
    std::vector<Outcome> all;
    all.push_back(co_await client.send(warm));
    std::vector<std::function<asio::awaitable<Outcome>()>> jobs;
    for (int i = 0; i < kBurst; ++i) {
      // i is captured by value because the loop changes it before the job runs; by reference, the
      // jobs would read a variable that no longer exists.
      jobs.push_back([&, i]() -> asio::awaitable<Outcome> {
        auto r = get("/__echo?i=" + std::to_string(i));
        r.trace = true;
        co_return co_await client.send(r);
      });
    }
    // The warm-up outcome stays at index 0 and the burst fills 1 to 200, which the checks below
    // depend on.
    for (auto& r : co_await gather(std::move(jobs))) all.push_back(std::move(r));
    co_return all;
  });

  ASSERT_EQ(outcomes.size(), kBurst + 1u);
  for (const auto& r : outcomes) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->trace.has_value());
    EXPECT_EQ(r->trace->remoteAddr, pinned + ":443");
  }
  // The warm-up request had to dial, so its trace must show a new connection and a connect time
  // above zero.
  EXPECT_FALSE(outcomes[0]->trace->reused);
  EXPECT_GT(outcomes[0]->trace->connect.count(), 0);
  int idle = 0;
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i]->trace->reused) << "request " << i;
    idle += outcomes[i]->trace->wasIdle ? 1 : 0;
  }
  // Only a request that found no other stream open can count as idle; in a burst, few do.
  EXPECT_LT(idle, kBurst / 2);

  auto journal = emu().journal();
  ASSERT_EQ(journal.size(), kBurst + 1u);
  std::set<std::string> connections;
  for (const auto& e : journal) {
    // The set collapses equal ids, so its final size is the number of connections the server saw.
    connections.insert(e["conn_id"].get<std::string>());
    EXPECT_EQ(e["http_version"], "2");
    EXPECT_EQ(e["local_addr"], pinned);
    EXPECT_EQ(e["host"], info().apiHost);
  }
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpClientTest, PinnedHttp1GoesToThePinnedAddressWithTheUrlHost) {
  // Address 2 differs from the address 0 that the resolve map gives for this host, so a client
  // that ignored the pin would show up in local_addr.
  const std::string pinned = info().addresses.at(2);
  auto first = get("/__echo", info().passportHost);
  auto second = first;
  second.trace = true;
  auto out = sequence(options(Transport::PinnedHttp1, pinned), {first, second});
  // Stopping here on an error keeps the lines below from reading a trace out of a failed outcome.
  for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(out[1]->trace->reused);
  EXPECT_TRUE(out[1]->trace->wasIdle);  // a reused HTTP/1.1 connection comes from the idle pool
  EXPECT_EQ(out[1]->trace->remoteAddr, pinned + ":443");

  auto journal = emu().journal();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& e : journal) {
    EXPECT_EQ(e["local_addr"], pinned);
    EXPECT_EQ(e["http_version"], "1.1");
    EXPECT_EQ(headerValues(e, "host"), std::vector<std::string>{info().passportHost});
  }
  EXPECT_EQ(journal[0]["conn_id"], journal[1]["conn_id"]);  // kept alive
}

TEST_F(HttpClientTest, DefaultClientResolvesNamesThroughTheResolveMap) {
  auto o = options(Transport::Default);
  // This replaces the entry set by options(), so one unpinned client has to reach two addresses:
  // the API host at address 0 and the pay host at address 2.
  o.resolve[info().payHost] = info().addresses.at(2);
  auto out = sequence(o, {get("/__echo"), get("/__echo", info().payHost)});
  for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().text();
  auto journal = emu().journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["local_addr"], info().addresses.at(0));
  EXPECT_EQ(journal[0]["host"], info().apiHost);
  EXPECT_EQ(journal[1]["local_addr"], info().addresses.at(2));
  EXPECT_EQ(journal[1]["host"], info().payHost);
}

TEST_F(HttpClientTest, CertificatesAreVerifiedAgainstTheGivenCa) {
  auto o = options(Transport::PinnedHttp2, info().addresses.at(0));
  o.caFile.clear();  // the system store does not know the emulator's CA
  auto out = sequence(o, {get("/__echo")});
  ASSERT_FALSE(out[0].ok());
  EXPECT_EQ(out[0].error().origin, "http");
  // The empty journal shows that the failure came before any request reached the server.
  EXPECT_TRUE(emu().journal().empty());
}

// The name becomes the suffix of the generated test name, where GoogleTest accepts letters, digits
// and underscores but no spaces or punctuation.
struct HeaderCase {
  const char* name;
  Transport transport;
};

class HeaderTest : public HttpClientTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, SendsExactlyOurHeadersAndOneCookieHeader) {
  auto r = get("/__echo?q=1");
  // "User-Agent" differs in case from the default "user-agent" yet must replace it, not join it.
  // The header with an empty value must still be sent.
  r.headers = {{"User-Agent", "override/2.0"}, {"x-bili-aurora-zone", ""}, {"buvid", "XY1"}};
  r.cookies = {{"SESSDATA", "s%2Cv"}, {"bili_jct", "abc"}, {"sid", "x"}};
  auto out = sequence(options(GetParam().transport, info().addresses.at(0)), {r});
  ASSERT_TRUE(out[0].ok()) << out[0].error().text();

  auto journal = emu().journal();
  ASSERT_EQ(journal.size(), 1u);
  const auto& e = journal[0];
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["raw_query"], "q=1");
  auto names = headerNames(e);
  // A multiset ignores arrival order but keeps counts, so a second user-agent, or a header nobody
  // asked for such as accept, makes the comparison fail.
  std::multiset<std::string> got(names.begin(), names.end());
  std::multiset<std::string> want = {"host",  "user-agent", "referer", "x-bili-aurora-zone",
                                     "buvid", "cookie"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(headerValues(e, "user-agent"), std::vector<std::string>{"override/2.0"});
  EXPECT_EQ(headerValues(e, "referer"), std::vector<std::string>{info().webOrigin});
  EXPECT_EQ(headerValues(e, "x-bili-aurora-zone"), std::vector<std::string>{""});
  // Cookies are joined with "; " in the order given, and their values pass through unchanged:
  // "s%2Cv" is neither decoded nor escaped again.
  EXPECT_EQ(headerValues(e, "cookie"),
            std::vector<std::string>{"SESSDATA=s%2Cv; bili_jct=abc; sid=x"});
}

INSTANTIATE_TEST_SUITE_P(Transports, HeaderTest,
                         ::testing::Values(HeaderCase{"Default", Transport::Default},
                                           HeaderCase{"Http1", Transport::PinnedHttp1},
                                           HeaderCase{"Http2", Transport::PinnedHttp2}),
                         [](const auto& p) { return std::string(p.param.name); });

// A CR LF inside a value would end its header line and begin another. Both bad requests must fail
// inside the client: the journal holds one entry, the valid third request, which also shows that a
// rejection leaves the client usable.
TEST_F(HttpClientTest, RejectsHeaderValuesThatWouldSplitTheRequest) {
  auto bad = get("/__echo");
  bad.headers = {{"x-a", "1\r\nx-injected: 1"}};
  auto badCookie = get("/__echo");
  badCookie.cookies = {{"a", "1\r\nx: y"}};
  auto out = sequence(options(Transport::PinnedHttp2, info().addresses.at(0)),
                      {bad, badCookie, get("/__echo")});
  EXPECT_FALSE(out[0].ok());
  EXPECT_FALSE(out[1].ok());
  EXPECT_TRUE(out[2].ok());
  EXPECT_EQ(emu().journal().size(), 1u);
}

// body separates absent (nullopt) from present but empty. For POST both must announce a length of
// 0, while a GET without a body must send no length at all.
struct BodyCase {
  const char* name;
  const char* method;
  std::optional<std::string> body;
  const char* contentLength;  // nullptr: no Content-Length expected
};

class BodyTest : public HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, SendsTheBodyWithItsLength) {
  const auto& c = GetParam();
  for (Transport t : {Transport::PinnedHttp1, Transport::PinnedHttp2}) {
    // The journal is cleared for each transport, since the checks below expect exactly one entry
    // and read it at index 0.
    emu().reset();
    auto r = get("/__echo");
    r.method = c.method;
    r.body = c.body;
    if (c.body && !c.body->empty()) r.headers = {{"content-type", "application/json"}};
    auto out = sequence(options(t, info().addresses.at(0)), {r});
    ASSERT_TRUE(out[0].ok()) << out[0].error().text();
    auto journal = emu().journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["method"], c.method);
    EXPECT_EQ(journal[0]["body"], c.body.value_or(""));
    // Comparing the whole vector also rejects a length header that was sent twice.
    auto length = headerValues(journal[0], "content-length");
    if (c.contentLength)
      EXPECT_EQ(length, std::vector<std::string>{c.contentLength});
    else
      EXPECT_TRUE(length.empty());
    // curl would add a form content type to a body that has none; we send only ours.
    auto type = headerValues(journal[0], "content-type");
    EXPECT_EQ(type.size(), (c.body && !c.body->empty()) ? 1u : 0u);
  }
}

// The JSON text {"a":1,"b":"x y"} is 17 bytes long, counting the space inside the string, hence
// the expected "17".
INSTANTIATE_TEST_SUITE_P(Methods, BodyTest,
                         ::testing::Values(BodyCase{"PostJson", "POST",
                                                    std::string(R"({"a":1,"b":"x y"})"), "17"},
                                           BodyCase{"PostAbsentBody", "POST", std::nullopt, "0"},
                                           BodyCase{"PostEmptyBody", "POST", std::string(), "0"},
                                           BodyCase{"Get", "GET", std::nullopt, nullptr}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, ReplyHeadersAreFoundWithoutRegardToCase) {
  auto out = sequence(options(Transport::PinnedHttp1, info().addresses.at(0)), {get("/__echo")});
  ASSERT_TRUE(out[0].ok()) << out[0].error().text();
  EXPECT_EQ(out[0]->header("Cpu_usage"), "7");
  EXPECT_EQ(out[0]->header("CPU_USAGE"), "7");
  // A missing header reads as an empty string, so this lookup cannot tell it from a header whose
  // value is empty.
  EXPECT_EQ(out[0]->header("x-absent"), "");
  EXPECT_EQ(out[0]->header("content-type"), "application/json");
  EXPECT_FALSE(out[0]->trace.has_value());  // not asked for
}

TEST_F(HttpClientTest, Socks5ClientReachesTheServiceThroughTheRelay) {
  ASSERT_GT(info().socksPort, 0);
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(info().socksPort);
  auto pinned = options(Transport::PinnedHttp2, info().addresses.at(1));
  pinned.proxy = proxy;
  auto byName = options(Transport::Default);
  byName.proxy = proxy;
  // Both ways of choosing the destination must go through the proxy: a pinned address and a name
  // looked up in the resolve map.
  for (const auto& o : {pinned, byName}) {
    emu().reset();
    auto out = sequence(o, {get("/__echo"), get("/__echo")});
    for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().text();
    auto journal = emu().journal();
    ASSERT_EQ(journal.size(), 2u);
    for (const auto& e : journal) {
      EXPECT_TRUE(e["via_relay"].get<bool>()) << e.dump();
      // Behind the relay the server sees the relay's own address as its peer, which confirms the
      // route independently of the via_relay flag.
      EXPECT_EQ(e["peer_addr"], info().relayBind);
    }
  }
  auto direct = sequence(options(Transport::PinnedHttp2, info().addresses.at(1)), {get("/__echo")});
  ASSERT_TRUE(direct[0].ok());
  // The journal still holds the two entries of the last proxied round, so back() picks the direct
  // request. A false flag here shows that the checks above can tell the two routes apart.
  EXPECT_FALSE(emu().journal().back()["via_relay"].get<bool>());
}

TEST_F(HttpClientTest, Http2OnlyClientRefusesAServerWithoutHttp2) {
  ASSERT_FALSE(info().http1Addresses.empty());
  auto out = sequence(options(Transport::PinnedHttp2, info().http1Addresses[0]), {get("/__echo")});
  ASSERT_FALSE(out[0].ok());
  // The message has to name HTTP/2, which separates this refusal from an ordinary connect or
  // certificate failure.
  EXPECT_NE(out[0].error().message.find("HTTP/2"), std::string::npos) << out[0].error().text();
  EXPECT_TRUE(emu().journal().empty());  // refused before the request went out
}

struct FailureCase {
  const char* name;
  Transport transport;
  const char* fault;  // emulator fault kind, or "" when the path itself fails
  const char* path;
  const char* method;
};

class FailureTest : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

// A transport failure on a warm connection is a value, and the same client serves the next one.
TEST_P(FailureTest, IsAnErrorValueAndTheClientRecovers) {
  const auto& c = GetParam();
  auto o = options(c.transport, info().addresses.at(0));
  // The /__sleep/3000 cases set no fault, so this 700 ms limit is what makes them fail.
  o.timeout = std::chrono::milliseconds(700);
  // This tests the first character: an empty fault string means that nothing is set up in the
  // emulator.
  if (*c.fault) emu().fault(c.path, c.fault);
  auto failing = get(c.path);
  failing.method = c.method;
  // The first request opens the connection that the failing one then meets, and the last one has
  // to succeed on the same client after the failure.
  auto out = sequence(o, {get("/__echo"), failing, get("/__echo")});
  ASSERT_TRUE(out[0].ok()) << out[0].error().text();
  ASSERT_FALSE(out[1].ok());
  EXPECT_EQ(out[1].error().origin, "http");
  EXPECT_FALSE(out[1].error().message.empty());
  ASSERT_TRUE(out[2].ok()) << out[2].error().text();
  EXPECT_EQ(out[2]->status, 200);
}

// The reset cases use POST because a GET on a reused connection may be sent again and succeed,
// which would hide the error that the test expects.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    ::testing::Values(
        FailureCase{"ResetHttp1", Transport::PinnedHttp1, "reset", "/__echo/f", "POST"},
        FailureCase{"ResetHttp2", Transport::PinnedHttp2, "reset", "/__echo/f", "POST"},
        FailureCase{"TruncatedHttp1", Transport::PinnedHttp1, "truncated", "/__echo/f", "GET"},
        FailureCase{"TruncatedHttp2", Transport::PinnedHttp2, "truncated", "/__echo/f", "GET"},
        FailureCase{"TimeoutHttp1", Transport::PinnedHttp1, "", "/__sleep/3000", "GET"},
        FailureCase{"TimeoutHttp2", Transport::PinnedHttp2, "", "/__sleep/3000", "GET"}),
    [](const auto& p) { return std::string(p.param.name); });

// curl sends a request again when its reused connection dies before any reply byte. Only GET
// and HEAD may go out twice; an order (POST) must not, which the reset cases above check.
TEST_F(HttpClientTest, ResetBeforeTheReplyIsRepeatedOnlyForGet) {
  // The count of 1 spends each fault on the first arrival at its path, so a repeated request would
  // get a normal reply.
  emu().fault("/__echo/f", "reset", 1);
  emu().fault("/__echo/p", "reset", 1);
  auto post = get("/__echo/p");
  post.method = "POST";
  post.body = "{}";
  // A plain request precedes each faulted one, so both faults hit a connection already in use, the
  // situation in which a repeat is possible.
  auto out = sequence(options(Transport::PinnedHttp2, info().addresses.at(0)),
                      {get("/__echo"), get("/__echo/f"), get("/__echo"), post});
  ASSERT_TRUE(out[1].ok()) << out[1].error().text();
  ASSERT_FALSE(out[3].ok());
  size_t gets = 0, posts = 0;
  for (const auto& e : emu().journal()) {
    gets += e["path"] == "/__echo/f" ? 1 : 0;
    posts += e["path"] == "/__echo/p" ? 1 : 0;
  }
  // The journal counts the attempt that was reset as well: two arrivals are the GET and its
  // repeat, while the POST arrives once and ends as an error.
  EXPECT_EQ(gets, 2u);
  EXPECT_EQ(posts, 1u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAnErrorValueAndTheClientGoesOn) {
  auto o = options(Transport::Default);
  // Only the API host is redirected. The passport host keeps its working entry, so the second
  // request shows that one refused address does not spoil the client for others.
  o.resolve[info().apiHost] = "127.0.0.9";  // nothing listens there
  auto out = sequence(o, {get("/__echo"), get("/__echo", info().passportHost)});
  ASSERT_FALSE(out[0].ok());
  EXPECT_EQ(out[0].error().origin, "http");
  EXPECT_FALSE(out[0].error().message.empty());
  ASSERT_TRUE(out[1].ok()) << out[1].error().text();

  auto pinned = sequence(options(Transport::PinnedHttp2, "127.0.0.9"), {get("/__echo")});
  EXPECT_FALSE(pinned[0].ok());
}

TEST_F(HttpClientTest, ServerRepliesThatAreNotTransportFailuresComeBackAsReplies) {
  // The two faults share a path and are used up in the order they were added: the first request
  // gets the 429, the second the non-JSON body.
  emu().fault("/__echo", "status", 1, {{"status", 429}});
  emu().fault("/__echo", "nonjson", 1);
  auto out = sequence(options(Transport::PinnedHttp2, info().addresses.at(0)),
                      {get("/__echo"), get("/__echo"), get("/__status/503")});
  for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(out[0]->status, 429);
  EXPECT_EQ(out[1]->status, 200);
  // rfind with position 0 can match only at the start, so a result of 0 means that the body begins
  // with <html>. The outcome is still ok: the client does not judge whether a body is JSON.
  EXPECT_EQ(out[1]->body.rfind("<html>", 0), 0u);
  EXPECT_EQ(out[2]->status, 503);
}

// A reply body past the cap is a transport error in both engines, and the client goes on.
TEST_F(HttpClientTest, AReplyBodyPastTheCapIsAnError) {
  // The emulator quotes a request's body back in its reply: a body at the cap comes back larger.
  auto big = get("/__echo/big");
  big.method = "POST";
  big.body = std::string(net::detail::kMaxReplyBody, 'a');
  struct Engine {
    const char* name;
    Transport transport;
    bool viaLibcurl;
  };
  // The first two entries have the same transport and differ only in viaLibcurl, so HTTP/2 to a
  // pinned address is tested through both engines.
  for (const Engine& e : {Engine{"nghttp2", Transport::PinnedHttp2, false},
                          Engine{"libcurl, pinned HTTP/2", Transport::PinnedHttp2, true},
                          Engine{"libcurl, pinned HTTP/1.1", Transport::PinnedHttp1, false},
                          Engine{"libcurl, by name", Transport::Default, false}}) {
    SCOPED_TRACE(e.name);
    auto o = options(e.transport, e.transport == Transport::Default ? "" : info().addresses.at(0));
    o.viaLibcurl = e.viaLibcurl;
    auto out = sequence(o, {big, get("/__echo")});
    // An unexpected success is recorded and the loop moves on, so the remaining engines are still
    // checked and error() is not called on a successful outcome. Printing the size keeps the huge
    // body out of the log.
    if (out[0].ok()) {
      ADD_FAILURE() << "a reply of " << out[0]->body.size() << " bytes";
      continue;
    }
    EXPECT_NE(out[0].error().message.find("reply body exceeds"), std::string::npos)
        << out[0].error().text();
    ASSERT_TRUE(out[1].ok()) << out[1].error().text();
    EXPECT_EQ(out[1]->status, 200);
  }
}

TEST_F(HttpClientTest, GoawayMakesThePinnedClientDialAgain) {
  // The fault applies once. The first request is answered but its connection is given up, the
  // second dials a new one and the third reuses that, so the connection ids follow the pattern A,
  // B, B.
  emu().fault("/__echo", "goaway", 1);
  auto a = get("/__echo");
  a.trace = true;
  auto out = sequence(options(Transport::PinnedHttp2, info().addresses.at(0)), {a, a, a});
  for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(out[1]->trace->reused);
  EXPECT_TRUE(out[2]->trace->reused);
  auto journal = emu().journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_NE(journal[0]["conn_id"], journal[1]["conn_id"]);
  EXPECT_EQ(journal[1]["conn_id"], journal[2]["conn_id"]);
}

// The trace splits an exchange at the reply's first byte: a server that thinks for 5 ms shows in
// the server time, a reply whose end comes 5 ms after its start shows in the response time.
TEST_F(HttpClientTest, TraceSplitsTheExchangeAtTheFirstReplyByte) {
  using std::chrono::milliseconds;
  // The emulator holds one phase back by kMs; the split is checked against half of it, so that a
  // loop thread descheduled for a few milliseconds on a busy machine moves no stamp across it.
  constexpr int kMs = 40;
  const milliseconds half(kMs / 2);
  struct Case {
    const char* name;
    Transport transport;
    bool warm;  // a request first, so that the traced ones reuse its connection
    const char* method;
    const char* fault;  // delay: the first byte is late; stall: the end is late
    int burst;          // traced requests sent at once
  };
  const auto h1 = Transport::PinnedHttp1;
  const auto h2 = Transport::PinnedHttp2;
  const std::vector<Case> cases = {
      {"HTTP/1.1 reused, slow server", h1, true, "GET", "delay", 1},
      {"HTTP/1.1 reused, slow reply", h1, true, "GET", "stall", 1},
      {"HTTP/1.1 new connection, slow server", h1, false, "GET", "delay", 1},
      {"HTTP/1.1 order with a body, slow server", h1, true, "POST", "delay", 1},
      {"HTTP/2 reused, slow server", h2, true, "GET", "delay", 1},
      {"HTTP/2 reused, slow reply", h2, true, "GET", "stall", 1},
      {"HTTP/2 new connection, slow server", h2, false, "GET", "delay", 1},
      {"HTTP/2 order with a body, slow server", h2, true, "POST", "delay", 1},
      {"HTTP/2 multiplexed burst, slow server", h2, true, "GET", "delay", 20},
      {"HTTP/2 multiplexed orders, slow server", h2, true, "POST", "delay", 20},
      {"by name, slow server", Transport::Default, true, "GET", "delay", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pinned = c.transport == Transport::Default ? "" : info().addresses.at(1);
    // This marks the journal's length instead of clearing it; journal(before) later returns just
    // the entries this case added.
    const size_t before = emu().journalSize();
    // The fault is armed once per traced request, 20 times for a burst of 20. The warm-up goes to
    // /__echo, a different path, and so does not use one up.
    emu().fault("/__echo/t", c.fault, c.burst, {{"ms", kMs}});
    auto o = options(c.transport, pinned);
    auto out = run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
      HttpClient client(loop_, o);
      if (c.warm) {
        auto warm = co_await client.send(get("/__echo"));
        // A failed warm-up comes back as a single outcome. With a burst of 1 the ok() check
        // reports its error; with 20 the size check stops the test first.
        if (!warm) co_return std::vector<Outcome>{std::move(warm)};
      }
      std::vector<std::function<asio::awaitable<Outcome>()>> jobs;
      for (int i = 0; i < c.burst; ++i) {
        jobs.push_back([&, i]() -> asio::awaitable<Outcome> {
          auto r = get("/__echo/t?i=" + std::to_string(i));
          r.method = c.method;
          if (r.method == "POST") {
            r.headers = {{"content-type", "application/json"}};
            r.body = R"({"order":)" + std::to_string(i) + "}";
          }
          r.trace = true;
          co_return co_await client.send(r);
        });
      }
      co_return co_await gather(std::move(jobs));
    });
    ASSERT_EQ(out.size(), static_cast<size_t>(c.burst));
    for (const auto& r : out) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_TRUE(r->trace);
      const auto& t = *r->trace;
      SCOPED_TRACE("total " + std::to_string(t.total.count()) + " connect " +
                   std::to_string(t.connect.count()) + " server " +
                   std::to_string(t.server.count()) + " response " +
                   std::to_string(t.response.count()) + " ns");
      EXPECT_EQ(t.reused, c.warm);
      if (!c.warm) {
        EXPECT_GT(t.connect, milliseconds(0));
      }
      // With a delay the whole 40 ms falls before the first byte, so server must reach 40 ms and
      // response stay under 20. With a stall it falls after that byte, and response need only
      // reach 20 ms, since a client that notices the first byte late measures a shorter remainder.
      if (std::string(c.fault) == "delay") {
        EXPECT_GE(t.server, milliseconds(kMs));
        // In a burst the emulator's one thread sends the bodies late and in turn: only the lower
        // bound holds there.
        if (c.burst == 1) {
          EXPECT_LT(t.response, half);
        }
      } else {
        EXPECT_LT(t.server, half);
        EXPECT_GE(t.response, half);
      }
      // The three phases must not overlap, though time may pass outside them: connect 3 ms, server
      // 40 ms and response 1 ms require a total of at least 44 ms.
      EXPECT_GE(t.total, t.connect + t.server + t.response);
    }
    size_t traced = 0;
    for (const auto& e : emu().journal(before)) {
      // The client that goes by name is expected to use HTTP/2 as well; "1.1" is right for
      // PinnedHttp1 alone.
      EXPECT_EQ(e["http_version"], c.transport == h1 ? "1.1" : "2");
      traced += e["path"] == "/__echo/t" ? 1 : 0;
    }
    // Warm-up entries have another path and are not counted, so an exact match shows that no
    // traced request was lost or sent twice.
    EXPECT_EQ(traced, static_cast<size_t>(c.burst));
  }
}

}  // namespace
