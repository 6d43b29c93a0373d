// Recharge against the emulator: the order request as received, then the order query built from
// the service's own reply until the order is paid.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "emulator_fixture.hpp"
#include "request/api.hpp"
#include "request/option.hpp"
#include "request/sign.hpp"

namespace {

using salvo_test::json;

// Client coroutines run on a loop thread the fixture owns, while the test body stays on its own
// thread and blocks in run() for each reply.
class RechargeTest : public salvo_test::EmulatorTest {
 protected:
  void SetUp() override {
    salvo_test::EmulatorTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the emulator is used or the thread started.
    if (IsSkipped() || HasFatalFailure()) return;
    // run() does not return while the loop is idle, because work_ already holds its guard.
    thread_ = std::thread([this] { loop_.run(); });
    const auto& i = emu().info();
    auto p = std::make_shared<service::Profile>();
    p->api_host = i.apiHost;
    p->pay_host = i.payHost;
    p->web_origin = i.webOrigin;
    p->ca_file = i.caFile;
    // Maps the pay host name to the emulator's first address; at(0) throws if the emulator reports
    // none.
    p->resolve[i.payHost] = i.addresses.at(0);
    auto cfg = std::make_shared<config::Config>();
    cfg->Account.cookies.SESSDATA = config::Secret("emu-sessdata-7f3a%2C1767225600%2Cab12");
    cfg->Account.cookies.VoroJct = config::Secret("0fabf4db4fc9e28984e52b5d08b5f9df");
    base_ =
        request::New({request::WithConfig(cfg), request::WithProfile(p), request::WithLoop(loop_)});
  }
  // The order matters: the client goes while the loop still runs, then dropping the guard lets
  // run() return once pending work ends, and only then can join() finish. joinable() covers a
  // SetUp that returned early.
  void TearDown() override {
    base_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until op completes and rethrows what it throws. Calling it from the loop thread would
  // deadlock, as that thread must run the coroutine.
  request::Reply run(std::function<asio::awaitable<request::Reply>()> op) {
    // A future needs a default-constructible value; a Result has none.
    auto wrapped = [op = std::move(op)]() -> asio::awaitable<std::optional<request::Reply>> {
      co_return co_await op();
    };
    return *asio::co_spawn(loop_, std::move(wrapped), asio::use_future).get();
  }

  asio::io_context loop_;
  // Built from loop_, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
  std::shared_ptr<request::Request> base_;
};

// Pass name in lower case, as only the journal's names are folded. The first match wins, and a
// missing header yields a text that shows up in the failed comparison.
std::string headerOf(const json& e, const std::string& name) {
  for (const auto& h : e["headers"]) {
    std::string n = h[0];
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) return h[1];
  }
  return "<absent>";
}

TEST_F(RechargeTest, OrderThenQueriesUntilPaid) {
  const std::string payHost = emu().info().payHost;
  auto order = run([&]() { return base_->RequestRecharge(1); });
  ASSERT_TRUE(order.ok()) << order.error().text();
  auto e = emu().journal().back();
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["host"], payHost);
  EXPECT_EQ(e["path"], "/paywallet/recharge/requestRecharge");
  EXPECT_EQ(e["raw_query"], "");
  EXPECT_EQ(headerOf(e, "content-type"), "application/json");
  EXPECT_EQ(headerOf(e, "origin"), "https://" + payHost);
  EXPECT_EQ(headerOf(e, "referer"), "https://" + payHost + "/pay-v2-web/bcoin_recharge");
  EXPECT_NE(headerOf(e, "cookie").find("SESSDATA="), std::string::npos);
  const std::string page = "https://" + payHost + "/pay-v2-web/bcoin_index";
  // Compared as text, so field order and spacing count as well as values.
  EXPECT_EQ(e["body"], R"({"platformType":3,"bp":1,"feeType":"CNY","productId":"pc0bcoin",)"
                       R"("createUa":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 )"
                       R"((KHTML, like Gecko) Chrome/111.0.0.0 Safari/537.36","returnUrl":")" +
                           page + R"(","productUrl":")" + page + R"(","failUrl":")" + page +
                           R"(","deviceInfo":"pc","version":"2.0","deviceType":7})");

  const json reply = json::parse(order->body);
  ASSERT_EQ(reply["code"], 0) << order->body;
  EXPECT_FALSE(reply["data"]["code"]["codeUrl"].get<std::string>().empty());
  const json param = reply["data"]["queryOrderParam"];
  const std::string paramText = param.dump();

  // Built independently: the six fields as text, ascending names, form-encoded.
  request::Params expected;
  // Strings are taken raw because dump() would put quotes around them; other values become their
  // JSON text.
  for (const char* k : {"customerId", "mid", "sign", "timestamp", "traceId", "wxId"})
    expected.emplace(k, param[k].is_string() ? param[k].get<std::string>() : param[k].dump());
  const std::string query = request::encodeQuery(expected);

  std::vector<int> statuses;
  for (int i = 0; i < 2; ++i) {
    // Both rounds send the same paramText, so both must produce the same query string.
    auto q = run([&]() { return base_->QueryOrderV2(paramText); });
    ASSERT_TRUE(q.ok()) << q.error().text();
    statuses.push_back(json::parse(q->body)["data"]["status"]);
    auto qe = emu().journal().back();
    EXPECT_EQ(qe["method"], "GET");
    EXPECT_EQ(qe["path"], "/paywallet/recharge/queryOrderV2");
    EXPECT_EQ(qe["raw_query"], query);
    EXPECT_EQ(qe["body"], "");
  }
  // The first query reports 1 and the second 4, where the test stops asking.
  EXPECT_EQ(statuses, (std::vector<int>{1, 4}));
  const json state = emu().service("state")["state"];
  // Read from the emulator's account state, not from a reply, so it checks the credit itself.
  EXPECT_DOUBLE_EQ(state["account"]["bcoin_balance"].get<double>(), 101.0);
}

}  // namespace
