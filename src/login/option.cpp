#include "login/option.hpp"

#include <utility>

#include "login/security.hpp"

namespace login {

Option WithLogger(std::shared_ptr<logger::Logger> log) {
  return [log = std::move(log)](Login& l) { l.logger = log; };
}

Option WithConfig(std::shared_ptr<config::Config> cfg) {
  return [cfg = std::move(cfg)](Login& l) { l.config = cfg; };
}

Option WithProfile(std::shared_ptr<const service::Profile> profile) {
  return [profile = std::move(profile)](Login& l) {
    if (profile) l.profile = profile;
  };
}

Option WithLoop(asio::io_context& loop) {
  return [loop = &loop](Login& l) { l.loop = loop; };
}

Option WithClock(std::shared_ptr<runtime::Clock> clock) {
  return [clock = std::move(clock)](Login& l) {
    if (clock) l.clock = clock;
  };
}

std::shared_ptr<Login> Ready(std::initializer_list<Option> options) {
  auto l = std::make_shared<Login>();
  for (const auto& option : options)
    if (option) option(*l);
  if (l->loop != nullptr) {
    net::ClientOptions o;
    o.defaultHeaders = {{"user-agent",
                         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0.0.0 Safari/537.36"}};
    // A passport call that never answers would leave the login screen waiting for ever, so the
    // login client keeps the same 15-second limit as every other client.
    o.timeout = std::chrono::milliseconds(15000);
    o.caFile = l->profile->ca_file;
    o.resolve = l->profile->resolve;
    l->client = std::make_shared<net::HttpClient>(*l->loop, std::move(o));
  }
  if (l->config) l->createdBuvid = ensureBuvid(*l->config);
  return l;
}

}  // namespace login
