/*
 * Compares the requests that the request::build functions produce with exact literal text, and
 * checks how a Request holds its login and how a reply is judged. Most tests start from fill,
 * which gives a Request fixed hosts, ids, an account and a fake clock. A builder then turns it
 * into a net::HttpRequest, which render flattens to one string or the test inspects part by part;
 * nothing is sent. The expected literals repeat values from testProfile, testConfig and fill, so
 * these have to change together. The account tests rely on setAccount replacing account and cookie
 * list while earlier holders keep what they read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "request/answer.hpp"
#include "request/api.hpp"
#include "request/option.hpp"
#include "runtime/clock.hpp"

namespace {

using request::Request;

// These values reappear inside the expected texts: the hosts in URLs, app_key as appkey,
// contact_email in the user-agent and logo_url in kPayChannel. Changing app_key also changes a
// signed query, so the pinned sign values would have to be computed again.
std::shared_ptr<const service::Profile> testProfile() {
  auto p = std::make_shared<service::Profile>();
  p->api_host = "api.svc.test";
  p->pay_host = "pay.svc.test";
  p->passport_host = "passport.svc.test";
  p->app_key = "0123456789abcdef";
  p->app_secret = "fedcba9876543210fedcba9876543210";
  p->aurora_key = "aurorakey123";
  p->contact_email = "dev@svc.test";
  p->logo_url = "https://img.svc.test/logo.png";
  return p;
}

// The access key is a parameter because it decides which shape CouponUse takes. Buvid is set
// beside the cookies but is expected only as the buvid header of DrawItem, which is why the cookie
// list has five entries and not six.
std::shared_ptr<config::Config> testConfig(std::string accessKey) {
  auto c = std::make_shared<config::Config>();
  c->Account.AccessKey = config::Secret(std::move(accessKey));
  c->Account.cookies.SESSDATA = config::Secret("sess,1");
  c->Account.cookies.VoroJct = config::Secret("jct0123");
  c->Account.cookies.DedeUserID = "1234567890123";
  c->Account.cookies.DedeUserIDCkMd5 = config::Secret("ckmd5");
  c->Account.cookies.Sid = config::Secret("sid1");
  c->Account.cookies.Buvid = "XYbuvid";
  return c;
}

// The local clock the operations read: a fake one, 0.9 s into a known second.
constexpr int64_t kLocalSeconds = 1'711'111'111;
// The extra 900 ms make rounding visible: cutting to whole seconds gives 1711111111, while
// rounding to the nearest would give 1711111112 and fail expectPlayOrder.
std::shared_ptr<runtime::Clock> testClock() {
  return std::make_shared<runtime::FakeClock>(
      runtime::TimePoint(std::chrono::seconds(kLocalSeconds) + std::chrono::milliseconds(900)));
}

// Call this before any builder, then override single fields for the case at hand. The numbers are
// chosen to differ from one another, so a builder that picks the wrong field shows up in the text.
void fill(Request& r, std::string accessKey = "") {
  r.profile = testProfile();
  r.clock = testClock();
  // The Config made here dies at the end of this statement, so the Request has to keep its own
  // copy of the account. The same call also supplies the cookie list; no test that uses fill needs
  // setCookies to get the five cookies.
  r.setAccount(testConfig(std::move(accessKey))->Account);
  r.activityId = 102319;
  r.lotteryId = 102320;
  // Too large for 32 bits, so a narrowing anywhere on the way into the order body would change the
  // digits.
  r.goodsId = 61255010259456;
  r.spuId = 777;
  r.count = 3;
  r.bp = 24700;
  // The lottery order sends this number unchanged as ts, whereas CouponUseKeepAlive is expected to
  // send one second more, 1700000001.
  r.saleTime = 1700000000;
}

/// One request as text, so a mismatch shows exactly which part differs.
std::string render(const net::HttpRequest& req) {
  // Headers and cookies are written in the order they are stored, so a pure reordering fails the
  // comparison too.
  std::string s = req.method + " " + req.url + "\n";
  for (const auto& h : req.headers) s += "header " + h.name + ": " + h.value + "\n";
  if (req.cookies.empty()) {
    // Absence gets its own line here and below, so a request that loses its cookies differs
    // visibly instead of merely being shorter.
    s += "no cookies\n";
  } else {
    s += "cookie ";
    for (std::size_t i = 0; i < req.cookies.size(); ++i)
      s += (i ? "; " : "") + req.cookies[i].first + "=" + req.cookies[i].second;
    s += "\n";
  }
  s += req.trace ? "trace\n" : "no trace\n";
  // An absent body and an empty one must stay distinct: a GET is expected to give "no body", while
  // a POST whose parameters are all in the URL gives "body []".
  s += req.body ? "body [" + *req.body + "]" : std::string("no body");
  return s;
}

// Has the exact form render writes, including the final line break, so it can be placed directly
// between the headers and the trace line.
constexpr const char* kCookies =
    "cookie SESSDATA=sess,1; voro_jct=jct0123; DedeUserID=1234567890123; "
    "DedeUserID__ckMd5=ckmd5; sid=sid1\n";
// Has to be a std::string: "GET " + kApi then starts a string concatenation, which two plain
// literals could not do.
const std::string kApi = "https://api.svc.test";

// The builders take different extra arguments, so each is wrapped in a callable that needs only
// the Request; expected is in the format of render.
struct Case {
  const char* name;
  std::function<net::HttpRequest(const Request&)> build;
  std::string expected;
};

// One Request serves all cases, which works because the builders take it by const reference. The
// expected queries list their keys in alphabetical order, with sign after the rest, so a new
// parameter belongs at its sorted place and not at the end.
TEST(RequestOperations, BuildExactlyTheDocumentedRequests) {
  Request r;
  fill(r);
  namespace b = request::build;
  const std::string cookies = kCookies;
  // The wrappers run in the loop below, not while this table is filled. In CouponUseKeepAlive the
  // statistics value is the percent-encoded form of the JSON that getStatistics returns, and ts
  // takes part in the signed query, so a different sale time needs a different sign as well.
  const Case cases[] = {
      {"ActList offset 40", [](const Request& q) { return b::ActList(q, 40); },
       "GET " + kApi + "/x/vas/dlc_act/act/list?scene=1&site=40\nno cookies\nno trace\nno body"},
      {"ActBasic", [](const Request& q) { return b::ActBasic(q, 434200710217808); },
       "GET " + kApi + "/x/vas/dlc_act/act/basic?act_id=434200710217808\n" + cookies +
           "trace\nno body"},
      {"Nav", [](const Request& q) { return b::Nav(q); },
       "GET " + kApi + "/x/web-interface/nav\n" + cookies + "no trace\nno body"},
      {"DrawItemKeepAlive", [](const Request& q) { return b::DrawItemKeepAlive(q); },
       "POST " + kApi +
           "/x/vas/dlc_act/lottery/draw_item?act_id=102319&lottery_id=102320&lottery_num=3\n"
           "no cookies\ntrace\nbody []"},
      {"HomeDetail", [](const Request& q) { return b::HomeDetail(q, 5, 6); },
       "GET " + kApi + "/x/vas/dlc_act/lottery_home_detail?act_id=5&lottery_id=6\n" + cookies +
           "trace\nno body"},
      {"AssetBag", [](const Request& q) { return b::AssetBag(q); },
       "GET " + kApi + "/x/vas/dlc_act/asset_bag?act_id=102319\n" + cookies + "trace\nno body"},
      {"AssetBagWithProxy", [](const Request& q) { return b::AssetBagWithProxy(q); },
       "GET " + kApi +
           "/x/vas/dlc_act/asset_bag?act_id=102319&lottery_id=102320\n"
           "header x-tarn-ignore: true\nheader x-tarn-host: api.svc.test\n"
           "no cookies\ntrace\nno body"},
      {"DrawReward", [](const Request& q) { return b::DrawReward(q, 9001); },
       "POST " + kApi +
           "/x/vas/dlc_act/collect_redeem/draw_reward?csrf=jct0123\n"
           "header content-type: application/x-www-form-urlencoded\n" +
           cookies + "trace\nbody [act_id=102319&collect_id=9001]"},
      {"DrawRewardKeepAlive is an empty POST",
       [](const Request& q) { return b::DrawRewardKeepAlive(q); },
       "POST " + kApi + "/x/vas/dlc_act/collect_redeem/draw_reward\nno cookies\nno trace\nbody []"},
      {"CouponUseKeepAlive", [](const Request& q) { return b::CouponUseKeepAlive(q); },
       "POST " + kApi +
           "/x/vas/dlc_act/coupon/use?act_id=102319&appkey=0123456789abcdef&biz_id=2&csrf=jct0123"
           "&disable_rcmd=0&lottery_id=102320&mobi_app=android_hd&num=3&platform=android&scene=3"
           "&statistics=%7B%22appId%22%3A1%2C%22platform%22%3A3%2C%22version%22%3A%228.21.0%22%2C"
           "%22abtest%22%3A%22%22%7D&ts=1700000001&sign=2021bd16587849aac1ed1991ea4d5126\n"
           "no cookies\ntrace\nbody []"},
      {"CouponUsable", [](const Request& q) { return b::CouponUsable(q); },
       "GET " + kApi + "/x/vas/dlc_act/coupon/usable?biz_id=2&scene=3\n" + cookies +
           "trace\nno body"},
      {"CouponList", [](const Request& q) { return b::CouponList(q); },
       "GET " + kApi +
           "/x/vas/dlc_act/coupon/list?biz_id=2&page=1&page_size=10&query_type=usable\n" + cookies +
           "trace\nno body"},
      {"CouponListUsed", [](const Request& q) { return b::CouponListUsed(q); },
       "GET " + kApi + "/x/vas/dlc_act/coupon/list?biz_id=2&page=1&page_size=10&query_type=used\n" +
           cookies + "trace\nno body"},
      {"ActBook", [](const Request& q) { return b::ActBook(q); },
       "POST " + kApi + "/x/vas/dlc_act/act/book?act_id=102319&csrf=jct0123&lottery_id=102320\n" +
           cookies + "trace\nbody []"},
      {"PayPanel", [](const Request& q) { return b::PayPanel(q); },
       "GET " + kApi + "/x/vas/dlc_act/payPanel?act_id=102319\n" + cookies + "trace\nno body"},
      {"RankRecent", [](const Request& q) { return b::RankRecent(q, 88); },
       "GET " + kApi + "/x/garb/rank/fan/recent?item_id=88\n" + cookies + "no trace\nno body"},
      {"CardActivityDetail",
       [](const Request& q) { return b::CardActivityDetail(q, 434200710217808); },
       "GET " + kApi + "/x/vas/xactivity-play/new-year-2024/detail?activity_id=434200710217808\n" +
           cookies + "no trace\nno body"},
      {"CardActivityDraw",
       [](const Request& q) { return b::CardActivityDraw(q, 434200710217808, 2); },
       "POST " + kApi +
           "/x/vas/xactivity-play/new-year-2024/lottery/draw?activity_id=434200710217808"
           "&csrf=jct0123&num=2\n" +
           cookies + "no trace\nbody []"},
      {"CardActivityCreateOrderKeepAlive",
       [](const Request& q) { return b::CardActivityCreateOrderKeepAlive(q); },
       "POST " + kApi +
           "/x/vas/xactivity-play/new-year-2024/order/create\nno cookies\nno trace\nbody []"},
      {"CardActivityDoPray (underscore path)",
       [](const Request& q) { return b::CardActivityDoPray(q, 434200710217808, 10); },
       "POST " + kApi +
           "/x/vas/xactivity_play/pack/do_pray?act_id=434200710217808&csrf=jct0123&pray_id=10\n" +
           cookies + "trace\nbody []"},
      {"MonopolyHome", [](const Request& q) { return b::MonopolyHome(q); },
       "GET " + kApi +
           "/x/vas/xactivity-play/monopoly/home?act_id=102319\nno cookies\nno trace\nno body"},
      {"MonopolyShop", [](const Request& q) { return b::MonopolyShop(q); },
       "GET " + kApi +
           "/x/vas/xactivity-play/monopoly/stamina/shop?act_id=102319\nno cookies\nno trace\nno "
           "body"},
      {"MonopolySweep", [](const Request& q) { return b::MonopolySweep(q); },
       "POST " + kApi +
           "/x/vas/xactivity-play/monopoly/sweep?act_id=102319&csrf=jct0123&map_type=2\n" +
           cookies + "trace\nbody []"},
      {"MonopolyCreateOrderKeepAlive",
       [](const Request& q) { return b::MonopolyCreateOrderKeepAlive(q); },
       "POST " + kApi + "/x/vip_order/order/OrderCreate\nno cookies\nno trace\nbody []"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each differing request by
  // its name.
  for (const auto& c : cases) EXPECT_EQ(render(c.build(r)), c.expected) << c.name;
}

TEST(RequestOperations, DrawItemCarriesTheMobileHeadersAndTheCurrentCount) {
  Request r;
  fill(r);
  r.count = 10;  // the draw workers change the batch during a run
  // The batch of 10 must appear as lottery_num, not the 3 from fill, which shows that the count is
  // read when the request is built. Headers with nothing after the colon are expected to be
  // present: leaving one out would drop its line from the text and fail.
  EXPECT_EQ(render(request::build::DrawItem(r)),
            "POST " + kApi +
                "/x/vas/dlc_act/lottery/draw_item?act_id=102319&csrf=jct0123&lottery_id=102320"
                "&lottery_num=10\n"
                "header user-agent: Mozilla/5.0 VoroDroid/8.21.0 (dev@svc.test) os/android "
                "model/M2011K2G mobi_app/android build/8210200 channel/bilih5 innerVer/8210210 "
                "osVer/14 network/2\n"
                "header x-bili-aurora-zone: \n"
                "header x-bili-gaia-vtoken: \n"
                "header voro-http-engine: cronet\n"
                "header buvid: XYbuvid\n"
                "header x-bili-aurora-eid: UEdBW0dXXF1AAQMBUg==\n"
                "header x-bili-mid: 1234567890123\n" +
                std::string(kCookies) + "trace\nbody []");
}

// Both halves fill in the same cookies, so the access key alone decides the shape. Each sign
// belongs to its own exact query; a parameter added, dropped or encoded differently needs a new
// sign as well as a new URL.
TEST(RequestOperations, CouponUseHasTwoShapes) {
  {
    SCOPED_TRACE("access key set: signed query with the token, no csrf, no cookies");
    Request r;
    fill(r, "tok");
    EXPECT_EQ(render(request::build::CouponUse(r)),
              "POST " + kApi +
                  "/x/vas/dlc_act/coupon/use?access_key=tok&act_id=102319"
                  "&appkey=0123456789abcdef&biz_id=2&disable_rcmd=0&lottery_id=102320&num=3"
                  "&scene=3&sign=e152bea06f115cc34834b92789bf936d\n"
                  "no cookies\ntrace\nbody []");
  }
  {
    SCOPED_TRACE("no access key: empty access_key first, csrf signed too, cookies attached");
    Request r;
    fill(r, "");
    EXPECT_EQ(render(request::build::CouponUse(r)),
              "POST " + kApi +
                  "/x/vas/dlc_act/coupon/use?access_key=&act_id=102319"
                  "&appkey=0123456789abcdef&biz_id=2&csrf=jct0123&disable_rcmd=0"
                  "&lottery_id=102320&num=3&scene=3&sign=0da6bc46a009c8af313a126115a56bc1\n" +
                  std::string(kCookies) + "trace\nbody []");
  }
}

// The checks cover cookies, headers and the access key. They do not cover csrf, which the full
// text expected for CouponUseKeepAlive above does contain.
TEST(RequestOperations, KeepAliveTwinsCarryNoCredentials) {
  Request r;
  // A real access key is set on purpose; without one, the searches for it below would have nothing
  // to find.
  fill(r, "tok");
  namespace b = request::build;
  // The functions are named directly, which works only while each name stands for a single
  // function that can be called with just a Request. An overload or a further required argument
  // would need a lambda, as in the table above.
  const std::function<net::HttpRequest(const Request&)> twins[] = {
      b::DrawItemKeepAlive, b::DrawRewardKeepAlive, b::CouponUseKeepAlive,
      b::CardActivityCreateOrderKeepAlive, b::MonopolyCreateOrderKeepAlive};
  for (const auto& build : twins) {
    const auto req = build(r);
    EXPECT_TRUE(req.cookies.empty()) << req.url;
    EXPECT_TRUE(req.headers.empty()) << req.url;  // in particular no drawHeaders
    EXPECT_EQ(req.url.find("access_key"), std::string::npos) << req.url;
    // Searches for the value itself, so the key is also caught when it is sent under another
    // parameter name.
    EXPECT_EQ(req.url.find("tok"), std::string::npos) << req.url;
  }
}

// Shared by the three order bodies. It ends with a comma because platform follows it, and it is
// compared byte for byte, so neither spacing nor key order may change.
const std::string kPayChannel =
    R"("pay_channel":{"coupon_bp":0,"is_default":false,"logo":"https://img.svc.test/logo.png",)"
    R"("merge_pay_and_sign":0,"pay_channel":"bp","pay_channel_id":99,)"
    R"("pay_channel_name":"B币支付","real_channel":"bp","sdk_version":"1.5.4","total_bp":0},)";

// total_price is expected to be 24700 as fill set it, not price times buy_num, which would be 9900
// * 3 = 29700. The play orders further down do multiply.
TEST(OrderForm, LotteryOrderBodyIsSortedCompactAndExact) {
  Request r;
  fill(r);
  const auto req = request::build::BpOrderCreate(r);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, kApi + "/x/vip_order/order/BpOrderCreate?csrf=jct0123");
  // Stops the test when the count is wrong, since the next two lines index the first header.
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "content-type");
  EXPECT_EQ(req.headers[0].value, "application/json");
  EXPECT_EQ(req.cookies.size(), 5u);
  EXPECT_TRUE(req.trace);
  // biz_data keeps its own key order inside the string; the 14-digit goods id stays an integer;
  // price is 9900 although the member cost 24700 is no multiple of it; ts is the sale time.
  EXPECT_EQ(
      *req.body,
      R"({"biz_data":"{\"activity_id\":102319,\"lottery_id\":102320,\"f_source\":\"shop\",)"
      R"(\"from\":\"feed.card\"}","biz_id":4,"build":8031300,"csrf":"jct0123",)"
      R"("device":"phone","goods":{"buy_num":3,"fee_type":1,"physical_type":2,"price":9900,)"
      R"("sku_id":61255010259456,"spu_id":777,"total_price":24700},"mobile_app":"android_hd",)"
      R"("order_extra":"",)" +
          kPayChannel + R"("platform":"android","return_url":"","ts":1700000000})");
}

TEST(OrderForm, UnsetSpuIdIsSentAsZero) {
  Request r;
  fill(r);
  r.spuId = 0;
  // Parsing leaves the other fields out of this test. The result owns its data, so it remains
  // valid after the temporary request is destroyed at the end of the statement.
  const auto body = nlohmann::json::parse(*request::build::BpOrderCreate(r).body);
  EXPECT_EQ(body["goods"]["spu_id"], 0);
}

/// The play orders stamp `ts` from the Request's clock when built; the rest is fixed.
void expectPlayOrder(const net::HttpRequest& req, const std::string& path,
                     const std::string& bodyBeforeTs) {
  // The path is a parameter because the two play orders go to different endpoints, while csrf is
  // in the query for both.
  EXPECT_EQ(req.url, kApi + path + "?csrf=jct0123");
  EXPECT_EQ(req.cookies.size(), 5u);
  EXPECT_TRUE(req.trace);
  // A failed ASSERT leaves only this helper, not the calling test, and it compiles here because
  // the function returns void. It has to come before the dereference below.
  ASSERT_TRUE(req.body.has_value());
  const std::string& body = *req.body;
  // Only the start is compared, up to and including "ts":, which works because ts sorts last among
  // the keys. A key that sorts after it would end up in the tail and break the checks below.
  ASSERT_EQ(body.compare(0, bodyBeforeTs.size(), bodyBeforeTs), 0) << body;
  const std::string tail = body.substr(bodyBeforeTs.size());
  // Protects the next lines: back() on an empty string is undefined, and size() - 1 would wrap
  // around.
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), '}');
  // Drops the closing brace and reads the rest as a number: "1711111111}" becomes 1711111111, the
  // fake clock without its 900 ms.
  EXPECT_EQ(std::stoll(tail.substr(0, tail.size() - 1)), kLocalSeconds);
}

// total_price comes from the arguments, 1990 * 3 = 5970. The activity id in biz_data is the
// argument 434200710217808 too, not the 102319 that fill stores.
TEST(OrderForm, CardActivityOrder) {
  Request r;
  fill(r);
  r.saleTime = 1;  // must not leak into ts
  const auto req =
      request::build::CardActivityCreateOrder(r, 4001, 61255010259456, 1990, 434200710217808, 3);
  expectPlayOrder(req, "/x/vip_order/order/BpOrderCreate",
                  R"({"biz_data":"{\"activity_id\":434200710217808,\"f_source\":\"plat\",)"
                  R"(\"from\":\"ad.official\"}","biz_id":10004,"build":8031300,"csrf":"jct0123",)"
                  R"("device":"phone","goods":{"buy_num":3,"fee_type":1,"physical_type":2,)"
                  R"("price":1990,"sku_id":61255010259456,"spu_id":4001,"total_price":5970},)"
                  R"("mobile_app":"android","order_extra":"{}",)" +
                      kPayChannel + R"("platform":"android","return_url":"","ts":)");
}

// buy_num is 1 although fill sets a count of 3, so the quantity is taken from the argument. The
// space after the colon in biz_data is part of the expected bytes; writing that string with a
// compact serializer would fail here.
TEST(OrderForm, MonopolyOrder) {
  Request r;
  fill(r);
  const auto req =
      request::build::MonopolyCreateOrder(r, 4002, 61255010259456, 600, 434200710217808, 1);
  expectPlayOrder(req, "/x/vip_order/order/OrderCreate",
                  R"({"biz_data":"{\"activity_id\": 434200710217808}","biz_id":10004,)"
                  R"("build":8031300,"csrf":"jct0123","device":"phone","goods":{"buy_num":1,)"
                  R"("fee_type":1,"physical_type":2,"price":600,"sku_id":61255010259456,)"
                  R"("spu_id":4002,"total_price":600},"mobile_app":"android","order_extra":"{}",)" +
                      kPayChannel + R"("platform":"android","return_url":"","ts":)");
}

// 3000000000 * 4 = 12000000000 does not fit in 32 bits; an unsigned 32-bit product would wrap to
// 3410065408.
TEST(OrderForm, TotalPriceIsTheSixtyFourBitProduct) {
  Request r;
  fill(r);
  const auto body = nlohmann::json::parse(
      *request::build::MonopolyCreateOrder(r, 1, 2, 3000000000, 434200710217808, 4).body);
  EXPECT_EQ(body["goods"]["total_price"].get<int64_t>(), 12000000000);
}

TEST(RequestParameters, AbsentUserIdGivesNoAuroraEid) {
  Request r;
  fill(r);
  // Edits a copy and hands it back through setAccount, because an account already held by the
  // Request is replaced whole and not changed in place.
  config::Account account = *r.account();
  account.cookies.DedeUserID.clear();
  r.setAccount(account);
  EXPECT_EQ(r.getXVoroAuroraEid(), "");
  EXPECT_EQ(r.getStatistics(), R"({"appId":1,"platform":3,"version":"8.21.0","abtest":""})");
}

TEST(RequestCookies, ListIsReplacedWholeAndKeepsOrder) {
  Request r;
  fill(r);
  // Keeps the five-entry list alive across the replacement; the checks below would fail if
  // setCookies emptied or edited that list in place.
  const auto before = r.cookieList();
  r.setCookies({{"SESSDATA", config::Secret("new")}});
  EXPECT_EQ(before->size(), 5u);  // a holder of the old list still sees it whole
  EXPECT_EQ((*before)[4].name, "sid");
  ASSERT_EQ(r.cookieList()->size(), 1u);
  EXPECT_EQ(request::wireCookies(*r.cookieList())[0].second, "new");
}

// The account is a snapshot: the shared settings record may change on the interface thread while
// the loop builds requests, and only setAccount moves a client to the new values.
TEST(RequestAccount, IsASnapshotThatCopiesShareAndSetAccountReplaces) {
  auto cfg = testConfig("");
  // The account is copied while the client is built, so the edits to cfg further down must not
  // reach base.
  auto base = request::New({request::WithConfig(cfg), request::WithProfile(testProfile())});
  EXPECT_EQ(request::wireCookies(*base->cookieList()),
            request::wireCookies(request::accountCookies(*cfg)));

  // Changes the shared record without telling base. Both the stored account and a URL built from
  // it must still show the old csrf value.
  cfg->Account.cookies.VoroJct = config::Secret("jctNew");
  cfg->Account.cookies.DedeUserID = "42";
  EXPECT_EQ(base->account()->cookies.VoroJct.reveal(), "jct0123");
  EXPECT_NE(request::build::ActBook(*base).url.find("csrf=jct0123"), std::string::npos);

  // The copy is made after cfg changed and before setAccount, so it can tell sharing base's
  // snapshot from reading the settings again.
  auto copy = request::NewRequest2(*base, std::nullopt);
  EXPECT_EQ(copy->account(), base->account());  // the same snapshot, not a fresh read
  const auto held = base->account();
  base->setAccount(cfg->Account);

  EXPECT_EQ(held->cookies.VoroJct.reveal(), "jct0123");  // a holder keeps what it read
  EXPECT_EQ(copy->account()->cookies.DedeUserID, "1234567890123");
  EXPECT_EQ(base->account()->cookies.DedeUserID, "42");
  // setAccount has to rebuild the cookie list as well as the account. The order stays fixed, with
  // voro_jct at index 1 and DedeUserID at index 2.
  const auto cookies = request::wireCookies(*base->cookieList());
  ASSERT_EQ(cookies.size(), 5u);
  EXPECT_EQ(cookies[1], std::make_pair(std::string("voro_jct"), std::string("jctNew")));
  EXPECT_EQ(cookies[2], std::make_pair(std::string("DedeUserID"), std::string("42")));
  // After the replacement the two clients part: base signs its URL with the new csrf value and
  // copy keeps the old one.
  EXPECT_NE(request::build::ActBook(*base).url.find("csrf=jctNew"), std::string::npos);
  EXPECT_NE(request::build::ActBook(*copy).url.find("csrf=jct0123"), std::string::npos);

  // A cookie list set alone keeps the account it goes with.
  base->setCookies({});
  EXPECT_TRUE(base->cookieList()->empty());
  EXPECT_EQ(base->account()->cookies.DedeUserID, "42");
}

// One thread swaps logins while this one builds requests. The test holds only if a builder takes
// account and cookies as one unit; reading them in two steps could pair the csrf of one login with
// the cookies of the other.
TEST(RequestAccount, ARequestNeverMixesTwoLogins) {
  Request r;
  fill(r);
  const config::Account first = *r.account();
  config::Account second = first;
  second.cookies.VoroJct = config::Secret("jctSecond");
  second.cookies.DedeUserID = "777";
  std::atomic<bool> stop = false;
  // The lambda uses stop, first, second and r by reference, so the thread has to be joined before
  // these locals go out of scope.
  std::thread login([&] {
    for (int i = 0; !stop; ++i) r.setAccount(i % 2 ? first : second);
  });
  // Mismatches are counted and checked after the join. An ASSERT inside the loop would return
  // while the thread is still joinable, and its destructor would then end the whole test program.
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto req = request::build::DrawItem(r);
    // Not const, because operator[] below inserts an empty value for a missing name; a lost cookie
    // thus counts as a mismatch instead of throwing.
    std::map<std::string, std::string> cookies(req.cookies.begin(), req.cookies.end());
    std::string mid;
    for (const auto& h : req.headers)
      if (h.name == "x-bili-mid") mid = h.value;
    // The voro_jct cookie tells which login the request should belong to; the csrf in the URL, the
    // DedeUserID cookie and the x-bili-mid header must then agree. For example, jct0123 in the
    // cookie with csrf=jctSecond in the URL counts as mixed.
    const bool isFirst = cookies["voro_jct"] == "jct0123";
    const bool consistent =
        req.url.find(isFirst ? "csrf=jct0123" : "csrf=jctSecond") != std::string::npos &&
        cookies["DedeUserID"] == (isFirst ? "1234567890123" : "777") &&
        mid == cookies["DedeUserID"];
    mixed += consistent ? 0 : 1;
  }
  // Has to come before join, because the login loop ends only when it sees this flag.
  stop = true;
  login.join();
  EXPECT_EQ(mixed, 0);
}

// The two readings of a reply: the records keep the envelope's absent-is-zero `code`; a decision
// that spends or latches takes only the service's own answer with an integer `code` 0.
TEST(ReplyAnswer, OnlyTheServicesOwnAnswerIsAccepted) {
  // The code alone cannot show success: a gateway page and a real acceptance both read as 0, and
  // only fromService and accepted separate them. good also looks at the HTTP status, so the same
  // code 0 body is accepted under 500 but not good. A refusal such as -412 still counts as the
  // service's own answer.
  struct Reading {
    const char* name;
    long status;
    std::string body;
    std::int64_t code;  // as the records read it
    bool fromService, accepted, good;
  } readings[] = {
      {"accepted", 200, R"({"code":0,"message":"0","data":{}})", 0, true, true, true},
      {"accepted, white space", 200, " \n{\"code\":0}\n", 0, true, true, true},
      {"accepted under HTTP 500", 500, R"({"code":0})", 0, true, true, false},
      {"refused", 200, R"({"code":6017001,"message":"x"})", 6017001, true, false, false},
      {"negative code", 412, R"({"code":-412})", -412, true, false, false},
      {"gateway page under 502", 502, "<html><body>busy</body></html>", 0, false, false, false},
      {"page under 200", 200, "<html><body>busy</body></html>", 0, false, false, false},
      {"empty body", 200, "", 0, false, false, false},
      {"JSON without code", 200, R"({"data":{"item_list":[1]}})", 0, false, false, false},
      {"code as text", 200, R"({"code":"0","data":{}})", 0, false, false, false},
      {"code null", 200, R"({"code":null})", 0, false, false, false},
      {"code a fraction", 200, R"({"code":0.0})", 0, false, false, false},
      {"code false", 200, R"({"code":false})", 0, false, false, false},
      {"a list", 200, R"([{"code":0}])", 0, false, false, false},
      {"code inside data only", 200, R"({"data":{"code":0}})", 0, false, false, false},
      {"truncated", 200, R"({"code":0,"data":{"pa)", 0, false, false, false},
  };
  for (const auto& c : readings) {
    SCOPED_TRACE(c.name);
    net::HttpReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // All four readings come from one Answer, so they are checked against each other for the same
    // reply.
    const request::Answer a = request::answerOf(reply);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.fromService(), c.fromService);
    EXPECT_EQ(a.accepted(), c.accepted);
    EXPECT_EQ(a.good(), c.good);
  }
}

// A code with a known meaning gives the number, a space and the words; one without gives the
// number alone, as -400 does, with no trailing space.
TEST(ReplyAnswer, RefusalCodesAreSaidInWords) {
  EXPECT_EQ(request::codeText(206101), "206101 none left");
  EXPECT_EQ(request::codeText(6017001), "6017001 not on sale yet");
  EXPECT_EQ(request::codeText(200000), "200000 not started yet");
  EXPECT_EQ(request::codeText(-400), "-400");
  EXPECT_EQ(request::codeMeaning(0), "");
}

}  // namespace
