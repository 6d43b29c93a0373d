#include "request/option.hpp"

#include <utility>

namespace request {

namespace {

constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";

std::shared_ptr<net::HttpClient> makeClient(asio::io_context* loop, net::ClientOptions options) {
  if (loop == nullptr) return nullptr;
  return std::make_shared<net::HttpClient>(*loop, std::move(options));
}

/// The fields a copy takes from its base; `spuId` and `proxyUrl` start afresh.
std::shared_ptr<Request> copyOf(const Request& base) {
  auto copy = std::make_shared<Request>();
  copy->logger = base.logger;
  copy->shareCredentialsOf(base);
  copy->count.store(base.count.load());
  copy->bp = base.bp;
  copy->goodsId = base.goodsId;
  copy->activityId = base.activityId;
  copy->lotteryId = base.lotteryId;
  copy->saleTime = base.saleTime;
  copy->appVersion = base.appVersion;
  copy->appBuildVersion = base.appBuildVersion;
  copy->profile = base.profile;
  copy->loop = base.loop;
  copy->clock = base.clock;
  return copy;
}

}  // namespace

std::shared_ptr<Request> RunCopy(const Request& base) {
  auto copy = copyOf(base);
  copy->client = base.client;
  copy->spuId = base.spuId;
  copy->proxyUrl = base.proxyUrl;
  return copy;
}

Option WithConfig(std::shared_ptr<config::Config> cfg) {
  return [cfg = std::move(cfg)](Request& r) {
    if (cfg) r.setAccount(cfg->Account);
  };
}

Option WithLogger(std::shared_ptr<logger::Logger> log) {
  return [log = std::move(log)](Request& r) { r.logger = log; };
}

Option WithProfile(std::shared_ptr<const service::Profile> profile) {
  return [profile = std::move(profile)](Request& r) {
    if (profile) r.profile = profile;
  };
}

Option WithLoop(asio::io_context& loop) {
  return [loop = &loop](Request& r) { r.loop = loop; };
}

Option WithClock(std::shared_ptr<runtime::Clock> clock) {
  return [clock = std::move(clock)](Request& r) {
    if (clock) r.clock = clock;
  };
}

net::ClientOptions defaultClientOptions(const service::Profile& profile) {
  net::ClientOptions o;
  o.timeout = std::chrono::milliseconds(15000);
  o.defaultHeaders = {{"user-agent", std::string(kDesktopUserAgent)},
                      {"referer", profile.web_origin}};
  o.caFile = profile.ca_file;
  o.resolve = profile.resolve;
  return o;
}

std::shared_ptr<Request> New(std::initializer_list<Option> options) {
  auto r = std::make_shared<Request>();
  for (const auto& option : options)
    if (option) option(*r);
  r->client = makeClient(r->loop, defaultClientOptions(*r->profile));
  return r;
}

std::shared_ptr<Request> NewRequest(const Request& base, std::optional<std::string> address) {
  auto copy = copyOf(base);
  net::ClientOptions o = defaultClientOptions(*copy->profile);
  if (address) {
    o.transport = net::Transport::PinnedHttp1;
    o.pinnedAddress = net::addressText(*address);
    // The dialler ignores the URL's host: it checks the certificate against the wildcard name.
    o.tlsServerName = copy->profile->cert_name;
  }
  copy->client = makeClient(copy->loop, std::move(o));
  return copy;
}

std::shared_ptr<Request> NewRequest2(const Request& base, std::optional<std::string> address,
                                     std::string proxyUrl) {
  auto copy = copyOf(base);
  net::ClientOptions o = defaultClientOptions(*copy->profile);
  if (address) {
    o.transport = net::Transport::PinnedHttp2;
    o.pinnedAddress = net::addressText(*address);
    // Sent as the TLS server name and checked against the certificate, as NewRequest does.
    o.tlsServerName = copy->profile->cert_name;
  }
  o.proxy = proxyUrl;
  copy->proxyUrl = std::move(proxyUrl);
  copy->client = makeClient(copy->loop, std::move(o));
  return copy;
}

}  // namespace request
