#pragma once
/// The `statistics` parameter and the values of the mobile header set.

#include <cstdint>
#include <string>
#include <string_view>

namespace request {

/// The client description the service expects in `statistics`.
struct Statistic {
  int64_t AppId = 1;
  int64_t Platform = 3;
  std::string Version;
  std::string Abtest;
};

/// Compact JSON with the keys appId, platform, version, abtest in this order.
std::string toJson(const Statistic& s);

/// The mobile user agent of the draw request, with the contact address in parentheses.
std::string mobileUserAgent(std::string_view appVersion, std::string_view appBuildVersion,
                            std::string_view contactEmail);

/// Byte i of `userId` XOR byte (i mod key length) of `key`, in Base64; "" for an empty id or key.
std::string auroraEid(std::string_view userId, std::string_view key);

}  // namespace request
