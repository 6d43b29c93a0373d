#pragma once
/// Query parameters, their URL form encoding, and the MD5 signature the service checks.

#include <map>
#include <string>
#include <string_view>

namespace request {

/// Parameters by name in ascending byte order; equal names keep the order they were added in.
using Params = std::multimap<std::string, std::string>;

/// HTML-form percent-encoding: letters, digits and "-_.~" stay, a blank becomes "+", every other
/// byte becomes "%XX" with upper-case hexadecimal digits.
std::string formEscape(std::string_view text);

/// "name=value" pairs of `params` in their map order, form-escaped and joined by "&".
std::string encodeQuery(const Params& params);

/// 32 lower-case hexadecimal digits of the MD5 digest of the bytes of `text`.
std::string strMd5(std::string_view text);

/// The encoded query, then "&sign=" and the MD5 of the encoded query followed by `appSecret`.
std::string signQuery(const Params& params, std::string_view appSecret);

/// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace request
