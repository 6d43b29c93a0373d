#pragma once
/// The two passport requests of the QR-code login, built without sending them, and what their
/// replies mean.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "login/option.hpp"
#include "net/http_client.hpp"
#include "runtime/result.hpp"

namespace login {

/// The reply body without surrounding white space.
std::string trimmed(std::string_view body);

/// Copies the confirmed reply's cookies (SESSDATA, voro_jct, DedeUserID, DedeUserID__ckMd5, sid;
/// other names ignored, missing ones left as they were) and the two tokens into `cfg`.
void applyConfirmed(const nlohmann::json& reply, config::Config& cfg);

/// Reads the login-code reply; on success stores the code and URL into `login`.
Outcome authCodeOutcome(const runtime::Result<net::HttpReply>& reply, Login& login);

/// Reads a poll reply; on confirmation stores the cookies and tokens into `cfg`.
Outcome pollOutcome(const runtime::Result<net::HttpReply>& reply, config::Config& cfg);

namespace build {

net::HttpRequest LoginAuthCode(const Login& login);
net::HttpRequest QrcodePoll(const Login& login);

}  // namespace build
}  // namespace login
