// The pinned HTTP/2 engine against three independent servers on loopback: the emulator
// (hypercorn), nghttpd (nghttp2) and h2o. The test starts nghttpd and h2o itself, with
// certificates it makes: one good (the wildcard name, signed by its CA), one of another name and
// one of another CA.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "../sanitizer_slowdown.hpp"
#include "emulator_fixture.hpp"
#include "gather.hpp"
#include "net/http_client.hpp"
#include "net/trust_store.hpp"

namespace {

using namespace std::chrono_literals;
using net::ClientOptions;
using net::HttpClient;
using net::HttpRequest;
using salvo_test::burst;
using salvo_test::Outcome;

const char* const kWildcard = "*.salvo.test";
const char* const kHost = "api.salvo.test";

int runWait(std::vector<std::string> args, const std::string& log) {
  pid_t pid = 0;
  if (salvo_test::spawnProcess(std::move(args), log, log, pid) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool accepts(const std::string& address) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address(address), 443}, ec);
  return !ec;
}

/// A server child process, stopped with SIGTERM (then SIGKILL) when dropped.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> args, const std::string& address, const std::string& log)
      : log_(log) {
    std::filesystem::remove(log);
    if (salvo_test::spawnProcess(std::move(args), log, log, pid_) != 0) pid_ = 0;
    for (int i = 0; pid_ > 0 && i < 500 && !accepts(address); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ready_ = pid_ > 0 && accepts(address);
  }
  ~ServerProcess() {
    if (pid_ > 0) salvo_test::stopProcess(pid_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string logText() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
  std::string log_;
};

// Certificates and the two servers, made once for the suite.
struct Servers {
  std::string dir, caFile;
  std::string problem;  // why they could not be started
  std::unique_ptr<ServerProcess> nghttpd, h2o, otherName, otherCa;
  std::unique_ptr<salvo_test::Emulator> limited;  // an emulator with a stream limit of 100
};

Servers* g_servers = nullptr;

// An nghttpd on `address` with the certificate `pem`.
std::unique_ptr<ServerProcess> nghttpd(const std::string& address, const std::string& name) {
  const std::string& d = g_servers->dir;
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"nghttpd", "-a", address, "-m", "100", "--echo-upload", "-d",
                               d + "/htdocs", "443", d + "/" + name + ".key",
                               d + "/" + name + ".pem"},
      address, d + "/nghttpd-" + name + ".log");
}

std::string makeServers(Servers& s) {
  const std::string& d = s.dir;
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto ca = [&](const std::string& name) {
    std::vector<std::string> a = {"openssl", "req", "-x509"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".pem", "-days",
                       "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return runWait(a, d + "/openssl.log") == 0;
  };
  auto leaf = [&](const std::string& name, const std::string& caName, const std::string& dns) {
    std::ofstream(d + "/" + name + ".ext")
        << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\nsubjectAltName="
        << dns << "\n";
    std::vector<std::string> req = {"openssl", "req", "-new"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr",
                           "-subj", "/CN=" + name});
    return runWait(req, d + "/openssl.log") == 0 &&
           runWait(
               {"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA",
                d + "/" + caName + ".pem", "-CAkey", d + "/" + caName + ".key", "-set_serial", "7",
                "-days", "2", "-out", d + "/" + name + ".pem", "-extfile", d + "/" + name + ".ext"},
               d + "/openssl.log") == 0;
  };
  if (!ca("ca") || !ca("foreign-ca") ||
      !leaf("good", "ca", std::string("DNS:") + kWildcard + ",DNS:" + kHost) ||
      !leaf("other-name", "ca", "DNS:other.example") ||
      !leaf("other-ca", "foreign-ca", std::string("DNS:") + kWildcard))
    return "openssl could not make the certificates";
  s.caFile = d + "/ca.pem";
  std::filesystem::create_directories(d + "/htdocs");
  std::ofstream(d + "/htdocs/hello") << "hello";

  s.nghttpd = nghttpd("127.0.0.21", "good");
  if (!s.nghttpd->ready()) return "nghttpd did not start: " + s.nghttpd->logText();
  s.otherName = nghttpd("127.0.0.22", "other-name");
  s.otherCa = nghttpd("127.0.0.23", "other-ca");
  if (!s.otherName->ready() || !s.otherCa->ready()) return "nghttpd did not start";

  // h2o answers GET with "hello" and echoes a POST's body, through its embedded mruby.
  std::ofstream(d + "/h2o.conf")
      << "user: root\n"
         "pid-file: "
      << d << "/h2o.pid\nerror-log: " << d
      << "/h2o-error.log\n"
         "http2-max-concurrent-requests-per-connection: 100\n"
         "listen:\n  host: 127.0.0.31\n  port: 443\n  ssl:\n    certificate-file: "
      << d << "/good.pem\n    key-file: " << d
      << "/good.key\n"
         "hosts:\n  default:\n    paths:\n      /:\n        mruby.handler: |\n"
         "          Proc.new do |env|\n"
         "            body = env[\"REQUEST_METHOD\"] == \"POST\" ? env[\"rack.input\"].read : "
         "\"hello\"\n"
         "            [200, {\"content-type\" => \"text/plain\"}, [body]]\n"
         "          end\n";
  s.h2o = std::make_unique<ServerProcess>(std::vector<std::string>{"h2o", "-c", d + "/h2o.conf"},
                                          "127.0.0.31", d + "/h2o.log");
  if (!s.h2o->ready()) return "h2o did not start: " + s.h2o->logText();

  auto limited = salvo_test::Emulator::start(
      {.socks = false, .addresses = "127.0.0.41", .h2Streams = 100, .http1 = false});
  if (!limited) return limited.error().text();
  s.limited = std::move(limited).value();
  return {};
}

/// One server under test: where it listens and what it answers.
struct Target {
  const char* name;
  std::function<std::string()> address;
  std::function<std::string()> caFile;
  std::function<pid_t()> pid;
  const char* getPath;
  const char* getBody;  // nullptr: any non-empty body
  const char* postPath;
  bool limitedTo100;  // its stream limit is 100 (the shared emulator allows 1000)
};

class Http2InteropTest : public salvo_test::EmulatorTest {
 protected:
  static void SetUpTestSuite() {
    if (g_servers || !salvo_test::emulator()) return;
    g_servers = new Servers;
    std::string tmpl = (std::filesystem::temp_directory_path() / "salvo-h2-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      g_servers->problem = "no temp dir";
      return;
    }
    g_servers->dir = tmpl;
    g_servers->problem = makeServers(*g_servers);
  }
  static void TearDownTestSuite() {
    if (!g_servers) return;
    std::error_code ec;
    const std::string dir = g_servers->dir;
    delete g_servers;
    g_servers = nullptr;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void SetUp() override {
    salvo_test::EmulatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(g_servers && g_servers->problem.empty())
        << (g_servers ? g_servers->problem : "no servers");
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Target> targets() {
    const auto& info = emu().info();
    const std::string emuAddress = info.addresses.at(0), emuCa = info.caFile;
    const pid_t emuPid = emu().pid();
    return {
        {"emulator", [=] { return emuAddress; }, [=] { return emuCa; }, [=] { return emuPid; },
         "/__echo", nullptr, "/__echo", false},
        {"nghttpd", [] { return std::string("127.0.0.21"); }, [] { return g_servers->caFile; },
         [] { return g_servers->nghttpd->pid(); }, "/hello", "hello", "/hello", true},
        {"h2o", [] { return std::string("127.0.0.31"); }, [] { return g_servers->caFile; },
         [] { return g_servers->h2o->pid(); }, "/hello", "hello", "/echo", true},
    };
  }

  ClientOptions options(const std::string& address, const std::string& caFile) {
    ClientOptions o;
    o.transport = net::Transport::PinnedHttp2;
    o.pinnedAddress = net::addressText(address);
    o.tlsServerName = kWildcard;
    o.caFile = caFile;
    o.defaultHeaders = {{"user-agent", "salvo-test/1.0"}};
    return o;
  }

  static HttpRequest request(const std::string& path, const char* method = "GET") {
    HttpRequest r;
    r.method = method;
    r.url = std::string("https://") + kHost + path;
    r.trace = true;
    return r;
  }

  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return asio::co_spawn(loop_, std::move(body), asio::use_future).get();
  }

  // Runs `requests` one after another on one client.
  std::vector<Outcome> sequence(const ClientOptions& o, std::vector<HttpRequest> requests) {
    return run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
      HttpClient client(loop_, o);
      std::vector<Outcome> out;
      for (auto& r : requests) {
        auto op = client.send(r);
        out.push_back(co_await std::move(op));
      }
      co_return out;
    });
  }

  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
};

TEST_F(Http2InteropTest, GetAndPostWithBodies) {
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.name);
    auto post = request(t.postPath, "POST");
    const std::string body = "order=4711&count=2&note=interop";
    post.body = body;
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto out = sequence(options(t.address(), t.caFile()), {request(t.getPath), post});
    ASSERT_TRUE(out[0].ok()) << out[0].error().text();
    ASSERT_TRUE(out[1].ok()) << out[1].error().text();
    EXPECT_EQ(out[0]->status, 200);
    if (t.getBody)
      EXPECT_EQ(out[0]->body, t.getBody);
    else
      EXPECT_FALSE(out[0]->body.empty());
    EXPECT_NE(out[0]->header("Date"), "");  // found whatever case the server used
    EXPECT_EQ(out[0]->header("DATE"), out[0]->header("date"));
    EXPECT_EQ(out[1]->status, 200);
    EXPECT_NE(out[1]->body.find(body), std::string::npos) << out[1]->body;
    EXPECT_FALSE(out[0]->trace->reused);
    EXPECT_TRUE(out[1]->trace->reused);
    EXPECT_EQ(out[1]->trace->remoteAddr, t.address() + ":443");
  }
}

// A body far larger than the socket buffers and the peer's flow-control window: the writes stop
// and resume as the socket drains, and the whole body goes, byte for byte, and comes back.
TEST_F(Http2InteropTest, ABodyLargerThanTheSocketBuffersGoesWhole) {
  std::string body(6 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.name);
    auto post = request(t.postPath, "POST");
    post.body = body;
    post.headers = {{"Content-Type", "application/octet-stream"}};
    auto out = sequence(options(t.address(), t.caFile()), {post});
    ASSERT_TRUE(out[0].ok()) << out[0].error().text();
    EXPECT_EQ(out[0]->status, 200);
    EXPECT_NE(out[0]->body.find(body), std::string::npos)
        << "echoed " << out[0]->body.size() << " bytes of " << body.size();
  }
}

// 1000 requests at once on one connection of a server that allows 100 streams: the rest wait
// for free streams on the same connection, and every one is answered.
TEST_F(Http2InteropTest, ThousandStreamsQueueBehindALimitOf100OnOneConnection) {
  g_servers->limited->reset();  // its journal is read below
  auto limited = targets();
  limited[0].address = [] { return std::string("127.0.0.41"); };
  limited[0].caFile = [] { return g_servers->limited->info().caFile; };
  for (const auto& t : limited) {
    SCOPED_TRACE(t.name);
    auto out = run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
      HttpClient client(loop_, options(t.address(), t.caFile()));
      auto warmOp = client.send(request(t.getPath));
      auto warm = co_await std::move(warmOp);
      if (!warm) co_return std::vector<Outcome>{std::move(warm)};
      std::vector<HttpRequest> requests;
      for (int i = 0; i < 1000; ++i)
        requests.push_back(request(std::string(t.getPath) + "?i=" + std::to_string(i)));
      co_return co_await burst(client, std::move(requests));
    });
    ASSERT_EQ(out.size(), 1000u) << (out.empty() ? "" : out[0].error().text());
    size_t failed = 0, fresh = 0;
    for (const auto& r : out) {
      if (!r.ok()) {
        if (++failed == 1) ADD_FAILURE() << r.error().text();
        continue;
      }
      EXPECT_EQ(r->status, 200);
      fresh += r->trace->reused ? 0 : 1;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(fresh, 0u);  // no second connection
  }
  // The emulator saw all of them on one connection.
  auto journal = g_servers->limited->journal();
  std::set<std::string> connections;
  for (const auto& e : journal) connections.insert(e["conn_id"].get<std::string>());
  EXPECT_EQ(journal.size(), 1001u);
  EXPECT_EQ(connections.size(), 1u);
}

// Requests handed over while the client's writes are held reach no server until the hold ends,
// then all go and are answered; on a warm connection and on one dialled while held (its
// preface waits with them).
TEST_F(Http2InteropTest, HeldRequestsGoOnlyWhenTheHoldEnds) {
  for (const auto& t : targets()) {
    for (const bool warm : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (warm ? ", warm connection" : ", dialled while held"));
      struct Seen {
        std::vector<Outcome> out;
        size_t whileHeld = 0;
      };
      const Seen seen = run<Seen>([&]() -> asio::awaitable<Seen> {
        auto ex = co_await asio::this_coro::executor;
        HttpClient client(loop_, options(t.address(), t.caFile()));
        if (warm) {
          auto warmOp = client.send(request(t.getPath));
          if (auto w = co_await std::move(warmOp); !w) co_return Seen{{std::move(w)}, 0};
        }
        auto hold = client.holdWrites();
        std::vector<HttpRequest> requests;
        for (int i = 0; i < 20; ++i) {
          auto post = request(t.postPath, "POST");
          post.body = "held=" + std::to_string(i);
          requests.push_back(std::move(post));
        }
        Seen s;
        bool done = false;
        size_t answered = 0;  // counted one by one: a single early answer must show
        std::vector<std::function<asio::awaitable<Outcome>()>> jobs;
        for (auto& r : requests)
          jobs.push_back([&client, &answered, r = std::move(r)]() -> asio::awaitable<Outcome> {
            auto op = client.send(r);
            Outcome o = co_await std::move(op);
            ++answered;
            co_return o;
          });
        asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto all = salvo_test::gather(std::move(jobs));
              s.out = co_await std::move(all);
              done = true;
              allDone.cancel();
            },
            asio::detached);
        asio::steady_timer held(ex, 300ms);
        co_await held.async_wait(asio::use_awaitable);
        s.whileHeld = answered;
        hold.reset();
        std::error_code ec;
        if (!done) co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return s;
      });
      EXPECT_EQ(seen.whileHeld, 0u);
      ASSERT_EQ(seen.out.size(), 20u) << seen.out[0].error().text();
      for (size_t i = 0; i < seen.out.size(); ++i) {
        ASSERT_TRUE(seen.out[i].ok()) << seen.out[i].error().text();
        EXPECT_EQ(seen.out[i]->status, 200);
        if (!t.getBody) {  // the emulator echoes the body
          EXPECT_NE(seen.out[i]->body.find("held=" + std::to_string(i)), std::string::npos);
        }
      }
    }
  }
}

// A header value nghttpd's HTTP/2 layer refuses gets its stream reset; the streams beside it and
// the connection go on.
TEST_F(Http2InteropTest, AResetEndsOnlyItsStream) {
  for (const auto& t : targets()) {
    // Only nghttpd resets such a stream: h2o answers it with 400 and hypercorn lets the value
    // through.
    if (std::string(t.name) != "nghttpd") continue;
    SCOPED_TRACE(t.name);
    auto out = run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
      HttpClient client(loop_, options(t.address(), t.caFile()));
      auto warmOp = client.send(request(t.getPath));
      (void)co_await std::move(warmOp);
      std::vector<HttpRequest> requests;
      for (int i = 0; i < 21; ++i) requests.push_back(request(t.getPath));
      requests[10].headers = {{"x-bad", std::string("a\x01z")}};
      auto all = co_await burst(client, std::move(requests));
      auto afterOp = client.send(request(t.getPath));
      all.push_back(co_await std::move(afterOp));
      co_return all;
    });
    ASSERT_EQ(out.size(), 22u);
    for (size_t i = 0; i < out.size(); ++i) {
      if (i == 10) {
        ASSERT_FALSE(out[i].ok()) << "answered with " << out[i]->status;
        EXPECT_NE(out[i].error().message.find("reset"), std::string::npos) << out[i].error().text();
        continue;
      }
      ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().text();
      EXPECT_EQ(out[i]->status, 200);
    }
    EXPECT_TRUE(out.back()->trace->reused);  // the connection survived the reset
  }
}

// A server that stops answering: after `pingAfter` without a frame a PING goes out, and with no
// answer within `pingTimeout` the connection is closed; the next request dials again. While the
// server answers, the same idle spell keeps the connection.
TEST_F(Http2InteropTest, PingClosesAConnectionWhoseServerStoppedAnswering) {
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.name);
    auto o = options(t.address(), t.caFile());
    o.pingAfter = 300ms;
    o.pingTimeout = 300ms;
    // Two requests 1.2 s apart; `pid` (when given) is stopped for that spell. The loop runs on
    // meanwhile: the pause is a timer.
    auto twoApart = [&](pid_t pid) {
      return run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
        HttpClient client(loop_, o);
        std::vector<Outcome> out;
        auto firstOp = client.send(request(t.getPath));
        out.push_back(co_await std::move(firstOp));
        if (pid > 0) ::kill(pid, SIGSTOP);
        asio::steady_timer pause(loop_, 1200ms);
        co_await pause.async_wait(asio::use_awaitable);
        if (pid > 0) ::kill(pid, SIGCONT);
        auto secondOp = client.send(request(t.getPath));
        out.push_back(co_await std::move(secondOp));
        co_return out;
      });
    };
    auto answering = twoApart(0);
    ASSERT_TRUE(answering[1].ok()) << answering[1].error().text();
    EXPECT_TRUE(answering[1]->trace->reused);

    auto silent = twoApart(t.pid());
    ASSERT_TRUE(silent[0].ok()) << silent[0].error().text();
    ASSERT_TRUE(silent[1].ok()) << silent[1].error().text();
    EXPECT_FALSE(silent[1]->trace->reused);
  }
}

TEST_F(Http2InteropTest, CertificatesOfAnotherNameOrCaAreRefused) {
  struct Case {
    const char* name;
    const char* address;
    const char* caFile;  // nullptr: ours
  };
  for (const Case& c :
       {Case{"another name", "127.0.0.22", nullptr}, Case{"another CA", "127.0.0.23", nullptr},
        Case{"our CA not given", "127.0.0.21", "/dev/null"}}) {
    SCOPED_TRACE(c.name);
    auto out =
        sequence(options(c.address, c.caFile ? c.caFile : g_servers->caFile), {request("/hello")});
    ASSERT_FALSE(out[0].ok());
    EXPECT_EQ(out[0].error().origin, "http");
  }
  // The same server with its right certificate is fine: the refusals above are about the name
  // and the CA, not the server.
  auto good = sequence(options("127.0.0.21", g_servers->caFile), {request("/hello")});
  EXPECT_TRUE(good[0].ok()) << good[0].error().text();
}

TEST_F(Http2InteropTest, AServerWithoutH2InAlpnGetsNoRequest) {
  const auto& info = emu().info();
  ASSERT_FALSE(info.http1Addresses.empty());
  auto out = sequence(options(info.http1Addresses[0], info.caFile), {request("/__echo")});
  ASSERT_FALSE(out[0].ok());
  EXPECT_NE(out[0].error().message.find("HTTP/2"), std::string::npos) << out[0].error().text();
  EXPECT_TRUE(emu().journal().empty());
}

// The emulator's GOAWAY lands in the middle of a burst: the streams up to its last id are answered
// on the old connection; a GET refused above it goes once more on a new one; no POST reaches the
// server twice, and none is reported done without a reply.
TEST_F(Http2InteropTest, GoawayInTheMiddleOfABurst) {
  const auto& info = emu().info();
  emu().fault("/__echo/g", "goaway", 1);
  auto out = run<std::vector<Outcome>>([&]() -> asio::awaitable<std::vector<Outcome>> {
    HttpClient client(loop_, options(info.addresses.at(0), info.caFile));
    auto warmOp = client.send(request("/__echo"));
    (void)co_await std::move(warmOp);
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 60; ++i) {
      auto r =
          request(i == 20 ? "/__echo/g" : "/__echo?i=" + std::to_string(i), i % 2 ? "POST" : "GET");
      if (i % 2) r.body = "{\"order\":" + std::to_string(i) + "}";
      requests.push_back(r);
    }
    co_return co_await burst(client, std::move(requests));
  });
  ASSERT_EQ(out.size(), 60u);
  std::map<std::string, int> seen;
  for (const auto& e : emu().journal())
    ++seen[e["path"].get<std::string>() + "?" + e["raw_query"].get<std::string>()];
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const std::string key = i == 20 ? "/__echo/g?" : "/__echo?i=" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(out[i].ok()) << out[i].error().text();  // a GET may go again
      EXPECT_EQ(out[i]->status, 200);
    } else {
      EXPECT_LE(seen[key], 1);  // an order is never sent twice
      if (out[i].ok()) {
        EXPECT_EQ(seen[key], 1);
      }
    }
  }
}

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpRequest tracedRequest(const std::string& path, const char* method = "GET") {
  HttpRequest r;
  r.method = method;
  r.url = std::string("https://") + kHost + path;
  r.trace = true;
  return r;
}

// What BulkRequestsNeverHoldBackAnOrder saw: `bulkCount` Bulk requests handed over at once, then
// `reserve` orders (a function of its own: as a lambda, g++ 12 warns of a mismatched delete).
struct BulkSeen {
  std::vector<Outcome> bulk;
  std::vector<int64_t> bulkDoneNs;  // wall clock at each outcome
  std::vector<Outcome> orders;
  int64_t burstNs = 0;  // wall clock as the burst was handed over
  bool roomAfterBurst = true, roomAtEnd = false;
};

asio::awaitable<BulkSeen> bulkThenOrders(asio::io_context& loop, ClientOptions options,
                                         int bulkCount, int reserve) {
  auto ex = co_await asio::this_coro::executor;
  HttpClient client(loop, std::move(options));
  BulkSeen s;
  auto warmOp = client.send(tracedRequest("/__echo"));
  (void)co_await std::move(warmOp);  // a failure shows in the orders below
  client.reserveStreams(reserve);
  s.bulkDoneNs.resize(bulkCount, 0);
  std::vector<std::function<asio::awaitable<Outcome>()>> jobs;
  for (int i = 0; i < bulkCount; ++i) {
    auto r = tracedRequest("/__echo?pray=" + std::to_string(i), "POST");
    r.priority = net::Priority::Bulk;
    jobs.push_back([&client, &s, i, r = std::move(r)]() -> asio::awaitable<Outcome> {
      auto op = client.send(r);
      Outcome o = co_await std::move(op);
      s.bulkDoneNs[static_cast<size_t>(i)] = wallNs();
      co_return o;
    });
  }
  bool done = false;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  s.burstNs = wallNs();
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto all = salvo_test::gather(std::move(jobs));
        s.bulk = co_await std::move(all);
        done = true;
        allDone.cancel();
      },
      asio::detached);
  // Until the whole burst is handed over: its last request, past the free streams, is skipped
  // then. No reply comes meanwhile (the server's latency is longer than any hand-over).
  asio::steady_timer turn(ex);
  for (int i = 0; i < 5000 && s.bulkDoneNs.back() == 0; ++i) {
    turn.expires_after(std::chrono::microseconds(100));
    co_await turn.async_wait(asio::use_awaitable);
  }
  s.roomAfterBurst = client.bulkRoom();
  std::vector<HttpRequest> orders;
  for (int i = 0; i < reserve; ++i) {
    auto r = tracedRequest("/__echo?order=" + std::to_string(i), "POST");
    r.body = "{\"order\":" + std::to_string(i) + "}";
    orders.push_back(std::move(r));
  }
  auto ordersOp = burst(client, std::move(orders));
  s.orders = co_await std::move(ordersOp);
  std::error_code ec;
  if (!done) co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  s.roomAtEnd = client.bulkRoom();
  co_return s;
}

// Bulk requests (a burst's prays) take only the streams beyond the client's reserve, and past
// them fail at once instead of queuing; orders handed over after a burst three times the
// server's limit go onto the wire at once. Replies take 50 ms here (longer under a sanitizer, so
// that no reply frees a stream while the slowed burst is still handed over): an order queued
// behind the burst would wait out rounds of them, and a skipped request that waited for a
// stream would wait for a reply.
TEST_F(Http2InteropTest, BulkRequestsNeverHoldBackAnOrder) {
  constexpr int kBulk = 300, kReserve = 5, kLimit = 100;
  constexpr int64_t kMs = 1'000'000;
  constexpr int kLatencyMs = 50 * salvo_test::kSanitizerSlowdown;
  auto& server = *g_servers->limited;
  const std::string address = "127.0.0.41";
  server.reset();
  server.latency(address, kLatencyMs);
  const BulkSeen seen = run<BulkSeen>([&] {
    return bulkThenOrders(loop_, options(address, server.info().caFile), kBulk, kReserve);
  });
  server.latency(address, 0);
  ASSERT_EQ(seen.orders.size(), static_cast<size_t>(kReserve)) << seen.orders[0].error().text();
  for (const auto& o : seen.orders) ASSERT_TRUE(o.ok()) << o.error().text();

  int sent = 0, skipped = 0;
  for (int i = 0; i < kBulk; ++i) {
    if (seen.bulk[i].ok()) {
      ++sent;
      continue;
    }
    ASSERT_EQ(seen.bulk[i].error().origin, net::kBulkSkipped) << seen.bulk[i].error().text();
    ++skipped;
    EXPECT_LT(seen.bulkDoneNs[i] - seen.burstNs, kLatencyMs * kMs * 8 / 10)
        << "bulk request " << i << " waited before it was skipped";
  }
  EXPECT_EQ(sent, kLimit - kReserve) << "the free streams beyond the reserve";
  EXPECT_EQ(skipped, kBulk - (kLimit - kReserve));
  EXPECT_FALSE(seen.roomAfterBurst);
  EXPECT_TRUE(seen.roomAtEnd) << "the streams are free again once the replies are in";

  // The engine's own stamp of each order's HEADERS written (the server's stamps lag while it
  // works through the bulk requests), and the server saw every order.
  for (size_t i = 0; i < seen.orders.size(); ++i)
    EXPECT_LT(seen.orders[i]->trace->connect, 5ms * salvo_test::kSanitizerSlowdown)
        << "order " << i << " waited for a stream";
  size_t ordersSeen = 0;
  for (const auto& e : server.journal())
    if (e["raw_query"].get<std::string>().rfind("order=", 0) == 0) ++ordersSeen;
  EXPECT_EQ(ordersSeen, static_cast<size_t>(kReserve));
  server.reset();
}

// The trust store is loaded once per process and CA file, by both engines: a second client of
// the same CA file loads none and does not read the file again (emptied meanwhile), yet
// verifies the server on a connection of its own.
TEST_F(Http2InteropTest, TheTrustStoreIsLoadedOncePerProcess) {
  const auto& info = emu().info();
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned HTTP/2 engine" : "libcurl, by host name");
    const std::string ca = g_servers->dir + (pinned ? "/trust-h2.pem" : "/trust-curl.pem");
    std::filesystem::copy_file(info.caFile, ca, std::filesystem::copy_options::overwrite_existing);
    ClientOptions o = options(info.addresses.at(0), ca);
    if (!pinned) {
      o.transport = net::Transport::Default;
      o.pinnedAddress.clear();
      o.resolve[kHost] = info.addresses.at(0);
    }
    const size_t before = net::detail::trustStoreLoads();
    auto first = sequence(o, {request("/__echo")});
    ASSERT_TRUE(first[0].ok()) << first[0].error().text();
    EXPECT_EQ(net::detail::trustStoreLoads(), before + 1);

    std::ofstream(ca, std::ios::trunc).close();  // read now, it would trust no one
    auto second = sequence(o, {request("/__echo")});
    ASSERT_TRUE(second[0].ok()) << second[0].error().text();
    EXPECT_FALSE(second[0]->trace->reused) << "a client of its own, with its own handshake";
    EXPECT_EQ(net::detail::trustStoreLoads(), before + 1);
  }
}

}  // namespace
