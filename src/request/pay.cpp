#include "request/pay.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "net/json_path.hpp"

namespace request {

namespace {

std::string payUrl(const std::string& host, std::string_view path) {
  std::string url = "https://" + host;
  url += path;
  return url;
}

std::string fieldText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string rechargeBody(int64_t amount, const std::string& payHost) {
  const std::string page = payUrl(payHost, "/pay-v2-web/bcoin_index");
  nlohmann::ordered_json j;
  j["platformType"] = 3;
  j["bp"] = amount;
  j["feeType"] = "CNY";
  j["productId"] = "pc0bcoin";
  j["createUa"] =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/111.0.0.0 Safari/537.36";
  j["returnUrl"] = page;
  j["productUrl"] = page;
  j["failUrl"] = page;
  j["deviceInfo"] = "pc";
  j["version"] = "2.0";
  j["deviceType"] = 7;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Params orderQueryParams(std::string_view queryOrderParam) {
  static constexpr std::array<const char*, 6> kNames = {"customerId", "mid",     "sign",
                                                        "timestamp",  "traceId", "wxId"};
  const auto j = net::parseBounded(queryOrderParam);
  Params p;
  for (const char* name : kNames) {
    std::string value;
    if (!j.is_discarded() && j.is_object()) {
      const auto it = j.find(name);
      if (it != j.end()) value = fieldText(*it);
    }
    p.emplace(name, std::move(value));
  }
  return p;
}

namespace build {

net::HttpRequest RequestRecharge(const Request& r, int64_t amount) {
  const std::string& host = r.profile->pay_host;
  net::HttpRequest req;
  req.method = "POST";
  req.url = payUrl(host, "/paywallet/recharge/requestRecharge");
  req.headers = {{"content-type", "application/json"},
                 {"origin", "https://" + host},
                 {"referer", payUrl(host, "/pay-v2-web/bcoin_recharge")}};
  req.cookies = wireCookies(*r.cookieList());
  req.body = rechargeBody(amount, host);
  return req;
}

net::HttpRequest QueryOrderV2(const Request& r, std::string_view queryOrderParam) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = payUrl(r.profile->pay_host, "/paywallet/recharge/queryOrderV2") + "?" +
            encodeQuery(orderQueryParams(queryOrderParam));
  req.cookies = wireCookies(*r.cookieList());
  return req;
}

}  // namespace build
}  // namespace request
