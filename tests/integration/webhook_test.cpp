// The webhook against a receiver of our own on loopback: it gets one POST with the JSON body,
// and a receiver that refuses, closes or is not there costs one warn record and nothing more.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "notify/notice.hpp"
#include "notify/webhook.hpp"

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// Takes answers 200 and Refuses 403, both after reading the whole request; Closes drops the
// connection without reading a byte.
enum class Receiver { Takes, Refuses, Closes };

// One connection on 127.0.0.1 at a free port, served on a thread of its own: what it read, and
// the answer its kind gives.
class LoopbackReceiver {
 public:
  // Port 0 lets the kernel pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread has reached accept().
  explicit LoopbackReceiver(Receiver kind)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body rather than in the initializer list: head_ and body_ are declared after
    // thread_ and must exist before serve() can write to them.
    thread_ = std::thread([this, kind] { serve(kind); });
  }
  ~LoopbackReceiver() {
    // head() may have joined the thread already, and joining it twice would throw.
    if (thread_.joinable()) {
      // Not connected to: a connection of our own ends the wait in accept().
      asio::error_code ignored;
      tcp::socket knock(io_);
      knock.connect(acceptor_.local_endpoint(), ignored);
      thread_.join();
    }
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/salvo";
  }
  // Once the exchange is over (the client has its answer): the thread has ended.
  std::string head() {
    // The first call waits for serve() to end, which makes its writes to head_ and body_ visible
    // here; later calls just return the text.
    if (thread_.joinable()) thread_.join();
    return head_;
  }
  // Does not wait for the thread, so call head() first.
  std::string body() const { return body_; }

 private:
  // Runs on thread_ and takes a single connection. Socket errors go into ec, since an exception
  // leaving a thread's function would end the whole test program.
  void serve(Receiver kind) {
    asio::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    if (kind == Receiver::Closes) return socket.close(ec);
    asio::streambuf buffer;
    const std::size_t end = asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec) return;
    // read_until may have read past the blank line. end counts the bytes up to and including it,
    // so whatever follows is the start of the body.
    std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    head_ = all.substr(0, end);
    std::string body = all.substr(end);
    std::size_t length = 0;
    // "Content-Length: " is 16 characters long, so the number starts at at + 16; stoul stops at
    // the line's end. Without the header the length stays 0.
    if (const auto at = head_.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head_.substr(at + 16));
    // Reads just what is still owed: with a length of 120 and 50 bytes already buffered, 70 more.
    // Waiting for the end of the stream instead could hang on a client that keeps the connection
    // open for the answer.
    if (body.size() < length) {
      std::string rest(length - body.size(), '\0');
      asio::read(socket, asio::buffer(rest), ec);
      body += rest;
    }
    body_ = body;
    const std::string answer = kind == Receiver::Takes
                                   ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                   : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    asio::write(socket, asio::buffer(answer), ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string head_, body_;
};

// The coroutine under test runs on loop_ in runner_'s thread, while the test's own thread blocks
// in post() for the result.
class Webhook : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/salvo-webhook-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = logger::New("card.log", true, false, {.directory = (dir_ / "log").string()});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Blocks until the coroutine has finished and rethrows what it threw. It must not be called from
  // the loop's thread, which would then wait for itself.
  bool post(const std::string& url, const std::string& body) {
    return asio::co_spawn(loop_,
                          notify::postWebhook(loop_, *log_, url, body, std::chrono::seconds(5)),
                          asio::use_future)
        .get();
  }
  // Flushes first so that records still buffered are in the file before it is read. Each line must
  // be a JSON document of its own, or parse throws.
  std::vector<nlohmann::json> records() {
    log_->flush();
    std::ifstream in(dir_ / "log" / "card.log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Counts from the start of the test, not from the last post().
  std::vector<nlohmann::json> warnings() {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r["level"] == "WARN") out.push_back(r);
    return out;
  }

  asio::io_context loop_;
  std::thread runner_;
  fs::path dir_;
  std::shared_ptr<logger::Logger> log_;

 public:
  // The guard is built before the thread starts; with no work pending, run() would otherwise
  // return at once and a later post() would wait forever.
  Webhook() : guard_(loop_.get_executor()) {
    runner_ = std::thread([this] { loop_.run(); });
  }
  // Dropping the guard lets run() return once its work is done. The join has to come before loop_
  // is destroyed, and a thread still joinable at destruction would end the program.
  ~Webhook() override {
    guard_.reset();
    runner_.join();
  }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

notify::Notice bought() {
  return {"salvo: bought 2",
          "Bought: 2 orders for 9.80 B-coins",
          "sale at 2024-05-01 20:00:00",
          "accepted",
          2,
          "9.80 B-coins"};
}

TEST_F(Webhook, TheReceiverGetsOnePostWithTheJsonSummary) {
  LoopbackReceiver receiver(Receiver::Takes);
  const std::string body = notify::webhookBody(bought(), {});
  EXPECT_TRUE(post(receiver.url(), body));
  // rfind from position 0 matches at the start only, so this is a "starts with" check on the
  // request line.
  EXPECT_EQ(receiver.head().rfind("POST /salvo HTTP/1.1\r\n", 0), 0u) << receiver.head();
  EXPECT_NE(receiver.head().find("Content-Type: application/json\r\n"), std::string::npos)
      << receiver.head();
  EXPECT_EQ(receiver.head().find("Cookie"), std::string::npos) << receiver.head();
  const auto json = nlohmann::json::parse(receiver.body());
  EXPECT_EQ(json["message"], "Bought: 2 orders for 9.80 B-coins");
  EXPECT_EQ(json["accepted"], 2);
  EXPECT_EQ(json["spent"], "9.80 B-coins");
  EXPECT_TRUE(warnings().empty());
}

// Each failure is one warn record naming the receiver's host but not its path, and the call
// returns: nothing is sent again.
TEST_F(Webhook, ARefusingClosedOrMissingReceiverIsOneWarnRecord) {
  struct Case {
    const char* name;
    std::optional<Receiver> kind;
    const char* msg;
  } cases[] = {
      {"refuses", Receiver::Refuses, "webhook refused the notice; the run goes on"},
      {"closes at once", Receiver::Closes, "webhook not reached; the run goes on"},
      {"nobody listens", std::nullopt, "webhook not reached; the run goes on"},
  };
  // All cases share one log, so the expected total grows by one each time: 1, 2, then 3.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    std::optional<LoopbackReceiver> receiver;
    if (c.kind) {
      receiver.emplace(*c.kind);
      url = receiver->url();
    } else {
      // A port that was free a moment ago: nothing listens there now.
      asio::io_context io;
      // Closed again at the end of this block, before post() runs, so the connection is refused.
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/salvo";
    }
    EXPECT_FALSE(post(url, notify::webhookBody(bought(), {})));
    const auto warned = warnings();
    // Stops the test on a wrong count, since back() on an empty list would be undefined.
    ASSERT_EQ(warned.size(), seen + 1);
    const auto& w = warned.back();
    EXPECT_EQ(w["msg"], c.msg);
    // Cut before the path: scheme, address and port remain.
    EXPECT_EQ(w["webhook"], url.substr(0, url.find("/salvo")));
    // Only this receiver gives an HTTP answer, so only here is there a status to record. An empty
    // kind compares unequal.
    if (c.kind == Receiver::Refuses) {
      EXPECT_EQ(w["status"], 403);
    }
    seen = warned.size();
  }
}

}  // namespace
