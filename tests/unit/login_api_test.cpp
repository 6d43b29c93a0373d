#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "login/api.hpp"
#include "login/option.hpp"
#include "login/security.hpp"
#include "request/api.hpp"
#include "request/sign.hpp"
#include "runtime/clock.hpp"

namespace {

constexpr const char* kSecret = "fedcba9876543210fedcba9876543210";
// The login's local clock: a fake one, 0.9 s into a known second.
constexpr auto kLocalTime = std::chrono::milliseconds(1'711'111'111'900);

login::Login& testLogin(login::Login& l) {
  auto p = std::make_shared<service::Profile>();
  p->passport_host = "passport.svc.test";
  p->app_key = "0123456789abcdef";
  p->app_secret = kSecret;
  l.profile = p;
  l.clock = std::make_shared<runtime::FakeClock>(runtime::TimePoint(kLocalTime));
  l.config = std::make_shared<config::Config>();
  l.config->Account.cookies.Buvid = "XY1a2b3c";
  return l;
}

/// Splits "https://host/path?query&sign=x" and checks the signature independently.
void expectSignedPost(const net::HttpRequest& req, const std::string& path,
                      const std::string& queryBeforeTs) {
  EXPECT_EQ(req.method, "POST");
  ASSERT_TRUE(req.body.has_value());
  EXPECT_EQ(*req.body, "");
  const std::string prefix = "https://passport.svc.test" + path + "?";
  ASSERT_EQ(req.url.compare(0, prefix.size(), prefix), 0) << req.url;
  const std::string query = req.url.substr(prefix.size());
  const auto signAt = query.rfind("&sign=");
  ASSERT_NE(signAt, std::string::npos);
  const std::string unsignedPart = query.substr(0, signAt);
  EXPECT_EQ(query.substr(signAt + 6), request::strMd5(unsignedPart + kSecret));
  ASSERT_EQ(unsignedPart.compare(0, queryBeforeTs.size(), queryBeforeTs), 0) << unsignedPart;
  EXPECT_EQ(unsignedPart.substr(queryBeforeTs.size()), "1711111111");
}

const std::string kCommonAfterAppkey =
    "build=1410001&buvid=XY1a2b3c&c_locale=zh-Hans_CN&channel=voro&device=phone"
    "&local_id=XY1a2b3c&mobi_app=android_hd&platform=android&s_locale=zh-Hans_CN"
    "&spm_id=from_spmid&statistics=%7B%22appId%22%3A5%2C%22platform%22%3A3%2C%22version%22%3A"
    "%221.41.0%22%2C%22abtest%22%3A%22%22%7D&ts=";

TEST(LoginRequests, AuthCodeIsASignedPostWithTheCommonParameters) {
  login::Login l;
  const auto req = login::build::LoginAuthCode(testLogin(l));
  expectSignedPost(req, "/x/passport-tv-login/qrcode/auth_code",
                   "appkey=0123456789abcdef&" + kCommonAfterAppkey);
  EXPECT_TRUE(req.cookies.empty());
}

TEST(LoginRequests, PollAddsTheAuthCodeInNameOrder) {
  login::Login l;
  testLogin(l).authCode = "code 1";
  expectSignedPost(login::build::QrcodePoll(l), "/x/passport-tv-login/qrcode/poll",
                   "appkey=0123456789abcdef&auth_code=code+1&" + kCommonAfterAppkey);
}

TEST(DeviceId, HasTheServiceShape) {
  const std::string a = login::buvid();
  const std::string b = login::buvid();
  ASSERT_EQ(a.size(), 37u);
  EXPECT_EQ(a.substr(0, 2), "XY");
  const std::string u = a.substr(5);
  EXPECT_EQ(a[2], u[2]);
  EXPECT_EQ(a[3], u[12]);
  EXPECT_EQ(a[4], u[22]);
  EXPECT_EQ(u[12], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos);  // RFC 4122 variant
  for (char c : u) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  EXPECT_NE(a, b);
}

TEST(DeviceId, MadeOnlyWhenTheSettingsHaveNone) {
  config::Config cfg;
  const std::string made = login::ensureBuvid(cfg);
  EXPECT_EQ(made.size(), 37u);
  EXPECT_EQ(cfg.Account.cookies.Buvid, made);
  EXPECT_EQ(login::ensureBuvid(cfg), "");
  EXPECT_EQ(cfg.Account.cookies.Buvid, made);
}

net::HttpReply reply(long status, std::string body) {
  net::HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

const char* kConfirmed = R"(  {"code":0,"message":"0","ttl":1,"data":{"is_new":false,"mid":42,
  "access_token":"at","refresh_token":"rt","expires_in":15552000,
  "token_info":{"mid":42,"access_token":"AT-1","refresh_token":"RT-1","expires_in":15552000},
  "cookie_info":{"cookies":[
    {"name":"SESSDATA","value":"S-1","http_only":1,"expires":1},
    {"name":"voro_jct","value":"J-1","http_only":0,"expires":1},
    {"name":"DedeUserID","value":"42","http_only":0,"expires":1},
    {"name":"DedeUserID__ckMd5","value":"M-1","http_only":0,"expires":1},
    {"name":"buvid3","value":"ignored","http_only":0,"expires":1}],
   "domains":[".svc.test"]},"sso":["https://passport.svc.test/api/v2/sso"]}}
)";

TEST(LoginReplies, ConfirmedPollStoresCookiesAndTokens) {
  config::Config cfg;
  cfg.Account.cookies.Sid = config::Secret("old-sid");
  const auto out = login::pollOutcome(reply(200, kConfirmed), cfg);
  EXPECT_EQ(out.kind, login::Outcome::Kind::Done);
  EXPECT_EQ(out.message, "登录成功.");
  EXPECT_EQ(out.response, "");  // the confirmed body holds tokens: never handed out for logging
  const auto& c = cfg.Account.cookies;
  EXPECT_EQ(c.SESSDATA.reveal(), "S-1");
  EXPECT_EQ(c.VoroJct.reveal(), "J-1");
  EXPECT_EQ(c.DedeUserID, "42");
  EXPECT_EQ(c.DedeUserIDCkMd5.reveal(), "M-1");
  EXPECT_EQ(c.Sid.reveal(), "old-sid");  // absent from the reply: kept
  EXPECT_EQ(cfg.Account.AccessKey.reveal(), "AT-1");
  EXPECT_EQ(cfg.Account.RefreshToken.reveal(), "RT-1");
}

TEST(LoginReplies, PollOutcomes) {
  using K = login::Outcome::Kind;
  struct Case {
    const char* name;
    runtime::Result<net::HttpReply> in;
    K kind;
    std::string message;
    std::string response;
  };
  const std::string waiting = R"({"code":86039,"message":"二维码尚未确认","ttl":1})";
  const Case cases[] = {
      {"not yet confirmed", reply(200, " " + waiting + "\n"), K::Pending, "二维码当前状态",
       waiting},
      {"expired", reply(200, R"({"code":86038})"), K::Pending, "二维码当前状态",
       R"({"code":86038})"},
      {"not JSON is no login", reply(200, "<html>"), K::Pending, "二维码当前状态", "<html>"},
      {"server error", reply(502, "bad gateway\n"), K::Refused, "确认二维码状态失败!",
       "bad gateway"},
      {"transport", runtime::Error{"net", "connection refused"}, K::Failed,
       "net: connection refused", ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    const auto out = login::pollOutcome(c.in, cfg);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    EXPECT_EQ(out.response, c.response) << c.name;
    EXPECT_EQ(cfg, config::Config{}) << c.name;  // nothing stored
  }
}

TEST(LoginReplies, AuthCodeOutcomes) {
  using K = login::Outcome::Kind;
  {
    login::Login l;
    const auto out = login::authCodeOutcome(
        reply(200, R"({"code":0,"data":{"url":"https://svc.test/qr?c=ab","auth_code":"ab"}})"), l);
    EXPECT_EQ(out.kind, K::Done);
    EXPECT_EQ(out.message, "获取登录二维码成功.");
    EXPECT_EQ(l.authCode, "ab");
    EXPECT_EQ(l.qrcodeUrl, "https://svc.test/qr?c=ab");
  }
  {
    login::Login l;
    const auto out = login::authCodeOutcome(reply(200, R"({"code":-3,"message":"sign"})"), l);
    EXPECT_EQ(out.kind, K::Refused);
    EXPECT_EQ(out.message, "获取登录二维码失败!");
    EXPECT_EQ(out.response, R"({"code":-3,"message":"sign"})");
  }
  {
    login::Login l;  // code 0 but nothing to show: a refusal, not an empty QR code
    EXPECT_EQ(login::authCodeOutcome(reply(200, R"({"code":0,"data":{}})"), l).kind, K::Refused);
  }
}

}  // namespace
