// Every service operation sent through a real client to the emulator; each check reads the
// request as the service received it (journal), with signatures recomputed here.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "emulator_fixture.hpp"
#include "emulator_profile.hpp"
#include "request/api.hpp"
#include "request/option.hpp"

namespace {

using request::Reply;
using request::Request;
using salvo_test::json;

// The account as the emulator's default scenario knows it.
constexpr const char* kSess = "emu-sessdata-7f3a%2C1767225600%2Cab12";
constexpr const char* kJct = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kMid = "1234567890123";
constexpr const char* kCkMd5 = "5d41402abc4b2a76";
constexpr const char* kSid = "emu-sid-1";
constexpr const char* kToken = "emu-access-token-0123456789abcdef";
// Expected on each operation in the table except DrawItem, which sends the mobile client's user
// agent.
constexpr const char* kDesktopUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";
// Percent-encoded JSON, kept in the form it has in the raw query, because the signature is
// computed over the encoded text.
constexpr const char* kStatistics =
    "%7B%22appId%22%3A1%2C%22platform%22%3A3%2C%22version%22%3A%228.21.0%22%2C%22abtest%22%3A%22"
    "%22%7D";
// Written in lower case, since headerValues lowers the names it received but not the one it is
// asked for.
constexpr const char* kDrawHeaderNames[] = {"x-bili-aurora-zone", "x-bili-gaia-vtoken",
                                            "voro-http-engine",   "buvid",
                                            "x-bili-aurora-eid",  "x-bili-mid"};

// Gives 32 lower-case hex digits for MD5's 16 bytes. It is kept apart from the client's own code,
// so a mistake in the client's signing cannot cancel itself out in the check.
std::string md5Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Collects every occurrence in the order received, so a test can notice a header sent twice.
// `name` must already be in lower case.
std::vector<std::string> headerValues(const json& entry, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& h : entry["headers"])
    if (lower(h[0].get<std::string>()) == name) values.push_back(h[1].get<std::string>());
  return values;
}

// Unlike a plain string, the optional keeps "not sent" (nullopt) apart from "sent with an empty
// value", a difference the draw's headers depend on. With repeated headers the first one counts.
std::optional<std::string> header(const json& entry, const std::string& name) {
  auto v = headerValues(entry, name);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// With exceptions switched off, a body that is not JSON yields a discarded value rather than a
// throw, so the checks on it fail in the ordinary way. The reply must be a success, as it is
// dereferenced unchecked.
json bodyJson(const Reply& r) {
  return json::parse(r->body, nullptr, false);
}

// Two threads are at work: the test thread issues operations and blocks on futures, while thread_
// runs the loop on which the client's coroutines execute. Each test gets its own loop, account
// config and base request.
class RequestApiTest : public salvo_test::EmulatorTest {
 protected:
  void SetUp() override {
    salvo_test::EmulatorTest::SetUp();
    // The base class may have skipped or failed, and its return does not end this function.
    // Stopping before the thread starts leaves TearDown nothing to join.
    if (IsSkipped() || HasFatalFailure()) return;
    // The loop has no work yet; the guard in work_ keeps run() from returning at once.
    thread_ = std::thread([this] { loop_.run(); });
    // The emulator's own keys, from which the tests work out the signatures and the aurora header
    // for themselves.
    keys_ = emu().keys();
    profile_ = salvo_test::emulatorProfile(emu());

    cfg_ = std::make_shared<config::Config>();
    auto& c = cfg_->Account.cookies;
    c.SESSDATA = config::Secret(kSess);
    c.VoroJct = config::Secret(kJct);
    c.DedeUserID = kMid;
    c.DedeUserIDCkMd5 = config::Secret(kCkMd5);
    c.Sid = config::Secret(kSid);
    // Not part of the cookie header: cookieHeader() lists five cookies without it, and it shows up
    // instead as the draw's buvid header.
    c.Buvid = "XYtestbuvid";

    base_ = request::New(
        {request::WithConfig(cfg_), request::WithProfile(profile_), request::WithLoop(loop_)});
    base_->activityId = 100001;
    base_->lotteryId = 200001;
    base_->goodsId = 61255010259456;
    base_->spuId = 300001;
    base_->count = 2;
    // The total for both items. With count 2 the order body has to show a unit price of 9900 and a
    // total of 19800.
    base_->bp = 19800;
    // A fixed moment, so that the time fields are predictable: the order body carries 1700000000
    // as ts and the coupon keep-alive 1700000001.
    base_->saleTime = 1700000000;
  }
  // The order matters. The client goes first, then the guard, so that run() can return once the
  // remaining work is done, and only then the join. Joining with the guard still held would hang,
  // and destroying a joinable thread would end the process.
  void TearDown() override {
    base_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Runs an operation on the loop's thread and blocks the test thread until its reply is there. A
  // failed operation comes back as an error inside the Reply, while an exception is rethrown by
  // get().
  Reply run(std::function<asio::awaitable<Reply>()> op) {
    // A future needs a default-constructible value; a Result has none.
    auto wrapped = [op = std::move(op)]() -> asio::awaitable<std::optional<Reply>> {
      co_return co_await op();
    };
    // The lambda is handed over uncalled. Its coroutine reads op from the lambda object, and
    // co_spawn keeps that object alive until the coroutine ends; calling it here would leave the
    // coroutine pointing at a local.
    return *asio::co_spawn(loop_, std::move(wrapped), asio::use_future).get();
  }

  /// Sends one operation and returns what the service received.
  json sendOne(const std::function<asio::awaitable<Reply>()>& op, Reply* out = nullptr) {
    // Remember the journal's length so that only entries added by this operation are read back,
    // whatever the test sent earlier.
    const size_t before = emu().journalSize();
    Reply r = run(op);
    // The error text is evaluated only when the check fails, so a successful reply is not asked
    // for its error.
    EXPECT_TRUE(r.ok()) << r.error().text();
    auto entries = emu().journal(before);
    // Exactly one entry: a retry or an extra request by the client would show up here.
    EXPECT_EQ(entries.size(), 1u);
    if (out) *out = std::move(r);
    return entries.empty() ? json::object() : entries[0];
  }

  // The digest covers the encoded query followed directly by the app secret, with no separator:
  // for "a=1" and a secret "s" it is the MD5 of "a=1s". The sign parameter goes last and is not
  // itself part of the signed text.
  std::string signedQuery(const std::string& encoded) {
    return encoded + "&sign=" + md5Hex(encoded + keys_["app_secret"].get<std::string>());
  }

  // The exact text of the header, including the order of the cookies and the "; " between them,
  // since the tests compare it as one string.
  std::string cookieHeader() const {
    return std::string("SESSDATA=") + kSess + "; voro_jct=" + kJct + "; DedeUserID=" + kMid +
           "; DedeUserID__ckMd5=" + kCkMd5 + "; sid=" + kSid;
  }

  asio::io_context loop_;
  // Declared after loop_, whose executor it needs on construction; members are initialised in
  // order of declaration.
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
  json keys_;
  std::shared_ptr<const service::Profile> profile_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<Request> base_;
};

// One row of the operations table: how to send the operation and what the service must then have
// received. Texts are compared exactly, so parameter order and encoding are part of the
// expectation.
struct Expect {
  const char* name;
  std::function<asio::awaitable<Reply>(const Request&)> op;
  std::string method;
  std::string path;
  std::string rawQuery;  // "SIGN:" prefix: the rest is signed here before comparing
  // True asks for exactly one cookie header with all five cookies in it, false for none at all.
  bool cookies;
  // Whether the reply must carry connection trace data; the check works both ways, so a trace
  // where none is expected fails too.
  bool trace;
  std::string body;
  std::string contentType;  // "" means no content-type header at all
};

TEST_F(RequestApiTest, EveryOperationArrivesWithItsMethodPathQueryHeadersAndBody) {
  const std::string ak = keys_["app_key"];
  const std::string jct = kJct;
  // Parameters appear in alphabetical order, with sign added after them on signed calls.
  // Keep-alive rows send no cookies, and most of them no csrf either; CouponUseKeepAlive does
  // carry it, with ts one second after saleTime. CouponUse by cookies sends access_key present but
  // empty.
  const std::vector<Expect> cases = {
      {"ActList", [](const Request& r) { return r.ActList(40); }, "GET", "/x/vas/dlc_act/act/list",
       "scene=1&site=40", false, false, "", ""},
      {"ActBasic", [](const Request& r) { return r.ActBasic(434200710217808); }, "GET",
       "/x/vas/dlc_act/act/basic", "act_id=434200710217808", true, true, "", ""},
      {"Nav", [](const Request& r) { return r.Nav(); }, "GET", "/x/web-interface/nav", "", true,
       false, "", ""},
      {"DrawItem", [](const Request& r) { return r.DrawItem(); }, "POST",
       "/x/vas/dlc_act/lottery/draw_item",
       "act_id=100001&csrf=" + jct + "&lottery_id=200001&lottery_num=2", true, true, "", ""},
      {"DrawItemKeepAlive", [](const Request& r) { return r.DrawItemKeepAlive(); }, "POST",
       "/x/vas/dlc_act/lottery/draw_item", "act_id=100001&lottery_id=200001&lottery_num=2", false,
       true, "", ""},
      {"HomeDetail", [](const Request& r) { return r.HomeDetail(100001, 200001); }, "GET",
       "/x/vas/dlc_act/lottery_home_detail", "act_id=100001&lottery_id=200001", true, true, "", ""},
      {"AssetBag", [](const Request& r) { return r.AssetBag(); }, "GET", "/x/vas/dlc_act/asset_bag",
       "act_id=100001", true, true, "", ""},
      {"AssetBagWithProxy", [](const Request& r) { return r.AssetBagWithProxy(); }, "GET",
       "/x/vas/dlc_act/asset_bag", "act_id=100001&lottery_id=200001", false, true, "", ""},
      {"DrawReward", [](const Request& r) { return r.DrawReward(9001); }, "POST",
       "/x/vas/dlc_act/collect_redeem/draw_reward", "csrf=" + jct, true, true,
       "act_id=100001&collect_id=9001", "application/x-www-form-urlencoded"},
      {"DrawRewardKeepAlive", [](const Request& r) { return r.DrawRewardKeepAlive(); }, "POST",
       "/x/vas/dlc_act/collect_redeem/draw_reward", "", false, false, "", ""},
      {"CouponUse (cookies)", [](const Request& r) { return r.CouponUse(); }, "POST",
       "/x/vas/dlc_act/coupon/use",
       "SIGN:access_key=&act_id=100001&appkey=" + ak + "&biz_id=2&csrf=" + jct +
           "&disable_rcmd=0&lottery_id=200001&num=2&scene=3",
       true, true, "", ""},
      {"CouponUseKeepAlive", [](const Request& r) { return r.CouponUseKeepAlive(); }, "POST",
       "/x/vas/dlc_act/coupon/use",
       "SIGN:act_id=100001&appkey=" + ak + "&biz_id=2&csrf=" + jct +
           "&disable_rcmd=0&lottery_id=200001&mobi_app=android_hd&num=2&platform=android&scene=3"
           "&statistics=" +
           kStatistics + "&ts=1700000001",
       false, true, "", ""},
      {"CouponUsable", [](const Request& r) { return r.CouponUsable(); }, "GET",
       "/x/vas/dlc_act/coupon/usable", "biz_id=2&scene=3", true, true, "", ""},
      {"CouponList", [](const Request& r) { return r.CouponList(); }, "GET",
       "/x/vas/dlc_act/coupon/list", "biz_id=2&page=1&page_size=10&query_type=usable", true, true,
       "", ""},
      {"CouponListUsed", [](const Request& r) { return r.CouponListUsed(); }, "GET",
       "/x/vas/dlc_act/coupon/list", "biz_id=2&page=1&page_size=10&query_type=used", true, true, "",
       ""},
      {"ActBook", [](const Request& r) { return r.ActBook(); }, "POST", "/x/vas/dlc_act/act/book",
       "act_id=100001&csrf=" + jct + "&lottery_id=200001", true, true, "", ""},
      {"PayPanel", [](const Request& r) { return r.PayPanel(); }, "GET", "/x/vas/dlc_act/payPanel",
       "act_id=100001", true, true, "", ""},
      {"RankRecent", [](const Request& r) { return r.RankRecent(88001); }, "GET",
       "/x/garb/rank/fan/recent", "item_id=88001", true, false, "", ""},
      {"CardActivityDetail", [](const Request& r) { return r.CardActivityDetail(434200710217808); },
       "GET", "/x/vas/xactivity-play/new-year-2024/detail", "activity_id=434200710217808", true,
       false, "", ""},
      {"CardActivityDraw", [](const Request& r) { return r.CardActivityDraw(434200710217808, 3); },
       "POST", "/x/vas/xactivity-play/new-year-2024/lottery/draw",
       "activity_id=434200710217808&csrf=" + jct + "&num=3", true, false, "", ""},
      {"CardActivityCreateOrderKeepAlive",
       [](const Request& r) { return r.CardActivityCreateOrderKeepAlive(); }, "POST",
       "/x/vas/xactivity-play/new-year-2024/order/create", "", false, false, "", ""},
      {"CardActivityDoPray",
       [](const Request& r) { return r.CardActivityDoPray(434200710217808, 10); }, "POST",
       "/x/vas/xactivity_play/pack/do_pray", "act_id=434200710217808&csrf=" + jct + "&pray_id=10",
       true, true, "", ""},
      {"MonopolyHome", [](const Request& r) { return r.MonopolyHome(); }, "GET",
       "/x/vas/xactivity-play/monopoly/home", "act_id=100001", false, false, "", ""},
      {"MonopolyShop", [](const Request& r) { return r.MonopolyShop(); }, "GET",
       "/x/vas/xactivity-play/monopoly/stamina/shop", "act_id=100001", false, false, "", ""},
      {"MonopolySweep", [](const Request& r) { return r.MonopolySweep(); }, "POST",
       "/x/vas/xactivity-play/monopoly/sweep", "act_id=100001&csrf=" + jct + "&map_type=2", true,
       true, "", ""},
      {"MonopolyCreateOrderKeepAlive",
       [](const Request& r) { return r.MonopolyCreateOrderKeepAlive(); }, "POST",
       "/x/vip_order/order/OrderCreate", "", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Reply cannot be built empty, so it begins as an error and is overwritten by sendOne.
    Reply reply = runtime::Error{"", ""};
    const json e = sendOne([&]() { return c.op(*base_); }, &reply);
    // The checks inside sendOne let the test go on after a failure, so stop here before the reply
    // is dereferenced below.
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(e["method"], c.method);
    EXPECT_EQ(e["host"], emu().info().apiHost);
    EXPECT_EQ(e["path"], c.path);
    // rfind with position 0 tests for a prefix. The five characters "SIGN:" are cut off before the
    // rest is signed.
    const std::string expectedQuery =
        c.rawQuery.rfind("SIGN:", 0) == 0 ? signedQuery(c.rawQuery.substr(5)) : c.rawQuery;
    EXPECT_EQ(e["raw_query"], expectedQuery);
    EXPECT_EQ(e["body"], c.body);
    // A POST without a body may leave the header out or send 0. DrawReward's body
    // "act_id=100001&collect_id=9001" must announce 29.
    if (c.method == "POST") {
      EXPECT_EQ(header(e, "content-length").value_or("0"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(header(e, "content-type").value_or(""), c.contentType);
    EXPECT_EQ(headerValues(e, "cookie").size(), c.cookies ? 1u : 0u);
    if (c.cookies) {
      EXPECT_EQ(header(e, "cookie").value_or(""), cookieHeader());
    }
    EXPECT_EQ(reply->trace.has_value(), c.trace);

    // Default headers everywhere; the mobile set only on the draw, relay headers only on the
    // relay poll.
    const bool draw = std::string(c.name) == "DrawItem";
    EXPECT_EQ(header(e, "referer").value_or(""), emu().info().webOrigin);
    // The name is matched in full, so DrawItemKeepAlive counts as an ordinary operation and keeps
    // the desktop user agent.
    if (!draw) {
      EXPECT_EQ(header(e, "user-agent").value_or(""), kDesktopUa);
    }
    // Tests for presence and not for content, because some of the draw's headers are sent with an
    // empty value.
    for (const char* name : kDrawHeaderNames) EXPECT_EQ(header(e, name).has_value(), draw) << name;
    const bool relay = std::string(c.name) == "AssetBagWithProxy";
    EXPECT_EQ(header(e, "x-tarn-ignore").has_value(), relay);
    EXPECT_EQ(header(e, "x-tarn-host").has_value(), relay);
    if (relay) {
      EXPECT_EQ(header(e, "x-tarn-ignore").value_or(""), "true");
      EXPECT_EQ(header(e, "x-tarn-host").value_or(""), emu().info().apiHost);
    }
  }
}

TEST_F(RequestApiTest, DrawItemSendsTheMobileHeaderSet) {
  const json e = sendOne([&]() { return base_->DrawItem(); });
  // Comparing the whole list also proves that the mobile user agent replaces the desktop one
  // instead of being sent beside it.
  EXPECT_EQ(headerValues(e, "user-agent"),
            std::vector<std::string>{
                "Mozilla/5.0 VoroDroid/8.21.0 (" + profile_->contact_email +
                ") os/android model/M2011K2G mobi_app/android build/8210200 channel/bilih5 "
                "innerVer/8210210 osVer/14 network/2"});
  EXPECT_EQ(header(e, "x-bili-aurora-zone"), std::optional<std::string>(""));  // sent, empty
  EXPECT_EQ(header(e, "x-bili-gaia-vtoken"), std::optional<std::string>(""));
  EXPECT_EQ(header(e, "voro-http-engine").value_or(""), "cronet");
  EXPECT_EQ(header(e, "buvid").value_or(""), "XYtestbuvid");
  EXPECT_EQ(header(e, "x-bili-mid").value_or(""), kMid);
  // The user id XOR the aurora key, recomputed here.
  const std::string key = keys_["aurora_key"];
  const std::string mid = kMid;
  std::string mixed;
  // The first 12 characters of the key are used in a cycle. The id has 13 digits, so the last one,
  // at i = 12, is mixed with key[0] again.
  for (size_t i = 0; i < mid.size(); ++i) mixed += static_cast<char>(mid[i] ^ key[i % 12]);
  // Base64 turns each started group of 3 bytes into 4 characters: 13 bytes make 5 groups, so 20.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string b64(4 * ((mixed.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                  reinterpret_cast<const unsigned char*>(mixed.data()),
                  static_cast<int>(mixed.size()));
  EXPECT_EQ(header(e, "x-bili-aurora-eid").value_or(""), b64);
}

TEST_F(RequestApiTest, CouponUseWithAccessKeySendsNoCookiesAndNoCsrf) {
  cfg_->Account.AccessKey = config::Secret(kToken);
  // base_ was built in SetUp with the earlier account, so the new token has to be handed to it.
  base_->setAccount(cfg_->Account);  // a login on screen does the same
  // Moves the start of the sale to one second ago, so that the coupon can be used now and the
  // reply shows whether the token was accepted.
  emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_in", -1}});
  Reply reply = runtime::Error{"", ""};
  const json e = sendOne([&]() { return base_->CouponUse(); }, &reply);
  // Compared with the cookie form in the table, access_key now has a value and csrf is gone; the
  // other parameters are the same, and the signature covers the new text.
  EXPECT_EQ(e["raw_query"],
            signedQuery(std::string("access_key=") + kToken +
                        "&act_id=100001&appkey=" + keys_["app_key"].get<std::string>() +
                        "&biz_id=2&disable_rcmd=0&lottery_id=200001&num=2&scene=3"));
  EXPECT_TRUE(headerValues(e, "cookie").empty());
  // The service accepted the token and the signature.
  EXPECT_EQ(bodyJson(reply)["code"], 0);
  EXPECT_EQ(reply->header("Cpu_usage"), "23");
}

TEST_F(RequestApiTest, OrderBodiesArriveByteForByte) {
  Reply reply = runtime::Error{"", ""};
  const json e = sendOne([&]() { return base_->BpOrderCreate(); }, &reply);
  EXPECT_EQ(e["path"], "/x/vip_order/order/BpOrderCreate");
  EXPECT_EQ(e["raw_query"], std::string("csrf=") + kJct);
  EXPECT_EQ(header(e, "content-type").value_or(""), "application/json");
  EXPECT_EQ(header(e, "cookie").value_or(""), cookieHeader());
  // Compared as text and not as parsed JSON, so field order, spacing and escaping all count.
  // biz_data is JSON held in a string, hence its escaped quotes. The figures follow from SetUp:
  // 19800 for 2 items gives a price of 9900.
  EXPECT_EQ(e["body"],
            std::string(R"({"biz_data":"{\"activity_id\":100001,\"lottery_id\":200001,)"
                        R"(\"f_source\":\"shop\",\"from\":\"feed.card\"}","biz_id":4,)"
                        R"("build":8031300,"csrf":")") +
                kJct +
                R"(","device":"phone","goods":{"buy_num":2,"fee_type":1,"physical_type":2,)"
                R"("price":9900,"sku_id":61255010259456,"spu_id":300001,"total_price":19800},)"
                R"("mobile_app":"android_hd","order_extra":"",)"
                R"("pay_channel":{"coupon_bp":0,"is_default":false,)"
                R"("logo":"https://img.salvo.test/logo.png","merge_pay_and_sign":0,)"
                R"("pay_channel":"bp","pay_channel_id":99,"pay_channel_name":"B币支付",)"
                R"("real_channel":"bp","sdk_version":"1.5.4","total_bp":0},)"
                R"("platform":"android","return_url":"","ts":1700000000})");
  ASSERT_TRUE(reply->trace.has_value());

  const json m = sendOne(
      [&]() { return base_->MonopolyCreateOrder(500002, 700001, 600, 434200710217809, 2); });
  EXPECT_EQ(m["path"], "/x/vip_order/order/OrderCreate");
  const json body = json::parse(m["body"].get<std::string>());
  // A string again, and here with a space after the colon, unlike the biz_data of the B-coin
  // order.
  EXPECT_EQ(body["biz_data"], "{\"activity_id\": 434200710217809}");
  EXPECT_EQ(body["order_extra"], "{}");
  // Unit price 600 times the quantity 2.
  EXPECT_EQ(body["goods"]["total_price"], 1200);
  const auto now = request::localUnixSeconds();
  // This order takes ts from the current time and not from saleTime; two seconds allow for the
  // time between sending and checking.
  EXPECT_LE(std::abs(body["ts"].get<int64_t>() - now), 2);
}

// A lottery bought by coupon and by B-coin, drawn and its reward claimed: the replies the
// purchase run reads come back with the fields it reads.
TEST_F(RequestApiTest, PurchaseFlowAgainstTheScenario) {
  // The scenario's sale has to be open before the purchases below can succeed.
  emu().service("set_sale_time", {{"lottery_id", 200001}, {"start_in", -1}});
  base_->count = 2;
  auto use = run([&]() { return base_->CouponUse(); });
  ASSERT_TRUE(use.ok());
  EXPECT_EQ(bodyJson(use)["code"], 0) << use->body;
  auto order = run([&]() { return base_->BpOrderCreate(); });
  EXPECT_EQ(bodyJson(order)["code"], 0) << order->body;

  auto basic = run([&]() { return base_->ActBasic(100001); });
  const json b = bodyJson(basic);
  EXPECT_GT(b["data"]["cur_time"].get<int64_t>(), 0);
  EXPECT_EQ(b["data"]["lottery_list"][0]["draw_cnt"], 4);  // 2 by coupon, 2 by order

  // Ask for more than is left: the draw must hand out the 4 bought above and no more, and the next
  // one must be refused.
  base_->count = 10;
  auto draw = run([&]() { return base_->DrawItem(); });
  const json d = bodyJson(draw);
  EXPECT_EQ(d["code"], 0) << draw->body;
  ASSERT_EQ(d["data"]["item_list"].size(), 4u);
  const json card = d["data"]["item_list"][0]["card_item"];
  EXPECT_TRUE(card["card_type_info"]["name"].is_string());
  EXPECT_TRUE(card["card_type_info"]["scarcity"].is_number());
  EXPECT_TRUE(card["card_info"]["card_no"].is_number());
  EXPECT_EQ(bodyJson(run([&]() { return base_->DrawItem(); }))["code"], 206101);  // none left

  auto usable = run([&]() { return base_->CouponUsable(); });
  EXPECT_EQ(bodyJson(usable)["data"]["usable_num"], 3);

  auto home = run([&]() { return base_->HomeDetail(100001, 200001); });
  const json infos = bodyJson(home)["data"]["collect_list"]["collect_infos"];
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0]["collect_id"], 9001);
  // The four cards just drawn count as owned, which is what makes the reward claimable below.
  EXPECT_EQ(infos[0]["owned_item_amount"], 4);
  EXPECT_EQ(infos[0]["has_redeemed_cnt"], 0);
  EXPECT_EQ(bodyJson(run([&]() { return base_->DrawReward(9001); }))["code"], 0);
  // The same claim again: a reward can be collected once, so any code but 0 will do.
  EXPECT_NE(bodyJson(run([&]() { return base_->DrawReward(9001); }))["code"], 0);  // claimed
}

TEST_F(RequestApiTest, LoggedOutCookiesAreRefused) {
  // Empty cookies do not make the transport fail. The service answers as usual, and the refusal is
  // found in the body's code.
  base_->setCookies({});
  const json nav = bodyJson(run([&]() { return base_->Nav(); }));
  EXPECT_EQ(nav["code"], -101);
  // Puts the cookies back on the same client, showing that the refused call left it usable.
  base_->setAccount(cfg_->Account);
  const json in = bodyJson(run([&]() { return base_->Nav(); }));
  EXPECT_EQ(in["code"], 0);
  EXPECT_EQ(in["data"]["mid"], 1234567890123);
  EXPECT_TRUE(in["data"]["wallet"]["bcoin_balance"].is_number());
}

// A pinned copy replaces just the address it connects to; the host the service sees stays the API
// name. NewRequest2 speaks HTTP/2 and NewRequest HTTP/1.1.
TEST_F(RequestApiTest, PinnedCopiesGoToTheirAddressWithTheirProtocol) {
  const auto& addrs = emu().info().addresses;
  auto h2 = request::NewRequest2(*base_, addrs.at(1));
  auto h1 = request::NewRequest(*base_, addrs.at(2));
  // Without an address the copy is not pinned, and the profile's host map leads it to the first
  // address.
  auto byName = request::NewRequest2(*base_, std::nullopt);
  for (const auto& copy : {h2, h1, byName}) {
    // base_ holds 300001, so a 0 here shows that the field is left out of the copy, while the
    // activity, count and cookies are taken over.
    EXPECT_EQ(copy->spuId, 0);  // set afresh by each run
    EXPECT_EQ(copy->activityId, 100001);
    EXPECT_EQ(copy->count.load(), 2);
    EXPECT_EQ(copy->cookieList()->size(), 5u);
  }
  Reply reply = runtime::Error{"", ""};
  json e = sendOne([&]() { return h2->ActBasic(100001); }, &reply);
  // The address on which the service took the connection, so it proves where the client really
  // dialled.
  EXPECT_EQ(e["local_addr"], addrs.at(1));
  EXPECT_EQ(e["http_version"], "2");
  EXPECT_EQ(e["host"], emu().info().apiHost);
  EXPECT_EQ(reply->trace->remoteAddr, addrs.at(1) + ":443");
  EXPECT_EQ(header(e, "cookie").value_or(""), cookieHeader());

  e = sendOne([&]() { return h1->ActBasic(100001); });
  EXPECT_EQ(e["local_addr"], addrs.at(2));
  EXPECT_EQ(e["http_version"], "1.1");

  e = sendOne([&]() { return byName->ActBasic(100001); });
  EXPECT_EQ(e["local_addr"], addrs.at(0));  // the profile's host map

  // The copy's order carries spu_id 0 until the run sets it.
  e = sendOne([&]() { return h2->BpOrderCreate(); });
  EXPECT_EQ(json::parse(e["body"].get<std::string>())["goods"]["spu_id"], 0);
}

TEST_F(RequestApiTest, IPv4MappedAddressIsDialledAsIPv4) {
  // The "::ffff:" prefix is the IPv6 spelling of an IPv4 address. The journal must show the plain
  // form, since the emulator's address is an IPv4 one.
  const std::string mapped = "::ffff:" + emu().info().addresses.at(1);
  auto copy = request::NewRequest2(*base_, mapped);
  Reply reply = runtime::Error{"", ""};
  const json e = sendOne([&]() { return copy->Nav(); }, &reply);
  EXPECT_EQ(e["local_addr"], emu().info().addresses.at(1));
}

TEST_F(RequestApiTest, TransportFailureIsAnErrorValue) {
  // Breaks the connection on this path, so no HTTP reply can arrive; the failure must come back as
  // an error and not as an exception out of run().
  emu().fault("/x/web-interface/nav", "reset");
  auto r = run([&]() { return base_->Nav(); });
  EXPECT_FALSE(r.ok());
  // The client stays usable: the next request opens a new connection.
  auto again = run([&]() { return base_->Nav(); });
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->status, 200);
}

TEST_F(RequestApiTest, RequestWithoutLoopReportsInsteadOfCrashing) {
  // Built without WithLoop, so it has no client to send with. run() still drives its coroutine on
  // the fixture's loop, and the missing client has to come back as an error that says so.
  auto orphan = request::New({request::WithConfig(cfg_), request::WithProfile(profile_)});
  auto r = run([&]() { return orphan->Nav(); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("no HTTP client"), std::string::npos);
}

}  // namespace
