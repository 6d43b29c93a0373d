#pragma once
/// Signing of the passport requests: the service client's procedure with the same app secret.

#include <string>
#include <string_view>

#include "request/sign.hpp"

namespace login {

std::string signQuery(const request::Params& params, std::string_view appSecret);

}  // namespace login
