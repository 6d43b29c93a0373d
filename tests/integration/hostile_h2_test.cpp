// The pinned HTTP/2 engine against a hostile server (tests/hostile_h2/server.py, one misbehaviour
// a process). Each case ends as a clear error or a correct reply within the request's deadline:
// none reads as a success it is not, none holds its worker, and what the server saw shows that
// the engine's memory stayed bounded and that no order was processed twice.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../sanitizer_slowdown.hpp"
#include "emulator_fixture.hpp"
#include "gather.hpp"
#include "net/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using net::HttpRequest;
using salvo_test::json;
using salvo_test::Outcome;

// The script lies in a directory beside the emulator's, so SALVO_EMULATOR_DIR is the one path the
// build has to define.
const std::string kServer = std::string(SALVO_EMULATOR_DIR) + "/../hostile_h2/server.py";

// The path also identifies the request in the server's events, so the paths of one case must
// differ: two alike would be counted together.
struct Req {
  const char* method;
  const char* path;
};

enum class Want {
  Reply,       // 200 and the server's answer to this very request, its body echoed
  EarlyReply,  // 200 and the answer, sent before the request's body was in (not echoed)
  Error,       // a transport error whose text holds `text`
};

// `text` is looked for as a substring and only for Want::Error; left empty there, it would match
// any message.
struct Expect {
  Want want;
  const char* text = "";
};

using Events = std::vector<json>;

// The cases fill this with designated initializers, which must keep the order of declaration, so a
// field moved here breaks the table. Without a `check` the events file is not read at all.
struct HostileCase {
  const char* scenario;
  std::vector<Req> requests;
  std::vector<Expect> expect;  // one a request
  bool together = false;       // sent at once rather than one after another
  bool warm = true;            // a /warm request first, answered normally
  std::chrono::milliseconds timeout = 15s;
  std::function<void(const Events&)> check = nullptr;  // on what the server saw
  const char* lastEvent = "";                          // the event to wait for before `check`
};

// Builds the body that is sent and, later, the echo that is expected. POST /order/1 gives
// {"order":"/order/1"}, any other method an empty text. The path goes in unescaped, so it must
// hold no quote or backslash.
std::string bodyOf(const Req& r) {
  return std::string(r.method) == "POST" ? std::string(R"({"order":")") + r.path + "\"}" : "";
}

// The defaults let events without these keys pass uncounted instead of throwing; each event must
// still be a JSON object.
size_t seen(const Events& events, const std::string& path, const std::string& action) {
  size_t n = 0;
  for (const auto& e : events)
    if (e.value("event", "") == "request" && e.value("path", "") == path &&
        e.value("action", "") == action)
      ++n;
  return n;
}

// Counts a request whatever the server then did with it, so a path refused once and answered once
// gives 2 here but 1 for each action in seen().
size_t arrivals(const Events& events, const std::string& path) {
  size_t n = 0;
  for (const auto& e : events)
    n += e.value("event", "") == "request" && e.value("path", "") == path ? 1 : 0;
  return n;
}

// Matches an event's kind or its action, first one first. The pointer leads into `events` and
// holds only while that vector is alive and unchanged.
const json* find(const Events& events, const std::string& name) {
  for (const auto& e : events)
    if (e.value("event", "") == name || e.value("action", "") == name) return &e;
  return nullptr;
}

// Every request of the case reached the server once and was answered there once.
void eachAnsweredOnce(const Events& events, const std::vector<Req>& requests) {
  for (const auto& r : requests) EXPECT_EQ(seen(events, r.path, "answered"), 1u) << r.path;
}

// Must stay above kCases, which copies it while the file's constants are initialized in order of
// definition; the same goes for kReply and kOurGoaway.
const std::vector<Req> kBurst = {{"POST", "/order/1"}, {"GET", "/list/2"},   {"POST", "/order/3"},
                                 {"GET", "/list/4"},   {"POST", "/order/5"}, {"POST", "/order/6"}};

// One expectation for each request, by default as many as kBurst has (6). Cases with other
// requests must pass their own count, or the size check at the start of the test fails.
std::vector<Expect> all(Expect e, size_t n = kBurst.size()) {
  return std::vector<Expect>(n, e);
}

const Expect kReply{Want::Reply};
const Expect kOurGoaway{Want::Error, "salvo ended the connection"};

const std::vector<HostileCase> kCases = {
    {.scenario = "reset_partial",
     .requests = {{"GET", "/cut/1"}, {"POST", "/cut/2"}},
     .expect = all({Want::Error, "before the reply was complete"}, 2),
     .check =
         [](const Events& ev) {
           EXPECT_EQ(arrivals(ev, "/cut/1"), 1u);  // a reply had begun: not sent again
           EXPECT_EQ(arrivals(ev, "/cut/2"), 1u);
         }},
    {.scenario = "complete_then_reset",
     .requests = {{"POST", "/early"}},
     .expect = {{Want::EarlyReply}}},
    {.scenario = "stream_limit_zero",
     .requests = kBurst,
     .expect = all(kReply),
     .together = true,
     .check =
         [](const Events& ev) {
           eachAnsweredOnce(ev, kBurst);
           // None went while the limit was 0: every one arrived after the raise.
           bool raised = false;
           // Relies on the events standing in the order the server noted them: `raised` stays set
           // from the limit_raised event on, so a burst request listed before that event fails.
           for (const auto& e : ev) {
             raised = raised || e.value("event", "") == "limit_raised";
             // The warm request goes out ahead of the burst, so it may rightly come before the
             // raise.
             if (e.value("event", "") == "request" && e.value("path", "") != "/warm") {
               EXPECT_TRUE(raised) << e.dump();
             }
           }
         }},
    {.scenario = "tiny_window",
     .requests = {{"POST", "/slow/1"}, {"GET", "/slow/2"}},
     .expect = all(kReply, 2),
     .together = true},
    {.scenario = "ping_flood",
     .requests = {{"GET", "/pinged"}, {"POST", "/pinged/order"}},
     .expect = all(kReply, 2)},
    {.scenario = "goaway_zero",
     .requests = kBurst,
     .expect = all(kReply),
     .together = true,
     .check =
         [](const Events& ev) {
           eachAnsweredOnce(ev, kBurst);
           // Summed over the burst because which requests get refused depends on timing. With none
           // refused the replies would be correct without any resend, and the case would prove
           // nothing.
           size_t refused = 0;
           for (const auto& r : kBurst) refused += seen(ev, r.path, "refused");
           EXPECT_GE(refused, 1u);  // the GOAWAY did cross requests on the wire
         }},
    {.scenario = "goaway_zero_always",
     .requests = kBurst,
     .expect = all({Want::Error, "refused the request unprocessed"}),
     .together = true,
     .check =
         [](const Events& ev) {
           for (const auto& r : kBurst) {
             EXPECT_EQ(seen(ev, r.path, "answered"), 0u) << r.path;
             // Three arrivals are the first send and two more. Fewer also pass, since a request
             // may fail before the server has noted it that often.
             EXPECT_LE(arrivals(ev, r.path), 3u)
                 << r.path;  // sent again, a bounded number of times
           }
         }},
    {.scenario = "refused_once",
     .requests = {{"POST", "/refused/1"}, {"GET", "/refused/2"}},
     .expect = all(kReply, 2),
     .together = true,
     .check =
         [](const Events& ev) {
           // Both counts together show the resend: the server turned the request away once, then
           // processed it exactly once.
           for (const char* p : {"/refused/1", "/refused/2"}) {
             EXPECT_EQ(seen(ev, p, "refused"), 1u) << p;
             EXPECT_EQ(seen(ev, p, "answered"), 1u) << p;
           }
         }},
    // The server goes silent after the frame that makes salvo end the connection.
    {.scenario = "push_promise", .requests = {{"GET", "/pushy"}}, .expect = {kOurGoaway}},
    {.scenario = "interleaved_continuation",
     .requests = {{"POST", "/interleaved"}},
     .expect = {kOurGoaway}},
    {.scenario = "continuation_flood", .requests = {{"GET", "/continued"}}, .expect = {kOurGoaway}},
    {.scenario = "indexed_header_flood",
     .requests = {{"GET", "/headers"}, {"GET", "/warm/after"}},
     .expect = {{Want::Error, "reply's headers exceed"}, kReply}},
    {.scenario = "bad_header_bytes",
     .requests = {{"POST", "/bad-header"}, {"GET", "/warm/after"}},
     .expect = {{Want::Error, "salvo reset the stream"}, kReply}},
    {.scenario = "huge_body",
     .requests = {{"GET", "/huge"}},
     .expect = {{Want::Error, "reply body exceeds"}},
     .check =
         [](const Events& ev) {
           // The name must equal `lastEvent` below, which makes readEvents wait for this event.
           // The assertion after it leaves only this lambda, before the null pointer would be
           // used.
           const json* e = find(ev, "huge body");
           ASSERT_NE(e, nullptr);
           EXPECT_TRUE((*e)["reset"].get<bool>());
           // The client stopped it near its cap; the server never got to send the rest.
           EXPECT_LT((*e)["sent"].get<int64_t>(), int64_t{100} << 20);
         },
     .lastEvent = "huge body"},
    {.scenario = "no_settings",
     .requests = {{"GET", "/silent"}},
     .expect = {{Want::Error, "no reply within"}},
     .warm = false,
     .timeout = 2s},
};

// The server's events, once `last` is among them (or after 5 s): some are noted only after the
// client has its outcome.
Events readEvents(const std::string& path, const std::string& last) {
  // Polls up to 100 times, 50 ms apart. When the event never comes, what was read so far is
  // returned, and it is left to the check to fail on it.
  Events events;
  for (int i = 0; i < 100; ++i) {
    // Each pass reads the whole file again, so the events of the pass before must go or they would
    // count twice.
    events.clear();
    std::ifstream in(path);
    // A line the server is still writing does not parse and is dropped; the next pass picks it up
    // whole.
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) events.push_back(j);
    if (last.empty() || find(events, last)) break;
    std::this_thread::sleep_for(50ms);
  }
  return events;
}

// Each case gets its own server process and its own loop thread, while the certificate directory
// is shared by the suite. The test body waits on a future in the main thread as the client runs on
// the loop's.
class HostileH2Test : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so the text must be writable. On failure certs_ stays
    // empty and each SetUp stops at its first assertion.
    std::string tmpl = (std::filesystem::temp_directory_path() / "salvo-hostile-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) certs_ = tmpl;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!certs_.empty()) std::filesystem::remove_all(certs_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(certs_.empty());
    dir_ = certs_ + "/" + GetParam().scenario;
    std::filesystem::create_directories(dir_);
    const std::string ready = dir_ + "/ready.json";
    events_ = dir_ + "/events.jsonl";
    ASSERT_EQ(
        salvo_test::spawnProcess({"/usr/bin/python3", kServer, "--scenario", GetParam().scenario,
                                  "--certs", certs_, "--ready-file", ready, "--events", events_},
                                 dir_ + "/server.log", dir_ + "/server.log", pid_),
        0);
    // Waits up to 400 × 50 ms = 20 s. waitpid with WNOHANG returns 0 while the server runs and its
    // pid once it has ended, so a server that dies early fails the test at once with its log.
    for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i) {
      int status = 0;
      ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "the server ended: " << log();
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream in(ready);
    // Parsing without exceptions turns an absent or broken ready file into a discarded value,
    // which the next assertion reports.
    const json info = json::parse(in, nullptr, false);
    ASSERT_FALSE(info.is_discarded()) << "the server is not ready: " << log();
    port_ = info["port"].get<int>();
    caFile_ = info["ca_file"].get<std::string>();
    // Started last, after the assertions that can leave SetUp, so a failed start has no thread to
    // join. The work guard keeps run() from returning before the test has spawned anything.
    thread_ = std::thread([this] { loop_.run(); });
  }

  // Without the guard run() returns once its work is done, but a hung request would keep it busy
  // for good, hence the stop. The join must come before the members go: destroying a joinable
  // thread terminates the program.
  void TearDown() override {
    work_.reset();
    if (hung_) loop_.stop();
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) salvo_test::stopProcess(pid_);
  }

  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The port is the one the server reported in its ready file; the requests' URLs name a host
  // without it.
  net::ClientOptions options(std::chrono::milliseconds timeout) const {
    net::ClientOptions o;
    o.transport = net::Transport::PinnedHttp2;
    o.pinnedAddress = "127.0.0.1:" + std::to_string(port_);
    o.tlsServerName = "*.salvo.test";
    o.caFile = caFile_;
    o.timeout = timeout;
    return o;
  }

  static HttpRequest request(const Req& r) {
    HttpRequest q;
    q.method = r.method;
    q.url = std::string("https://api.salvo.test") + r.path;
    if (std::string(r.method) == "POST") {
      q.body = bodyOf(r);
      q.headers = {{"content-type", "application/json"}};
    }
    return q;
  }

  // Shows at most 120 bytes of the body along with its full size, so that a huge reply does not
  // flood the test's output.
  static std::string describe(const Outcome& o) {
    if (!o) return "error: " + o.error().text();
    return "status " + std::to_string(o->status) + ", " + std::to_string(o->headers.size()) +
           " headers, body " + o->body.substr(0, 120) + " (" + std::to_string(o->body.size()) +
           " bytes)";
  }

  // Static because SetUpTestSuite fills certs_ before any test object exists and the later tests
  // still need it; dir_ is set anew by each SetUp.
  static std::string dir_, certs_;
  std::string events_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string caFile_;
  bool hung_ = false;
  // Declared before the guard and the thread: the guard's initializer uses the loop, and members
  // are destroyed in reverse order, so the loop outlives both.
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
};

std::string HostileH2Test::dir_;
std::string HostileH2Test::certs_;

TEST_P(HostileH2Test, EndsAsAClearErrorOrACorrectReply) {
  const HostileCase& c = GetParam();
  // The outcomes are matched to requests and expectations by index, so unequal lists would read
  // past the end.
  ASSERT_EQ(c.expect.size(), c.requests.size());
  const auto o = options(c.timeout);
  auto done = asio::co_spawn(
      loop_,
      [&]() -> asio::awaitable<std::vector<Outcome>> {
        // The client lives in the coroutine's frame, so it is built and used on the loop's thread
        // and outlives the burst that borrows it by reference.
        net::HttpClient client(loop_, o);
        if (c.warm) {
          // Gets an ordinary exchange done before the misbehaviour is asked for. If even this
          // fails, its outcome is returned and none of the case's requests is sent.
          auto warm = co_await client.send(request({"GET", "/warm"}));
          if (!warm) co_return std::vector<Outcome>{std::move(warm)};
        }
        std::vector<HttpRequest> requests;
        for (const auto& r : c.requests) requests.push_back(request(r));
        if (c.together) co_return co_await salvo_test::burst(client, std::move(requests));
        std::vector<Outcome> out;
        // Each request waits for the outcome before it. That is what lets /warm/after show that
        // the same client still works once the request ahead of it has failed.
        for (auto& r : requests) out.push_back(co_await client.send(std::move(r)));
        co_return out;
      },
      asio::use_future);
  // Every request ends by its deadline, sent again or not; far beyond it a worker would hang.
  const auto bound = (c.timeout * 3 + 10s) * salvo_test::kSanitizerSlowdown;
  // With the default 15 s the bound is 3 × 15 + 10 = 55 s, with the 2 s of no_settings 16 s, each
  // before the sanitizer factor. `hung_` must be set before FAIL returns, or TearDown would wait
  // for the loop forever.
  if (done.wait_for(bound) != std::future_status::ready) {
    hung_ = true;
    FAIL() << "no outcome within " << bound.count() << " ms";
  }
  // An exception that escaped the coroutine is thrown again here and fails the test.
  const auto out = done.get();
  ASSERT_EQ(out.size(), c.requests.size()) << "the warm request: " << describe(out.at(0));
  for (size_t i = 0; i < out.size(); ++i) {
    const Req& r = c.requests[i];
    const Expect& e = c.expect[i];
    SCOPED_TRACE(std::string(r.method) + " " + r.path + ": " + describe(out[i]));
    if (e.want == Want::Error) {
      ASSERT_FALSE(out[i].ok());
      EXPECT_NE(out[i].error().message.find(e.text), std::string::npos);
      continue;
    }
    ASSERT_TRUE(out[i].ok());
    EXPECT_EQ(out[i]->status, 200);
    // A body that is not JSON becomes a discarded value instead of an exception, and fails as not
    // being an object.
    const json body = json::parse(out[i]->body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    // The default of -1 makes a reply without a code fail rather than pass as 0.
    EXPECT_EQ(body.value("code", -1), 0);
    // Path and method are echoed by the server, so replies swapped between streams of one
    // connection are caught here.
    EXPECT_EQ(body["data"].value("path", ""), r.path);
    EXPECT_EQ(body["data"].value("method", ""), r.method);
    if (e.want == Want::Reply) {
      EXPECT_EQ(body["data"].value("body", ""), bodyOf(r));
    }
  }
  // Reached only when no assertion above has ended the test, so a check can take the outcomes as
  // given.
  if (c.check) {
    c.check(readEvents(events_, c.lastEvent));
  }
}

// The scenario becomes part of the test's name and of its directory, so it must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, HostileH2Test, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.scenario); });

}  // namespace
