#include "login/api.hpp"

#include "net/json_path.hpp"
#include "request/api.hpp"
#include "request/parameter.hpp"

namespace login {

namespace {

constexpr std::string_view kAuthCodePath = "/x/passport-tv-login/qrcode/auth_code";
constexpr std::string_view kPollPath = "/x/passport-tv-login/qrcode/poll";

net::HttpRequest passportPost(const Login& login, std::string_view path,
                              const request::Params& params) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = "https://" + login.profile->passport_host;
  req.url += path;
  req.url += "?";
  req.url += login.signQuery(params);
  req.body = std::string();
  return req;
}

/// `code` of a reply body; an absent code reads as 0, as everywhere in the program.
int64_t codeOf(const nlohmann::json& j) {
  if (!j.is_object()) return 0;
  const auto it = j.find("code");
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

std::string textAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return "";
    const auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_number()) return cur->dump();
  return "";
}

}  // namespace

std::string trimmed(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = body.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  const auto last = body.find_last_not_of(kSpace);
  return std::string(body.substr(first, last - first + 1));
}

request::Params Login::commonParams() const {
  const std::string device = config ? config->Account.cookies.Buvid : std::string();
  return request::Params{
      {"appkey", profile->app_key},
      {"build", "1410001"},
      {"buvid", device},
      {"c_locale", "zh-Hans_CN"},
      {"channel", "voro"},
      {"device", "phone"},
      {"local_id", device},
      {"mobi_app", "android_hd"},
      {"platform", "android"},
      {"s_locale", "zh-Hans_CN"},
      {"spm_id", "from_spmid"},
      {"statistics", request::toJson(request::Statistic{
                         .AppId = 5, .Platform = 3, .Version = "1.41.0", .Abtest = ""})},
      {"ts", std::to_string(request::localUnixSeconds(*clock))},
  };
}

void applyConfirmed(const nlohmann::json& reply, config::Config& cfg) {
  auto& c = cfg.Account.cookies;
  const nlohmann::json* list = nullptr;
  if (reply.is_object() && reply.contains("data") && reply["data"].is_object()) {
    const auto& data = reply["data"];
    if (data.contains("cookie_info") && data["cookie_info"].is_object() &&
        data["cookie_info"].contains("cookies") && data["cookie_info"]["cookies"].is_array())
      list = &data["cookie_info"]["cookies"];
  }
  if (list != nullptr) {
    for (const auto& cookie : *list) {
      if (!cookie.is_object()) continue;
      const std::string name = textAt(cookie, {"name"});
      config::Secret value(textAt(cookie, {"value"}));
      if (name == "SESSDATA")
        c.SESSDATA = std::move(value);
      else if (name == "voro_jct")
        c.VoroJct = std::move(value);
      else if (name == "DedeUserID")
        c.DedeUserID = value.reveal();
      else if (name == "DedeUserID__ckMd5")
        c.DedeUserIDCkMd5 = std::move(value);
      else if (name == "sid")
        c.Sid = std::move(value);
    }
  }
  cfg.Account.AccessKey = config::Secret(textAt(reply, {"data", "token_info", "access_token"}));
  cfg.Account.RefreshToken = config::Secret(textAt(reply, {"data", "token_info", "refresh_token"}));
}

Outcome authCodeOutcome(const runtime::Result<net::HttpReply>& reply, Login& login) {
  using K = Outcome::Kind;
  if (!reply) return {K::Failed, reply.error().text(), ""};
  const std::string body = trimmed(reply->body);
  const auto j = net::parseBounded(body);
  if (reply->status == 200 && !j.is_discarded() && codeOf(j) == 0) {
    login.authCode = textAt(j, {"data", "auth_code"});
    login.qrcodeUrl = textAt(j, {"data", "url"});
    if (!login.authCode.empty() && !login.qrcodeUrl.empty())
      return {K::Done, "获取登录二维码成功.", ""};
  }
  return {K::Refused, "获取登录二维码失败!", body};
}

Outcome pollOutcome(const runtime::Result<net::HttpReply>& reply, config::Config& cfg) {
  using K = Outcome::Kind;
  if (!reply) return {K::Failed, reply.error().text(), ""};
  const std::string body = trimmed(reply->body);
  if (reply->status != 200) return {K::Refused, "确认二维码状态失败!", body};
  const auto j = net::parseBounded(body);
  // Only a JSON reply with code 0 confirms: a garbled body must not pass for a login.
  if (j.is_discarded() || !j.is_object() || codeOf(j) != 0)
    return {K::Pending, "二维码当前状态", body};
  applyConfirmed(j, cfg);
  return {K::Done, "登录成功.", ""};
}

namespace build {

net::HttpRequest LoginAuthCode(const Login& login) {
  return passportPost(login, kAuthCodePath, login.commonParams());
}

net::HttpRequest QrcodePoll(const Login& login) {
  auto params = login.commonParams();
  params.emplace("auth_code", login.authCode);
  return passportPost(login, kPollPath, params);
}

}  // namespace build
}  // namespace login
