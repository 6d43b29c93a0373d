#pragma once
/// The two pay-host requests of a B-coin recharge, built without sending them.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "request/option.hpp"

namespace request {

/// The recharge order body: platformType, bp, feeType, productId, createUa, returnUrl,
/// productUrl, failUrl, deviceInfo, version, deviceType, in this order, compact.
std::string rechargeBody(int64_t amount, const std::string& payHost);

/// The six order-query parameters taken from the recharge reply's `data.queryOrderParam` JSON:
/// each field's text form (a string without quotes, a number's digits); absent fields, and all
/// six when the text is not a JSON object, give "".
Params orderQueryParams(std::string_view queryOrderParam);

namespace build {

net::HttpRequest RequestRecharge(const Request& r, int64_t amount);
net::HttpRequest QueryOrderV2(const Request& r, std::string_view queryOrderParam);

}  // namespace build
}  // namespace request
