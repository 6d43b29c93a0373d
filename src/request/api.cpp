/*
 * Turns a Request and its current credentials into ready HTTP requests, one builder per operation;
 * nothing is sent here. A builder takes one credentials snapshot, encodes or signs its parameters,
 * and passes a Route to make(), which sets the URL, the cookies and the empty POST body. Headers
 * and real bodies are added to what make() returns, so they have to come after it. Orders go
 * through orderRequest(), which writes an OrderForm as JSON. The KeepAlive builders aim at the
 * same host as the operations they are named after, but without cookies.
 */
#include "request/api.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace request {

namespace {

// The csrf token is the value of the VoroJct cookie. It comes back as a reference into the
// snapshot, so the caller has to hold the snapshot while using it.
const std::string& csrfOf(const Credentials& c) {
  return c.account.cookies.VoroJct.reveal();
}

std::string dec(int64_t v) {
  return std::to_string(v);
}

std::string hostUrl(const std::string& host, std::string_view path, const std::string& query) {
  std::string url = "https://";
  url += host;
  url += path;
  if (!query.empty()) {
    url.push_back('?');
    url += query;
  }
  return url;
}

// What differs between operations, filled by position below: in {kGet, path, query, true, false}
// the cookies go along and trace stays off. Method and path are views, so their text has to
// outlive the call to make(); the literals used here do.
struct Route {
  std::string_view method;
  std::string_view path;
  std::string query;  // already encoded (and signed where the operation signs)
  bool cookies = false;
  bool trace = false;
};

// Every builder reads the account once: csrf, cookies and headers of one request come from the
// same snapshot even when a login replaces it meanwhile.
net::HttpRequest make(const Request& r, const Credentials& c, Route route) {
  net::HttpRequest req;
  req.method = std::string(route.method);
  req.url = hostUrl(r.profile->api_host, route.path, route.query);
  // Cookies go out only when the route asks for them. A request that carries csrf in its query
  // does not get them by itself.
  if (route.cookies) req.cookies = wireCookies(c.cookies);
  // POSTs without a form carry their parameters in the query and an empty body.
  if (route.method == "POST") req.body = std::string();
  req.trace = route.trace;
  return req;
}

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";

// Paths named once for the builders that share them, so that an operation and its keep-alive on
// the same path cannot drift apart.
constexpr std::string_view kDrawItemPath = "/x/vas/dlc_act/lottery/draw_item";
constexpr std::string_view kDrawRewardPath = "/x/vas/dlc_act/collect_redeem/draw_reward";
constexpr std::string_view kCouponUsePath = "/x/vas/dlc_act/coupon/use";
constexpr std::string_view kCouponListPath = "/x/vas/dlc_act/coupon/list";
constexpr std::string_view kAssetBagPath = "/x/vas/dlc_act/asset_bag";
constexpr std::string_view kBpOrderPath = "/x/vip_order/order/BpOrderCreate";
constexpr std::string_view kOrderPath = "/x/vip_order/order/OrderCreate";

// Asks for the first page of ten coupons only; an account with 12 matching coupons needs a second
// page, which this does not request.
net::HttpRequest couponList(const Request& r, std::string queryType) {
  const auto c = r.credentials();
  Params p{
      {"biz_id", "2"}, {"page", "1"}, {"page_size", "10"}, {"query_type", std::move(queryType)}};
  return make(r, *c, {kGet, kCouponListPath, encodeQuery(p), true, true});
}

// The shared frame of the order builders. The csrf token goes out twice, in the query and inside
// the JSON body, and both are read from the snapshot that also gives the cookies, so the three
// agree even if a login happens in between.
net::HttpRequest orderRequest(const Request& r, std::string_view path, const OrderForm& form) {
  const auto c = r.credentials();
  const std::string& csrf = csrfOf(*c);
  net::HttpRequest req =
      make(r, *c, {kPost, path, encodeQuery(Params{{"csrf", csrf}}), true, true});
  req.headers.push_back({"content-type", "application/json"});
  // Replaces the empty body that make() gave the POST.
  req.body = orderBody(form, csrf, r.profile->logo_url);
  return req;
}

// The form shared by card activity and monopoly orders; they differ in `bizData` and in the path
// it is posted to. `price` is for one piece and the total is worked out here: price 990 with
// buyCount 3 gives totalPrice 2970.
OrderForm playOrder(int64_t spuId, int64_t skuId, int64_t price, int64_t buyCount, int64_t ts,
                    std::string bizData) {
  return OrderForm{.spuId = spuId,
                   .skuId = skuId,
                   .price = price,
                   .totalPrice = price * buyCount,
                   .buyNum = buyCount,
                   .ts = ts,
                   .bizId = 10004,
                   .mobileApp = "android",
                   .bizData = std::move(bizData),
                   .orderExtra = "{}"};
}

}  // namespace

// Whole seconds, with the fraction cut off and not rounded: 1700000000.9 gives 1700000000.
int64_t localUnixSeconds(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::string orderBody(const OrderForm& form, const std::string& csrf, const std::string& logo) {
  // nlohmann::json keeps object keys in a std::map, so dump() writes them in byte order.
  nlohmann::json goods = {
      {"buy_num", form.buyNum},
      {"fee_type", 1},
      {"physical_type", 2},
      {"price", form.price},
      {"sku_id", form.skuId},
      {"spu_id", form.spuId},
      {"total_price", form.totalPrice},
  };
  // Fixed but for the logo, which comes from the profile.
  nlohmann::json payChannel = {
      {"coupon_bp", 0},
      {"is_default", false},
      {"logo", logo},
      {"merge_pay_and_sign", 0},
      {"pay_channel", "bp"},
      {"pay_channel_id", 99},
      {"pay_channel_name", "B币支付"},
      {"real_channel", "bp"},
      {"sdk_version", "1.5.4"},
      {"total_bp", 0},
  };
  // `biz_data` and `order_extra` are strings that hold JSON, not nested objects, so dump() escapes
  // their quotes: {"activity_id": 5} goes out as "{\"activity_id\": 5}". Passing a parsed object
  // instead would change the type the field has on the wire.
  nlohmann::json body = {
      {"biz_data", form.bizData},
      {"biz_id", form.bizId},
      {"build", 8031300},
      {"csrf", csrf},
      {"device", "phone"},
      {"goods", std::move(goods)},
      {"mobile_app", form.mobileApp},
      {"order_extra", form.orderExtra},
      {"pay_channel", std::move(payChannel)},
      {"platform", "android"},
      {"return_url", ""},
      {"ts", form.ts},
  };
  // Compact, on one line. Invalid UTF-8 in a text is written as the replacement character; with
  // the default handler dump() would throw in the middle of building an order.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ordered_json keeps the order of the assignments, so moving a line changes the text sent. A plain
// nlohmann::json would put `lottery_id` last, after `from`.
std::string lotteryBizData(int64_t activityId, int64_t lotteryId) {
  nlohmann::ordered_json j;
  j["activity_id"] = activityId;
  j["lottery_id"] = lotteryId;
  j["f_source"] = "shop";
  j["from"] = "feed.card";
  return j.dump();
}

// Names no lottery, and its `f_source` and `from` differ from those of lotteryBizData(), so the
// two cannot stand in for each other.
std::string cardActivityBizData(int64_t activityId) {
  nlohmann::ordered_json j;
  j["activity_id"] = activityId;
  j["f_source"] = "plat";
  j["from"] = "ad.official";
  return j.dump();
}

// Written by hand because of the blank after the colon: activity 42 gives {"activity_id": 42},
// where a compact dump() would give {"activity_id":42}. An integer needs no escaping.
std::string monopolyBizData(int64_t activityId) {
  return "{\"activity_id\": " + dec(activityId) + "}";
}

namespace build {

// The offset travels as `site`. Neither cookies nor trace are set.
net::HttpRequest ActList(const Request& r, int64_t offset) {
  const auto c = r.credentials();
  Params p{{"scene", "1"}, {"site", dec(offset)}};
  return make(r, *c, {kGet, "/x/vas/dlc_act/act/list", encodeQuery(p), false, false});
}

// Takes the activity as an argument, so it can ask about one other than r.activityId.
net::HttpRequest ActBasic(const Request& r, int64_t activityId) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(activityId)}};
  return make(r, *c, {kGet, "/x/vas/dlc_act/act/basic", encodeQuery(p), true, true});
}

net::HttpRequest Nav(const Request& r) {
  const auto c = r.credentials();
  return make(r, *c, {kGet, "/x/web-interface/nav", "", true, false});
}

// The number of draws is read from r.count when the request is built; a later change of the count
// does not reach a request already made.
net::HttpRequest DrawItem(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)},
           {"csrf", csrfOf(*c)},
           {"lottery_id", dec(r.lotteryId)},
           {"lottery_num", dec(r.count.load())}};
  net::HttpRequest req = make(r, *c, {kPost, kDrawItemPath, encodeQuery(p), true, true});
  // Assigned, not appended: the whole header list is the one drawHeaders() makes from this
  // snapshot's account. A header added before this line would be lost.
  req.headers = r.drawHeaders(c->account);
  return req;
}

// The same method, path and draw parameters as DrawItem, but without csrf, cookies and the draw
// headers.
net::HttpRequest DrawItemKeepAlive(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)},
           {"lottery_id", dec(r.lotteryId)},
           {"lottery_num", dec(r.count.load())}};
  return make(r, *c, {kPost, kDrawItemPath, encodeQuery(p), false, true});
}

net::HttpRequest HomeDetail(const Request& r, int64_t activityId, int64_t lotteryId) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(activityId)}, {"lottery_id", dec(lotteryId)}};
  return make(r, *c, {kGet, "/x/vas/dlc_act/lottery_home_detail", encodeQuery(p), true, true});
}

net::HttpRequest AssetBag(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}};
  return make(r, *c, {kGet, kAssetBagPath, encodeQuery(p), true, true});
}

// Unlike AssetBag it sends no cookies and names the lottery as well. The x-tarn-host header
// repeats the host that the URL already holds.
net::HttpRequest AssetBagWithProxy(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}, {"lottery_id", dec(r.lotteryId)}};
  net::HttpRequest req = make(r, *c, {kGet, kAssetBagPath, encodeQuery(p), false, true});
  req.headers.push_back({"x-tarn-ignore", "true"});
  req.headers.push_back({"x-tarn-host", r.profile->api_host});
  return req;
}

// The parameters are split: csrf stays in the query, while the two ids go as a form in the body,
// which is why the content type is set here.
net::HttpRequest DrawReward(const Request& r, int64_t collectId) {
  const auto c = r.credentials();
  net::HttpRequest req =
      make(r, *c, {kPost, kDrawRewardPath, encodeQuery(Params{{"csrf", csrfOf(*c)}}), true, true});
  req.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  req.body = encodeQuery(Params{{"act_id", dec(r.activityId)}, {"collect_id", dec(collectId)}});
  return req;
}

// A bare POST: no query, no cookies and an empty body.
net::HttpRequest DrawRewardKeepAlive(const Request& r) {
  const auto c = r.credentials();
  return make(r, *c, {kPost, kDrawRewardPath, "", false, false});
}

// Identifies the account in one of two ways. With an access token the query carries it and no
// cookies are sent; without one, `access_key` is still there but empty, and cookies and csrf take
// over.
net::HttpRequest CouponUse(const Request& r) {
  const auto c = r.credentials();
  const auto& account = c->account;
  const bool withToken = !account.AccessKey.empty();
  Params p{{"access_key", account.AccessKey.reveal()},
           {"act_id", dec(r.activityId)},
           {"appkey", r.profile->app_key},
           {"biz_id", "2"},
           {"disable_rcmd", "0"},
           {"lottery_id", dec(r.lotteryId)},
           {"num", dec(r.count.load())},
           {"scene", "3"}};
  // Without an access token the account is known by its cookies, and csrf joins the signed query.
  if (!withToken) p.emplace("csrf", csrfOf(*c));
  // Signing comes last, once csrf has been added or left out: a parameter put in afterwards would
  // not be in the signed query.
  return make(r, *c, {kPost, kCouponUsePath, r.signQuery(p), !withToken, true});
}

// Signed like CouponUse and on the same path, but with csrf in place of an access token and no
// cookies.
net::HttpRequest CouponUseKeepAlive(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)},
           {"appkey", r.profile->app_key},
           {"biz_id", "2"},
           {"csrf", csrfOf(*c)},
           {"disable_rcmd", "0"},
           {"lottery_id", dec(r.lotteryId)},
           {"mobi_app", "android_hd"},
           {"num", dec(r.count.load())},
           {"platform", "android"},
           {"scene", "3"},
           {"statistics", r.getStatistics()},
           {"ts", dec(r.saleTime + 1)}};
  // The `ts` signed here is one second after the sale and not the present time: a saleTime of
  // 1700000000 gives 1700000001, however early the request is built.
  return make(r, *c, {kPost, kCouponUsePath, r.signQuery(p), false, true});
}

net::HttpRequest CouponUsable(const Request& r) {
  const auto c = r.credentials();
  Params p{{"biz_id", "2"}, {"scene", "3"}};
  return make(r, *c, {kGet, "/x/vas/dlc_act/coupon/usable", encodeQuery(p), true, true});
}

net::HttpRequest CouponList(const Request& r) {
  return couponList(r, "usable");
}

// Differs from CouponList in `query_type` alone; both go through couponList().
net::HttpRequest CouponListUsed(const Request& r) {
  return couponList(r, "used");
}

// A POST with all its parameters, csrf included, in the query; the body stays empty.
net::HttpRequest ActBook(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}, {"csrf", csrfOf(*c)}, {"lottery_id", dec(r.lotteryId)}};
  return make(r, *c, {kPost, "/x/vas/dlc_act/act/book", encodeQuery(p), true, true});
}

net::HttpRequest PayPanel(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}};
  return make(r, *c, {kGet, "/x/vas/dlc_act/payPanel", encodeQuery(p), true, true});
}

net::HttpRequest RankRecent(const Request& r, int64_t itemId) {
  const auto c = r.credentials();
  Params p{{"item_id", dec(itemId)}};
  return make(r, *c, {kGet, "/x/garb/rank/fan/recent", encodeQuery(p), true, false});
}

net::HttpRequest BpOrderCreate(const Request& r) {
  OrderForm form{.spuId = r.spuId,
                 .skuId = r.goodsId,
                 .price = 9900,
                 .totalPrice = r.bp,
                 .buyNum = r.count.load(),
                 .ts = r.saleTime,
                 .bizId = 4,
                 .mobileApp = "android_hd",
                 .bizData = lotteryBizData(r.activityId, r.lotteryId),
                 .orderExtra = ""};
  return orderRequest(r, kBpOrderPath, form);
}

net::HttpRequest CardActivityDetail(const Request& r, int64_t activityId) {
  const auto c = r.credentials();
  Params p{{"activity_id", dec(activityId)}};
  return make(r, *c,
              {kGet, "/x/vas/xactivity-play/new-year-2024/detail", encodeQuery(p), true, false});
}

// The number of draws is the argument `num`; r.count plays no part here.
net::HttpRequest CardActivityDraw(const Request& r, int64_t activityId, int64_t num) {
  const auto c = r.credentials();
  Params p{{"activity_id", dec(activityId)}, {"csrf", csrfOf(*c)}, {"num", dec(num)}};
  return make(
      r, *c,
      {kPost, "/x/vas/xactivity-play/new-year-2024/lottery/draw", encodeQuery(p), true, false});
}

// Stamps the order with the clock's time at the moment of building. A caller that builds ahead of
// the send and wants another time uses the overload with `ts`.
net::HttpRequest CardActivityCreateOrder(const Request& r, int64_t spuId, int64_t skuId,
                                         int64_t price, int64_t activityId, int64_t buyCount) {
  return CardActivityCreateOrder(r, spuId, skuId, price, activityId, buyCount,
                                 localUnixSeconds(*r.clock));
}

net::HttpRequest CardActivityCreateOrder(const Request& r, int64_t spuId, int64_t skuId,
                                         int64_t price, int64_t activityId, int64_t buyCount,
                                         int64_t ts) {
  return orderRequest(
      r, kBpOrderPath,
      playOrder(spuId, skuId, price, buyCount, ts, cardActivityBizData(activityId)));
}

// Shares the host with the order but not the path: CardActivityCreateOrder posts to kBpOrderPath.
net::HttpRequest CardActivityCreateOrderKeepAlive(const Request& r) {
  const auto c = r.credentials();
  return make(r, *c, {kPost, "/x/vas/xactivity-play/new-year-2024/order/create", "", false, false});
}

net::HttpRequest CardActivityDoPray(const Request& r, int64_t activityId, int64_t prayId) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(activityId)}, {"csrf", csrfOf(*c)}, {"pray_id", dec(prayId)}};
  return make(r, *c, {kPost, "/x/vas/xactivity_play/pack/do_pray", encodeQuery(p), true, true});
}

net::HttpRequest MonopolyHome(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}};
  return make(r, *c, {kGet, "/x/vas/xactivity-play/monopoly/home", encodeQuery(p), false, false});
}

net::HttpRequest MonopolyShop(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}};
  return make(r, *c,
              {kGet, "/x/vas/xactivity-play/monopoly/stamina/shop", encodeQuery(p), false, false});
}

// Works on r.activityId, while the monopoly order below takes its activity as an argument; a
// caller using both has to pass the same one.
net::HttpRequest MonopolySweep(const Request& r) {
  const auto c = r.credentials();
  Params p{{"act_id", dec(r.activityId)}, {"csrf", csrfOf(*c)}, {"map_type", "2"}};
  return make(r, *c, {kPost, "/x/vas/xactivity-play/monopoly/sweep", encodeQuery(p), true, true});
}

// Like the card activity's pair, this overload only fills in `ts` from the clock.
net::HttpRequest MonopolyCreateOrder(const Request& r, int64_t spuId, int64_t skuId, int64_t price,
                                     int64_t activityId, int64_t buyCount) {
  return MonopolyCreateOrder(r, spuId, skuId, price, activityId, buyCount,
                             localUnixSeconds(*r.clock));
}

// Goes to kOrderPath, where the lottery and card activity orders use kBpOrderPath; the form is the
// same playOrder() with monopoly's own `biz_data`.
net::HttpRequest MonopolyCreateOrder(const Request& r, int64_t spuId, int64_t skuId, int64_t price,
                                     int64_t activityId, int64_t buyCount, int64_t ts) {
  return orderRequest(r, kOrderPath,
                      playOrder(spuId, skuId, price, buyCount, ts, monopolyBizData(activityId)));
}

// Here the path is the order's own, with no query, cookies or order in the body.
net::HttpRequest MonopolyCreateOrderKeepAlive(const Request& r) {
  const auto c = r.credentials();
  return make(r, *c, {kPost, kOrderPath, "", false, false});
}

}  // namespace build
}  // namespace request
