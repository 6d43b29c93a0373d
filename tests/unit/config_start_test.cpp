// Start-up with a settings file that will not do: the service profile named with -c is refused
// and kept; a settings file open to other users is said on the home screen and in the log until
// a save closes it; the account's values are hidden from the log from the first record on.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "temp_dir_test.hpp"
#include "tui/ui.hpp"
#include "widgets/widgets.hpp"

namespace {

namespace fs = std::filesystem;

class SettingsStart : public unit_test::TempDirTest {
 protected:
  runtime::Result<std::shared_ptr<tui::UI>> start(const fs::path& settings) {
    backend_ = std::make_shared<widgets::HeadlessBackend>(120, 40);
    logger::RotationOptions rotation;
    rotation.directory = (dir_ / "log").string();
    log_ = logger::New("card.log", true, true, rotation);
    return tui::Ready(tui::Platform{backend_, nullptr, false},
                      {tui::WithLogger(log_), tui::WithConfig(settings.string())});
  }
  static std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string logText() {
    log_->flush();
    return slurp(dir_ / "log" / "card.log");
  }
  static std::string notes(const tui::UI& ui) {
    std::string all;
    for (const auto& note : ui.startNotes()) all += note.text + "\n";
    return all;
  }

  std::shared_ptr<widgets::HeadlessBackend> backend_;
  std::shared_ptr<logger::Logger> log_;
};

const char* const kProfile = "api_host: api.salvo.test\napp_key: k\napp_secret: s\naurora_key: a\n";

TEST_F(SettingsStart, TheServiceProfileIsNeverTakenForSettings) {
  std::ofstream(dir_ / "service.yaml") << kProfile;
  std::ofstream(dir_ / "empty-service.yaml");
  fs::create_directory(dir_ / "other");
  std::ofstream(dir_ / "other" / "service.yaml");  // empty: what it holds would pass
  fs::create_symlink(dir_ / "other" / "service.yaml", dir_ / "config.yaml");
  for (const fs::path& settings : {dir_ / "service.yaml", dir_ / "config.yaml"}) {
    SCOPED_TRACE(settings);
    const std::string before = slurp(settings);
    auto ui = start(settings);
    ASSERT_FALSE(ui);
    EXPECT_EQ(ui.error().text().rfind(settings.string() + ": is a service profile", 0), 0u)
        << ui.error().text();
    EXPECT_EQ(slurp(settings), before);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.yaml"));
  // Another program's YAML through a link is refused by what it holds.
  fs::remove(dir_ / "config.yaml");
  std::ofstream(dir_ / "compose.yaml") << "services:\n  web: {}\n";
  fs::create_symlink(dir_ / "compose.yaml", dir_ / "config.yaml");
  auto foreign = start(dir_ / "config.yaml");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text().find("holds none of the settings' keys"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "compose.yaml"), "services:\n  web: {}\n");
}

TEST_F(SettingsStart, AFileOpenToOthersIsSaidUntilASaveClosesIt) {
  std::ofstream(dir_ / "service.yaml") << kProfile;
  const fs::path settings = dir_ / "config.yaml";
  std::ofstream(settings) << "purchase:\n  count: 2\n";
  ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
  auto ui = start(settings);
  ASSERT_TRUE(ui) << ui.error().text();
  (*ui)->show();
  (*ui)->app->step();
  const std::string said = settings.string() + " is open to other users (mode 0644)";
  EXPECT_NE(notes(**ui).find(said + " and holds the account's cookies: the next save writes it "
                                    "0600"),
            std::string::npos)
      << notes(**ui);
  EXPECT_NE(backend_->text().find("is open to other users"), std::string::npos) << backend_->text();
  EXPECT_NE(logText().find(said + ": the next save writes it 0600"), std::string::npos);

  // Every save of the settings goes through Write.
  ASSERT_TRUE(config::Write((*ui)->fileName, *(*ui)->config));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(notes(**ui).find("open to other users"), std::string::npos) << notes(**ui);
  (*ui).reset();
}

TEST_F(SettingsStart, TheAccountsValuesAreHiddenFromTheFirstRecord) {
  std::ofstream(dir_ / "service.yaml") << kProfile;
  const fs::path settings = dir_ / "config.yaml";
  std::ofstream(settings) << "account:\n  access_key: \"tok-0123456789\"\n  cookies:\n"
                             "    SESSDATA: \"sess-abc%2C123%2Cxyz\"\n    Sid: \"sid-98765\"\n";
  ASSERT_EQ(::chmod(settings.c_str(), 0600), 0);
  auto ui = start(settings);
  ASSERT_TRUE(ui) << ui.error().text();
  // Shapes no rule knows: a path, a decoded cookie, a text of its own.
  (*ui)->logger->info("GET /x/sid-98765/y",
                      logger::Data("echo", "sess-abc,123,xyz", "note", "tok-0123456789 again"));
  const std::string log = logText();
  EXPECT_NE(log.find("GET /x/***/y"), std::string::npos) << log;
  for (const char* value : {"tok-0123456789", "sess-abc", "sid-98765"})
    EXPECT_EQ(log.find(value), std::string::npos) << value << " in " << log;
  (*ui).reset();
}

}  // namespace
