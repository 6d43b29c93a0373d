// The passport calls: build (api.cpp), send once on the login's client, read the reply.
#include <utility>

#include "login/api.hpp"
#include "login/option.hpp"

namespace login {

namespace {

asio::awaitable<runtime::Result<net::HttpReply>> sendOn(std::shared_ptr<net::HttpClient> client,
                                                        net::HttpRequest request) {
  if (!client) co_return runtime::Error{"login", "no HTTP client: the login has no loop"};
  co_return co_await client->send(std::move(request));
}

}  // namespace

asio::awaitable<Outcome> Login::LoginAuthCode() {
  auto reply = co_await sendOn(client, build::LoginAuthCode(*this));
  co_return authCodeOutcome(reply, *this);
}

asio::awaitable<Outcome> Login::QrcodePoll() {
  auto reply = co_await sendOn(client, build::QrcodePoll(*this));
  if (!config) co_return Outcome{Outcome::Kind::Failed, "login: no settings", ""};
  co_return pollOutcome(reply, *config);
}

}  // namespace login
