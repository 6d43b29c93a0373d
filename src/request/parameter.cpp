#include "request/parameter.hpp"

#include <nlohmann/json.hpp>

#include "request/option.hpp"
#include "request/sign.hpp"

namespace request {

std::string toJson(const Statistic& s) {
  nlohmann::ordered_json j;
  j["appId"] = s.AppId;
  j["platform"] = s.Platform;
  j["version"] = s.Version;
  j["abtest"] = s.Abtest;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string mobileUserAgent(std::string_view appVersion, std::string_view appBuildVersion,
                            std::string_view contactEmail) {
  std::string ua = "Mozilla/5.0 VoroDroid/";
  ua += appVersion;
  ua += " (";
  ua += contactEmail;
  ua += ") os/android model/M2011K2G mobi_app/android build/";
  ua += appBuildVersion;
  ua += " channel/bilih5 innerVer/8210210 osVer/14 network/2";
  return ua;
}

std::string auroraEid(std::string_view userId, std::string_view key) {
  if (userId.empty() || key.empty()) return "";
  std::string mixed(userId);
  for (std::size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = static_cast<char>(static_cast<unsigned char>(mixed[i]) ^
                                 static_cast<unsigned char>(key[i % key.size()]));
  return base64(mixed);
}

std::string Request::getStatistics() const {
  return toJson(Statistic{.AppId = 1, .Platform = 3, .Version = appVersion, .Abtest = ""});
}

net::Headers Request::drawHeaders() const {
  return drawHeaders(*account());
}

net::Headers Request::drawHeaders(const config::Account& account) const {
  return {
      {"user-agent", mobileUserAgent(appVersion, appBuildVersion, profile->contact_email)},
      {"x-bili-aurora-zone", ""},
      {"x-bili-gaia-vtoken", ""},
      {"voro-http-engine", "cronet"},
      {"buvid", account.cookies.Buvid},
      {"x-bili-aurora-eid", getXVoroAuroraEid(account)},
      {"x-bili-mid", account.cookies.DedeUserID},
  };
}

std::string Request::getXVoroAuroraEid() const {
  return getXVoroAuroraEid(*account());
}

std::string Request::getXVoroAuroraEid(const config::Account& account) const {
  return auroraEid(account.cookies.DedeUserID, profile->aurora_key);
}

std::string Request::signQuery(const Params& params) const {
  return request::signQuery(params, profile->app_secret);
}

}  // namespace request

namespace request {

Cookies accountCookies(const config::Config& cfg) {
  return accountCookies(cfg.Account);
}

Cookies accountCookies(const config::Account& account) {
  const auto& c = account.cookies;
  return {
      {"SESSDATA", c.SESSDATA},
      {"voro_jct", c.VoroJct},
      {"DedeUserID", config::Secret(c.DedeUserID)},
      {"DedeUserID__ckMd5", c.DedeUserIDCkMd5},
      {"sid", c.Sid},
  };
}

std::vector<std::pair<std::string, std::string>> wireCookies(const Cookies& list) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list.size());
  for (const auto& c : list) out.emplace_back(c.name, c.value.reveal());
  return out;
}

std::shared_ptr<const Credentials> Request::credentials() const {
  return credentials_.load();
}

// The views share ownership of the whole snapshot, so each stays valid after a replacement.
std::shared_ptr<const config::Account> Request::account() const {
  auto c = credentials_.load();
  return std::shared_ptr<const config::Account>(c, &c->account);
}

std::shared_ptr<const Cookies> Request::cookieList() const {
  auto c = credentials_.load();
  return std::shared_ptr<const Cookies>(c, &c->cookies);
}

void Request::setAccount(config::Account account) {
  Cookies cookies = accountCookies(account);
  credentials_.store(
      std::make_shared<const Credentials>(Credentials{std::move(account), std::move(cookies)}));
}

void Request::setCookies(Cookies list) {
  // A read-modify-write: the compare-exchange keeps an account set meanwhile from being lost.
  auto current = credentials_.load();
  for (;;) {
    auto next = std::make_shared<const Credentials>(Credentials{current->account, list});
    if (credentials_.compare_exchange_weak(current, std::move(next))) return;
  }
}

void Request::shareCredentialsOf(const Request& base) {
  credentials_.store(base.credentials_.load());
}

}  // namespace request
