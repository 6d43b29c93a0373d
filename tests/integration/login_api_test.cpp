// QR-code login against the emulator: the passport requests as received (signatures recomputed
// here), the poll states, and the stored account that then passes the account status call.

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "emulator_fixture.hpp"
#include "login/option.hpp"
#include "request/api.hpp"
#include "request/option.hpp"

namespace {

using login::Outcome;
using salvo_test::json;

// Returns the digest as lowercase hex, high nibble first, so a byte 0x0f becomes "0f". The buffer
// has room for the largest digest EVP knows. EVP_Digest sets n to the bytes really written, 16 for
// MD5, which gives 32 characters.
std::string md5Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) (out += kHex[d[i] >> 4]) += kHex[d[i] & 15];
  return out;
}

// Drives the asynchronous login client from a blocking test body. The loop runs on its own thread,
// run() hands it one operation and waits, and the tests then read the emulator's journal and cfg_,
// into which the login writes its results.
class LoginTest : public salvo_test::EmulatorTest {
 protected:
  void SetUp() override {
    salvo_test::EmulatorTest::SetUp();
    // Without a usable emulator nothing below can be filled in. The thread is then never started,
    // which is why TearDown asks joinable() first.
    if (IsSkipped() || HasFatalFailure()) return;
    thread_ = std::thread([this] { loop_.run(); });
    keys_ = emu().keys();
    const auto& i = emu().info();
    auto p = std::make_shared<service::Profile>();
    p->api_host = i.apiHost;
    p->passport_host = i.passportHost;
    p->web_origin = i.webOrigin;
    p->ca_file = i.caFile;
    p->app_key = keys_["app_key"];
    p->app_secret = keys_["app_secret"];
    // Both host names are pinned to the emulator's first address, so the requests keep the real
    // names without a DNS look-up.
    for (const auto& host : {i.apiHost, i.passportHost}) p->resolve[host] = i.addresses.at(0);
    profile_ = p;
    cfg_ = std::make_shared<config::Config>();  // first start: no Buvid, no cookies
  }
  void TearDown() override {
    // The guard must go before the join: while it lives, loop_.run() does not return even when
    // idle, and the join would wait forever.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  template <class T>
  T run(std::function<asio::awaitable<T>()> op) {
    // A future needs a default-constructible value; a Result has none.
    auto wrapped = [op = std::move(op)]() -> asio::awaitable<std::optional<T>> {
      // The value is wrapped as it is returned, so the optional is filled whenever get() returns,
      // and an exception from the operation is rethrown there instead.
      co_return co_await op();
    };
    // Blocks the calling thread until the loop thread has finished the operation. Called from the
    // loop thread itself, it would deadlock.
    return *asio::co_spawn(loop_, std::move(wrapped), asio::use_future).get();
  }

  /// Checks one passport request as received and returns its decoded parameters.
  std::map<std::string, std::string> checkPassport(const json& e, const std::string& path) {
    // EXPECT is used throughout because gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["host"], emu().info().passportHost);
    EXPECT_EQ(e["path"], path);
    EXPECT_EQ(e["body"], "");
    const std::string raw = e["raw_query"];
    const auto at = raw.rfind("&sign=");
    EXPECT_NE(at, std::string::npos);
    // The signature covers the query exactly as sent, still percent-encoded, with the secret
    // appended directly and no separator. The 6 skips the length of "&sign=", and whatever follows
    // must be the signature alone, so sign has to come last.
    EXPECT_EQ(raw.substr(at + 6),
              md5Hex(raw.substr(0, at) + keys_["app_secret"].get<std::string>()));
    for (const auto& h : e["headers"])
      if (h[0] == "user-agent") {
        EXPECT_EQ(h[1],
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Safari/537.36");
      }
    EXPECT_TRUE(e["cookies"].empty());
    // Names in ascending order, each once.
    std::map<std::string, std::string> params;
    std::string last;
    size_t pos = 0;
    const std::string unsignedPart = raw.substr(0, at);
    // For "a=1&b=2" (size 7) pos goes 0, 4, 8. The last pair has no '&', so amp becomes the size
    // and the next pos passes it, which ends the loop.
    while (pos <= unsignedPart.size()) {
      auto amp = unsignedPart.find('&', pos);
      if (amp == std::string::npos) amp = unsignedPart.size();
      const std::string pair = unsignedPart.substr(pos, amp - pos);
      const auto eq = pair.find('=');
      const std::string name = pair.substr(0, eq);
      // Strictly less proves both rules at once: a repeated name would equal last and fail.
      EXPECT_LT(last, name);
      last = name;
      // Values stay percent-encoded, so callers compare against encoded text, as the statistics
      // check does.
      params[name] = pair.substr(eq + 1);
      pos = amp + 1;
    }
    return params;
  }

  // Declared before work_, whose initializer takes this loop's executor.
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
  json keys_;
  std::shared_ptr<const service::Profile> profile_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(LoginTest, CodeThenPollsUntilConfirmedThenTheAccountIsKnown) {
  auto l =
      login::Ready({login::WithConfig(cfg_), login::WithProfile(profile_), login::WithLoop(loop_)});
  // Read after Ready, which fills in the missing Buvid in the shared configuration.
  const std::string device = cfg_->Account.cookies.Buvid;
  ASSERT_EQ(device.size(), 37u);
  EXPECT_EQ(l->createdBuvid, device);

  const Outcome code = run<Outcome>([&]() { return l->LoginAuthCode(); });
  ASSERT_EQ(code.kind, Outcome::Kind::Done) << code.message << " " << code.response;
  EXPECT_FALSE(l->qrcodeUrl.empty());
  // The journal's last entry is this request only until another one is sent, so it is checked
  // straight after the call.
  auto params = checkPassport(emu().journal().back(), "/x/passport-tv-login/qrcode/auth_code");
  // The count leaves out sign, which checkPassport cuts off.
  EXPECT_EQ(params.size(), 13u);
  EXPECT_EQ(params["appkey"], keys_["app_key"]);
  EXPECT_EQ(params["buvid"], device);
  EXPECT_EQ(params["local_id"], device);
  EXPECT_EQ(params["build"], "1410001");
  EXPECT_EQ(params["mobi_app"], "android_hd");
  EXPECT_EQ(params["statistics"],
            "%7B%22appId%22%3A5%2C%22platform%22%3A3%2C%22version%22%3A%221.41.0%22%2C%22abtest"
            "%22%3A%22%22%7D");
  EXPECT_LE(std::abs(std::stoll(params["ts"]) - request::localUnixSeconds()), 2);

  // The scenario confirms on the third poll.
  std::vector<Outcome::Kind> kinds;
  for (int i = 0; i < 3; ++i) {
    const Outcome o = run<Outcome>([&]() { return l->QrcodePoll(); });
    kinds.push_back(o.kind);
    if (o.kind == Outcome::Kind::Pending) {
      EXPECT_EQ(o.message, "二维码当前状态");
      // Matches the start of the code only, so 86038 fits as well as other codes beginning with
      // 86.
      EXPECT_NE(o.response.find("\"code\":86"), std::string::npos) << o.response;
    }
    auto p = checkPassport(emu().journal().back(), "/x/passport-tv-login/qrcode/poll");
    EXPECT_EQ(p["auth_code"], l->authCode);
    EXPECT_EQ(p.size(), 14u);
  }
  EXPECT_EQ(kinds, (std::vector<Outcome::Kind>{Outcome::Kind::Pending, Outcome::Kind::Pending,
                                               Outcome::Kind::Done}));

  // The emulator's own account is the reference: each stored cookie and token must equal what the
  // service holds.
  const json account = emu().service("state")["state"]["account"];
  const auto& c = cfg_->Account.cookies;
  EXPECT_EQ(c.SESSDATA.reveal(), account["cookies"]["SESSDATA"]);
  EXPECT_EQ(c.VoroJct.reveal(), account["cookies"]["voro_jct"]);
  EXPECT_EQ(c.DedeUserID, account["cookies"]["DedeUserID"]);
  EXPECT_EQ(c.DedeUserIDCkMd5.reveal(), account["cookies"]["DedeUserID__ckMd5"]);
  EXPECT_EQ(c.Sid.reveal(), account["cookies"]["sid"]);
  EXPECT_EQ(cfg_->Account.AccessKey.reveal(), account["access_token"]);
  EXPECT_EQ(cfg_->Account.RefreshToken.reveal(), account["refresh_token"]);

  // The base client rebuilt from the stored cookies is logged in.
  auto base = request::New(
      {request::WithConfig(cfg_), request::WithProfile(profile_), request::WithLoop(loop_)});
  auto nav = run<request::Reply>([&]() { return base->Nav(); });
  ASSERT_TRUE(nav.ok()) << nav.error().text();
  // A reply that arrived may still carry an error, so the code in its body is checked too.
  EXPECT_EQ(json::parse(nav->body)["code"], 0) << nav->body;
}

TEST_F(LoginTest, ExpiredCodeKeepsPollingPendingAndStoresNothing) {
  // Set before Ready, which must keep an existing Buvid and report none created.
  cfg_->Account.cookies.Buvid = "XYkeep";
  auto l =
      login::Ready({login::WithConfig(cfg_), login::WithProfile(profile_), login::WithLoop(loop_)});
  EXPECT_EQ(l->createdBuvid, "");
  EXPECT_EQ(cfg_->Account.cookies.Buvid, "XYkeep");
  ASSERT_EQ(run<Outcome>([&]() { return l->LoginAuthCode(); }).kind, Outcome::Kind::Done);
  // Switched on after the code was obtained, so that only the polls meet the expiry.
  emu().service("set_login", {{"expire", true}});
  // One poll more than the three that complete a normal login, so a late confirmation would show.
  for (int i = 0; i < 4; ++i) {
    const Outcome o = run<Outcome>([&]() { return l->QrcodePoll(); });
    EXPECT_EQ(o.kind, Outcome::Kind::Pending);
    EXPECT_NE(o.response.find("86038"), std::string::npos);
  }
  EXPECT_TRUE(cfg_->Account.cookies.SESSDATA.empty());
  EXPECT_TRUE(cfg_->Account.AccessKey.empty());
}

TEST_F(LoginTest, WrongSecretIsRefusedByTheService) {
  // A copy, since the shared profile is const. Only the secret differs, so the refusal comes from
  // the signature.
  auto wrong = std::make_shared<service::Profile>(*profile_);
  wrong->app_secret = "ffffffffffffffffffffffffffffffff";
  auto l =
      login::Ready({login::WithConfig(cfg_), login::WithProfile(wrong), login::WithLoop(loop_)});
  const Outcome o = run<Outcome>([&]() { return l->LoginAuthCode(); });
  EXPECT_EQ(o.kind, Outcome::Kind::Refused);
  EXPECT_EQ(o.message, "获取登录二维码失败!");
  EXPECT_NE(o.response.find("\"code\":-3"), std::string::npos) << o.response;
}

TEST_F(LoginTest, ServerErrorOnPollIsRefusedNotPending) {
  auto l =
      login::Ready({login::WithConfig(cfg_), login::WithProfile(profile_), login::WithLoop(loop_)});
  ASSERT_EQ(run<Outcome>([&]() { return l->LoginAuthCode(); }).kind, Outcome::Kind::Done);
  emu().fault("/x/passport-tv-login/qrcode/poll", "status", 1, {{"status", 502}});
  const Outcome o = run<Outcome>([&]() { return l->QrcodePoll(); });
  // A 502 is still an answer from the service, hence Refused. The connection reset below brings no
  // answer at all and gives Failed.
  EXPECT_EQ(o.kind, Outcome::Kind::Refused);
  EXPECT_EQ(o.message, "确认二维码状态失败!");
  emu().fault("/x/passport-tv-login/qrcode/poll", "reset");
  EXPECT_EQ(run<Outcome>([&]() { return l->QrcodePoll(); }).kind, Outcome::Kind::Failed);
}

}  // namespace
