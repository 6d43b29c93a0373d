#include "login/sign.hpp"

#include "login/option.hpp"
#include "request/parameter.hpp"

namespace login {

std::string signQuery(const request::Params& params, std::string_view appSecret) {
  return request::signQuery(params, appSecret);
}

std::string Login::signQuery(const request::Params& params) const {
  return login::signQuery(params, profile->app_secret);
}

}  // namespace login
