// The service profile: where it is found, defaults, every key, errors, and warnings that never
// carry the signing values.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/profile.hpp"
#include "temp_dir_test.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a directory of its own in which service.yaml can be placed. Load is handed the
// path of a settings file and has to find the profile from it; the tests that call Load never
// create that settings file.
class ServiceProfile : public unit_test::TempDirTest {
 protected:
  // An empty `where` means the test's own directory. Opening the stream truncates, so a loop can
  // call this repeatedly and replace the previous text, and the temporary stream is closed at the
  // end of the statement, before Load reads the file.
  void put(const std::string& text, const fs::path& where = {}) const {
    std::ofstream((where.empty() ? dir_ : where) / "service.yaml") << text;
  }
  std::string settings() const { return (dir_ / "config.yaml").string(); }

  // Puts the warnings into one text, so a check can demand that a value appears in none of them.
  static std::string joined(const std::vector<std::string>& warnings) {
    std::string all;
    for (const auto& w : warnings) all += w + "\n";
    return all;
  }
};

TEST_F(ServiceProfile, MissingFileGivesDefaultsAndWarnings) {
  auto loaded = service::Load(settings());
  ASSERT_TRUE(loaded) << loaded.error().text();
  const service::Profile defaults;
  EXPECT_EQ(loaded->profile.api_host, defaults.api_host);
  EXPECT_EQ(loaded->profile.dns_resolvers, defaults.dns_resolvers);
  EXPECT_EQ(loaded->profile.ntp_server, defaults.ntp_server);
  EXPECT_TRUE(loaded->profile.app_key.empty());
  // One warning for the missing file and one naming the three signing values, which have no
  // defaults to fall back on.
  ASSERT_EQ(loaded->warnings.size(), 2u);
  EXPECT_THAT(loaded->warnings[0], HasSubstr("not found"));
  EXPECT_THAT(loaded->warnings[1], HasSubstr("app_key, app_secret, aurora_key"));
  EXPECT_FALSE(fs::exists(dir_ / "service.yaml")) << "the profile is never written";
}

TEST_F(ServiceProfile, EveryKeyIsRead) {
  // The file has to exist, because a ca_file that cannot be found is an error rather than a
  // warning.
  std::ofstream(dir_ / "ca.pem") << "pem";
  // The quotes are needed YAML: a bare * would start an alias, and a bare [ inside the list would
  // open a nested list.
  put(R"(api_host: api.test
passport_host: passport.test
pay_host: pay.test
web_origin: https://www.test
cert_name: "*.test"
app_key: k-123
app_secret: s-456
aurora_key: a-789
contact_email: me@test
logo_url: https://logo.test/x.png
dns_resolvers: [127.0.0.2:5353, "[::1]:53"]
ntp_server: 127.0.0.9:1123
ca_file: ca.pem
resolve:
  api.test: 127.0.0.2
  pay.test: 127.0.0.3
)");
  auto loaded = service::Load(settings());
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto& p = loaded->profile;
  EXPECT_EQ(p.api_host, "api.test");
  EXPECT_EQ(p.passport_host, "passport.test");
  EXPECT_EQ(p.pay_host, "pay.test");
  EXPECT_EQ(p.web_origin, "https://www.test");
  EXPECT_EQ(p.cert_name, "*.test");
  EXPECT_EQ(p.app_key, "k-123");
  EXPECT_EQ(p.app_secret, "s-456");
  EXPECT_EQ(p.aurora_key, "a-789");
  EXPECT_EQ(p.contact_email, "me@test");
  EXPECT_EQ(p.logo_url, "https://logo.test/x.png");
  EXPECT_EQ(p.dns_resolvers, (std::vector<std::string>{"127.0.0.2:5353", "[::1]:53"}));
  EXPECT_EQ(p.ntp_server, "127.0.0.9:1123");
  // The relative name is resolved against the profile's directory; this test does not change the
  // working directory.
  EXPECT_EQ(p.ca_file, (dir_ / "ca.pem").string()) << "found beside the profile";
  EXPECT_EQ(p.resolve, (std::map<std::string, std::string>{{"api.test", "127.0.0.2"},
                                                           {"pay.test", "127.0.0.3"}}));
  EXPECT_TRUE(loaded->warnings.empty()) << joined(loaded->warnings);
}

TEST_F(ServiceProfile, PartialFileKeepsDefaultsAndNamesOnlyMissingSigningKeys) {
  // Here api_host has no value at all, which keeps the default. An explicit empty string is
  // refused instead, as the bad values test shows.
  put("app_key: the-key-value\napi_host:\napp_secret: the-secret-value\nfavourite_colour: blue\n");
  auto loaded = service::Load(settings());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->profile.api_host, service::Profile{}.api_host) << "an empty key is a default";
  EXPECT_EQ(loaded->profile.app_key, "the-key-value");
  const std::string all = joined(loaded->warnings);
  EXPECT_THAT(all, HasSubstr("unknown key \"favourite_colour\""));
  // The two signing keys that are set must not be listed, so the missing one follows directly
  // after "has no".
  EXPECT_THAT(all, HasSubstr("has no aurora_key"));
  EXPECT_THAT(all, Not(HasSubstr("the-key-value")));
  EXPECT_THAT(all, Not(HasSubstr("the-secret-value")));
  // The value of an unknown key is kept out as well, since a misspelt key could hold a signing
  // value.
  EXPECT_THAT(all, Not(HasSubstr("blue")));
}

TEST_F(ServiceProfile, FoundBesideTheSettingsFileWhereverThatIs) {
  fs::create_directories(dir_ / "sub");
  put("api_host: top\n");
  put("api_host: nested\n", dir_ / "sub");
  // Gives the relative paths below a known base; the fixture moves back when the test ends.
  fs::current_path(dir_);
  // The first row has no directory part, so the profile must come from the current directory. The
  // last row uses another settings name, showing that only the directory matters.
  struct Case {
    std::string settings;
    const char* host;
  } cases[] = {
      {"config.yaml", "top"},
      {"sub/config.yaml", "nested"},
      {(dir_ / "sub" / "other.yaml").string(), "nested"},
  };
  for (const auto& c : cases) {
    auto loaded = service::Load(c.settings);
    ASSERT_TRUE(loaded) << c.settings << ": " << loaded.error().text();
    EXPECT_EQ(loaded->profile.api_host, c.host) << c.settings;
  }
}

TEST_F(ServiceProfile, BadValuesAreErrorsNamingTheKey) {
  struct Case {
    const char* text;
    const char* wantInError;
  } cases[] = {
      {"api_host: [a, b]\n", "api_host (line 1, column 11): expected a text"},
      {"api_host: \"\"\n", "api_host (line 1, column 11): must not be empty"},
      {"dns_resolvers: 1.1.1.1:53\n", "dns_resolvers (line 1, column 16): expected a list"},
      {"dns_resolvers: [1.1.1.1]\n", "expected ip:port, got \"1.1.1.1\""},
      {"dns_resolvers: [\"1.1.1.1:0\"]\n", "expected ip:port"},
      {"dns_resolvers: [\"::1:53\"]\n", "expected ip:port"},
      {"dns_resolvers: []\n", "needs at least one resolver"},
      {"ntp_server: ntp.test\n", "ntp_server: \"ntp.test\" is not host:port"},
      {"resolve: [a]\n", "resolve (line 1, column 10): expected a mapping"},
      {"resolve:\n  api.test: \"\"\n", "resolve (line 2, column 3): expected host: address"},
      {"ca_file: missing.pem\n", "missing.pem: No such file or directory"},
      {"- a\n", "must be a YAML mapping"},
      {"api_host: [\n", "yaml-cpp: error at line"},
      // Megabytes of keys would take seconds and gigabytes to decode.
      {nullptr, "bytes, more than the 262144 bytes it may hold"},
  };
  std::string junk;
  // Stops at 307200 bytes or just above, over the limit of 262144. Each line is valid YAML with a
  // key of its own, so the size is the only reason to refuse it.
  for (int i = 0; junk.size() < (300 << 10); ++i) junk += "k" + std::to_string(i) + ": v\n";
  for (const auto& c : cases) {
    const std::string text = c.text ? c.text : junk;
    put(text);
    auto loaded = service::Load(settings());
    ASSERT_FALSE(loaded) << c.wantInError;
    EXPECT_THAT(loaded.error().text(), HasSubstr(c.wantInError)) << c.wantInError;
    // Whatever the cause, the message must also name the file, so the user knows which one to
    // correct.
    EXPECT_THAT(loaded.error().text(), HasSubstr("service.yaml")) << c.wantInError;
  }
}

// The profile is never taken for settings: its own path, a link to it, any file of its name.
TEST_F(ServiceProfile, IsProfileKnowsTheProfileUnderAnyName) {
  // An empty profile has no content to recognise it by, so the link below can only be matched
  // through the file it points to.
  put("");
  fs::create_symlink(dir_ / "service.yaml", dir_ / "config.yaml");
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "settings.yaml") << "purchase: {count: 1}\n";
  // Both false rows matter: settings.yaml exists with settings in it, while other.yaml does not
  // exist, so a missing file alone does not count as the profile.
  const struct {
    fs::path path;
    bool profile;
  } cases[] = {{dir_ / "service.yaml", true},
               {dir_ / "config.yaml", true},           // a link to the profile, empty as it is
               {dir_ / "sub" / "service.yaml", true},  // not there yet: the name says it
               {dir_ / "sub" / "settings.yaml", false},
               {dir_ / "other.yaml", false}};
  for (const auto& c : cases) EXPECT_EQ(service::IsProfile(c.path.string()), c.profile) << c.path;
}

}  // namespace
