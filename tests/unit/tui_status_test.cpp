// What the account status replies put in the header, and what Ready makes of the settings.

#include <string>

#include <gtest/gtest.h>

#include "tui/shown_text.hpp"
#include "tui_test_screen.hpp"

namespace {

using tui::ViewText;
namespace c = widgets::colors;

// The rows cover two kinds of result from userInfoTexts. A non-zero code gives the four red
// "unknown" texts. Code 0 gives the normal colours even with fields absent: an empty name and UID,
// the ordinary-user label and a balance of 0.00.
TEST(TuiStatus, NavReplyGivesTheHeaderTexts) {
  struct Case {
    const char* what;
    std::string body;
    ViewText left, middleLeft, middle, middleRight;
    bool vip;
  };
  // 10 << 20 is 10,485,760 characters. The row below uses it for both the name and the membership
  // label, so each must be cut on its own.
  const std::string longName(10 << 20, 'n');
  const ViewText notLeft{"\n状态: 未登录", c::Red};
  const ViewText notUid{"\nUID: 不知道喵~", c::Red};
  const ViewText notVip{"\n身份: 不知道喵~", c::Red};
  const ViewText notWallet{"\n钱包余额: 不知道喵~", c::Red};
  // The last row does carry the name "u", yet an empty name is expected: a reply refused for its
  // nesting reads like one without fields, not like a logged-out one. Balances are shown with two
  // decimals, so 12.5 becomes 12.50.
  const Case cases[] = {
      {"member",
       R"({"code":0,"data":{"uname":"salvo-tester","mid":1234567890123,)"
       R"("vip_label":{"text":"年度大会员"},"wallet":{"bcoin_balance":100}}})",
       {"\n帐号: salvo-tester", c::Green},
       {"\nUID: 1234567890123", c::Blue},
       {"\nVIP: 年度大会员", c::Pink},
       {"\n钱包余额: 100.00", c::Yellow},
       true},
      {"no membership label, balance with one decimal",
       R"({"code":0,"data":{"uname":"u","mid":7,"vip_label":{"text":""},)"
       R"("wallet":{"bcoin_balance":12.5}}})",
       {"\n帐号: u", c::Green},
       {"\nUID: 7", c::Blue},
       {"\nVIP: 普通用户", c::White},
       {"\n钱包余额: 12.50", c::Yellow},
       false},
      {"logged out", R"({"code":-101,"message":"账号未登录","data":{"isLogin":false}})", notLeft,
       notUid, notVip, notWallet, false},
      {"absent fields read as empty and zero",
       R"({"code":0,"data":{}})",
       {"\n帐号: ", c::Green},
       {"\nUID: ", c::Blue},
       {"\nVIP: 普通用户", c::White},
       {"\n钱包余额: 0.00", c::Yellow},
       false},
      {"a name of 10 MB is cut to a line before it reaches the header",
       R"({"code":0,"data":{"uname":")" + longName + R"(","mid":7,"vip_label":{"text":")" +
           longName + R"("},"wallet":{"bcoin_balance":1}}})",
       {"\n帐号: " + longName.substr(0, tui::kShownNameChars) + "…", c::Green},
       {"\nUID: 7", c::Blue},
       {"\nVIP: " + longName.substr(0, tui::kShownNameChars) + "…", c::Pink},
       {"\n钱包余额: 1.00", c::Yellow},
       true},
      {"a uid nested 100 000 deep: the reply is refused whole, not re-serialised",
       R"({"code":0,"data":{"uname":"u","mid":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       {"\n帐号: ", c::Green},
       {"\nUID: ", c::Blue},
       {"\nVIP: 普通用户", c::White},
       {"\n钱包余额: 0.00", c::Yellow},
       false},
  };
  for (const auto& cs : cases) {
    // The row's name marks a failure, as one body is about 20 MB long.
    SCOPED_TRACE(cs.what);
    const auto t = tui::userInfoTexts(cs.body);
    EXPECT_EQ(t.left, cs.left);
    EXPECT_EQ(t.middleLeft, cs.middleLeft);
    EXPECT_EQ(t.middle, cs.middle);
    EXPECT_EQ(t.middleRight, cs.middleRight);
    // The flag follows the label: empty or absent gives false, and a label that had to be cut
    // still gives true.
    EXPECT_EQ(t.vip, cs.vip);
  }
}

TEST(TuiStatus, CouponReplyGivesTheCountOnlyWhenCodeIsZero) {
  auto ok = tui::privilegeTexts(R"({"code":0,"data":{"usable_num":5}})");
  EXPECT_EQ(ok.right, (ViewText{"\n通兑券: 5", c::Green}));
  EXPECT_EQ(ok.usable, 5);
  auto out = tui::privilegeTexts(R"({"code":-101,"message":"账号未登录"})");
  EXPECT_EQ(out.right, (ViewText{"\n通兑券: 不知道喵~", c::Red}));
  // An absent count keeps "not known" apart from a real count of 0.
  EXPECT_FALSE(out.usable.has_value());
}

TEST(TuiReady, EmptySettingsGiveFiveEmptyCookiesAndADeviceIdThatIsLogged) {
  tui_test::Screen s;
  const auto cookies = s.ui->request->cookieList();
  // The loop below indexes five entries, so a shorter list has to end the test here.
  ASSERT_EQ(cookies->size(), 5u);
  const char* names[] = {"SESSDATA", "voro_jct", "DedeUserID", "DedeUserID__ckMd5", "sid"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*cookies)[i].name, names[i]);
    EXPECT_TRUE((*cookies)[i].value.empty());
  }
  const std::string buvid = s.ui->config->Account.cookies.Buvid;
  EXPECT_EQ(buvid.size(), 37u);
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(buvid.rfind("XY", 0), 0u);
  const std::string log = s.logText();
  EXPECT_NE(log.find(R"("level":"WARN")"), std::string::npos);
  // The closing quote after the id ties the record to the whole value, so a truncated or longer id
  // in the log would not match.
  EXPECT_NE(log.find(R"("msg":"已设置设备ID","buvid":")" + buvid + "\""), std::string::npos) << log;
  // Not written to the file until something is saved.
  auto onDisk = config::Read(s.settingsPath());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->Account.cookies.Buvid, "");
}

TEST(TuiReady, AnUnreadableSettingsFileStopsTheStart) {
  const auto dir = std::filesystem::temp_directory_path() / "salvo-tui-bad-settings";
  std::filesystem::create_directories(dir);
  const auto path = (dir / "config.yaml").string();
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before Ready reads it. The list is opened and never closed, which is a YAML syntax error.
  std::ofstream(path) << "purchase: [unclosed\n";
  auto r = tui::Ready(tui::Platform{std::make_shared<widgets::HeadlessBackend>(), nullptr, false},
                      {tui::WithConfig(path)});
  EXPECT_FALSE(r.ok());
  // EXPECT_FALSE does not end the test, so the error is read only if there is one, and the
  // directory is removed either way.
  if (!r.ok()) {
    EXPECT_NE(r.error().text().find("config.yaml"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(TuiRunDeathTest, ALoopThatCannotStartIsAFatalRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again: both must agree on where the log goes.
  const auto dir = std::filesystem::temp_directory_path() / "salvo-tui-run-fatal";
  // A log left by an earlier run could satisfy the checks below by itself. The child also passes
  // through here, but before it writes its own log.
  std::filesystem::remove_all(dir);
  // The empty pattern accepts whatever is printed to stderr; only the exit code 1 is checked here,
  // and the reason is looked for in the log.
  EXPECT_EXIT(
      {
        tui_test::Screen s(120, 40, nullptr, "no terminal here", dir);
        s.ui->Run();
      },
      testing::ExitedWithCode(1), "");
  // The statement above ran in another process, so its log file is what the parent can examine.
  const std::string log = tui_test::readFile(dir / "log" / "card.log");
  EXPECT_NE(log.find(R"("level":"FATAL")"), std::string::npos) << log;
  EXPECT_NE(log.find("no terminal here"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
