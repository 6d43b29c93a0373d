/*
 * Checks the two wallet requests, creating a recharge and querying its order, against exact URLs
 * and body text. payClient prepares a caller-owned Request with only the pay host and two cookies,
 * and the builder under test reads from it. The query builder is also given input that is
 * incomplete or not a JSON object, and must still return a request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "request/pay.hpp"

namespace {

// Returns the same object it was given, so the call can sit inside a builder's argument list; r
// must outlive that use. Cookies are set directly, without an account.
request::Request& payClient(request::Request& r) {
  auto p = std::make_shared<service::Profile>();
  p->pay_host = "pay.svc.test";
  r.profile = p;
  r.setCookies({{"SESSDATA", config::Secret("s")}, {"voro_jct", config::Secret("j")}});
  return r;
}

TEST(Recharge, RequestCarriesTheOrderBodyAndPayHeaders) {
  request::Request r;
  const auto req = request::build::RequestRecharge(payClient(r), 1);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://pay.svc.test/paywallet/recharge/requestRecharge");
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0].name + "=" + req.headers[0].value, "content-type=application/json");
  EXPECT_EQ(req.headers[1].name + "=" + req.headers[1].value, "origin=https://pay.svc.test");
  EXPECT_EQ(req.headers[2].name + "=" + req.headers[2].value,
            "referer=https://pay.svc.test/pay-v2-web/bcoin_recharge");
  ASSERT_EQ(req.cookies.size(), 2u);
  EXPECT_FALSE(req.trace);
  // Compared as text, so the key order counts, and here it is not alphabetical. The argument 1
  // arrives as bp.
  EXPECT_EQ(*req.body,
            R"({"platformType":3,"bp":1,"feeType":"CNY","productId":"pc0bcoin",)"
            R"("createUa":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) )"
            R"(Chrome/111.0.0.0 Safari/537.36",)"
            R"("returnUrl":"https://pay.svc.test/pay-v2-web/bcoin_index",)"
            R"("productUrl":"https://pay.svc.test/pay-v2-web/bcoin_index",)"
            R"("failUrl":"https://pay.svc.test/pay-v2-web/bcoin_index",)"
            R"("deviceInfo":"pc","version":"2.0","deviceType":7})");
}

// The query has six fixed keys in alphabetical order, whatever order the JSON uses. Unknown fields
// such as extra are dropped, missing ones stay as keys without a value, and a space becomes a plus
// sign: "ab c" gives ab+c.
TEST(Recharge, OrderQueryTakesTheSixParametersAsText) {
  struct Case {
    const char* name;
    std::string param;
    std::string query;
  };
  const Case cases[] = {
      {"numbers as sent, texts unquoted and encoded",
       R"({"wxId":"w","traceId":"t-1","timestamp":1700000000123,"sign":"ab c",)"
       R"("mid":1234567890123,"customerId":10017,"extra":"ignored"})",
       "customerId=10017&mid=1234567890123&sign=ab+c&timestamp=1700000000123&traceId=t-1&wxId=w"},
      {"absent fields are empty", R"({"mid":5})",
       "customerId=&mid=5&sign=&timestamp=&traceId=&wxId="},
      {"not an object", "[1,2]", "customerId=&mid=&sign=&timestamp=&traceId=&wxId="},
      {"not JSON", "", "customerId=&mid=&sign=&timestamp=&traceId=&wxId="},
  };
  for (const auto& c : cases) {
    // A fresh Request for each case keeps one case from affecting the next.
    request::Request r;
    const auto req = request::build::QueryOrderV2(payClient(r), c.param);
    EXPECT_EQ(req.method, "GET") << c.name;
    EXPECT_EQ(req.url, "https://pay.svc.test/paywallet/recharge/queryOrderV2?" + c.query) << c.name;
    EXPECT_FALSE(req.body.has_value()) << c.name;
    EXPECT_EQ(req.cookies.size(), 2u) << c.name;
  }
}

}  // namespace
