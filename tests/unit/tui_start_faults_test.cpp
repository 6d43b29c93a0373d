// Start-up in a damaged directory: a log that cannot be written is said on screen for as long as
// it lasts, the temporary settings files of a killed save are gone, and what keeps the program
// from working (no service profile, no signing values, no login) is said on the home screen, one
// line each with what to do.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tui_test_screen.hpp"

namespace {

namespace fs = std::filesystem;
using tui_test::Screen;

fs::path freshDir() {
  std::string tmpl = (fs::temp_directory_path() / "salvo-start-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

TEST(TuiStart, ALogThatCannotBeWrittenIsShownUntilItCanBe) {
  const fs::path dir = freshDir();
  std::ofstream(dir / "log") << "a file where the log directory should be\n";
  Screen s(120, 40, nullptr, {}, dir);
  EXPECT_NE(s.log->trouble().find("Not a directory"), std::string::npos) << s.log->trouble();
  const std::string shown = s.backend->text();
  EXPECT_NE(shown.find("No log is kept: cannot open"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Home"), std::string::npos) << "the program goes on";

  // Writable again: the next record is kept and the line goes.
  fs::remove(dir / "log");
  s.log->info("written again");
  s.log->flush();
  s.settle();
  EXPECT_EQ(s.log->trouble(), "");
  EXPECT_EQ(s.backend->text().find("No log is kept"), std::string::npos) << s.backend->text();
  EXPECT_NE(s.logText().find("written again"), std::string::npos);
}

TEST(TuiStart, TemporaryFilesOfAKilledSaveAreRemoved) {
  const fs::path dir = freshDir();
  const char* leftovers[] = {".config.yaml.tmp-Ab12Cd", ".config.yaml.tmp-zzzzzz"};
  for (const char* name : leftovers) std::ofstream(dir / name) << "account: {}\n";
  // Not ours: another file's temporary, and names of another form.
  const char* kept[] = {".other.yaml.tmp-Ab12Cd", ".config.yaml.tmp-toolong1", "config.yaml.bak"};
  for (const char* name : kept) std::ofstream(dir / name) << "x\n";

  Screen s(120, 40, nullptr, {}, dir);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(TuiStart, TheHomeScreenSaysWhatIsMissingAndWhatToDo) {
  struct Case {
    const char* what;
    const char* profile;  // service.yaml beside the settings; null: none
    const char* cookie;   // SESSDATA in the settings
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const Case cases[] = {
      {"a first start",
       nullptr,
       "",
       {"No service.yaml in ", ": create it with app_key, app_secret and aurora_key, then restart",
        "Not logged in: press 1 to log in"},
       {"lacks"}},
      {"a profile without two signing values",
       "api_host: api.salvo.test\napp_key: k\n",
       "",
       {"service.yaml lacks app_secret, aurora_key: add them there, then restart salvo",
        "Not logged in: press 1 to log in"},
       {"No service.yaml", "app_key,"}},
      {"everything in place (the status call not back yet)",
       "app_key: k\napp_secret: s\naurora_key: a\n",
       "abc",
       {},
       {"service.yaml", "Not logged in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = freshDir();
    if (c.profile) std::ofstream(dir / "service.yaml") << c.profile;
    std::ofstream(dir / "config.yaml")
        << "account:\n  cookies:\n    SESSDATA: \"" << c.cookie << "\"\n";
    auto backend = std::make_shared<widgets::HeadlessBackend>(120, 40);
    logger::RotationOptions rotation;
    rotation.directory = (dir / "log").string();
    auto log = logger::New("card.log", true, true, rotation);
    // No status tasks: nothing is sent, and the screen is the one built at start.
    auto ui = tui::Ready(tui::Platform{backend, nullptr, false},
                         {tui::WithLogger(log), tui::WithConfig((dir / "config.yaml").string())});
    ASSERT_TRUE(ui.ok()) << ui.error().text();
    (*ui)->show();
    (*ui)->app->step();
    std::string notes;
    for (const auto& note : (*ui)->startNotes()) notes += note.text + "\n";
    for (const auto& text : c.said) EXPECT_NE(notes.find(text), std::string::npos) << text;
    for (const auto& text : c.unsaid) EXPECT_EQ(notes.find(text), std::string::npos) << text;
    // On screen whole, however they wrap: one line per note, each to its last words.
    const std::string shown = backend->text();
    const auto count = [&shown](const std::string& text) {
      std::size_t n = 0;
      for (auto at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("restart"), c.said.empty() ? 0u : 1u) << shown;
    EXPECT_EQ(count("Not logged in: press 1 to log in"), std::string(c.cookie).empty() ? 1u : 0u);
    EXPECT_NE(shown.find("(0) purchase"), std::string::npos) << "the menu works all the same";
    ui->reset();
    fs::remove_all(dir);
  }
}

}  // namespace
