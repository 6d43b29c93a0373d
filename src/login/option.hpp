#pragma once
/// The `Login` object of the QR-code login and its construction.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "request/sign.hpp"
#include "runtime/clock.hpp"
#include "service/profile.hpp"

namespace logger {
class Logger;
}

namespace login {

/// What one passport call came to, for the caller to log and show. The login itself logs
/// nothing, so no record can ever carry the tokens of a confirmed reply.
struct Outcome {
  enum class Kind {
    Done,     // code issued / login confirmed and stored
    Pending,  // poll: not scanned, not confirmed or expired (the service's non-zero code)
    Refused,  // the service refused: not status 200, or (login code) a non-zero code
    Failed,   // transport error
  };
  Kind kind = Kind::Failed;
  std::string message;   // the record's message: a fixed text, or the transport error's text
  std::string response;  // the trimmed reply body for Pending and Refused, else ""
};

class Login {
 public:
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<logger::Logger> logger;
  std::string authCode;
  std::string qrcodeUrl;
  std::shared_ptr<const service::Profile> profile = std::make_shared<const service::Profile>();
  asio::io_context* loop = nullptr;
  /// Where `ts` is read from (a fake clock in tests).
  std::shared_ptr<runtime::Clock> clock = runtime::systemClock();
  /// The device id `Ready` had to make because the settings had none ("" otherwise); the
  /// caller logs it at warn level as "已设置设备ID" with key `buvid`.
  std::string createdBuvid;

  /// The parameters both passport requests carry, `ts` from the local clock.
  request::Params commonParams() const;
  /// Same procedure and app secret as the service client's signing.
  std::string signQuery(const request::Params& params) const;

  /// Fetches a new login code and URL into `authCode` and `qrcodeUrl`.
  asio::awaitable<Outcome> LoginAuthCode();
  /// One poll; on confirmation the cookies and tokens go into the settings (not to the file).
  asio::awaitable<Outcome> QrcodePoll();
};

using Option = std::function<void(Login&)>;

Option WithLogger(std::shared_ptr<logger::Logger> log);
Option WithConfig(std::shared_ptr<config::Config> cfg);
Option WithProfile(std::shared_ptr<const service::Profile> profile);
Option WithLoop(asio::io_context& loop);
Option WithClock(std::shared_ptr<runtime::Clock> clock);

/// Builds the login with its own client, applies the options in order, and gives the settings a
/// device id when they have none (the file gets it with the next save).
std::shared_ptr<Login> Ready(std::initializer_list<Option> options);

}  // namespace login
