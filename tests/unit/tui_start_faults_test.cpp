// Start-up in a damaged directory: a log that cannot be written is said on screen for as long as
// it lasts, and the temporary settings files of a killed save are gone.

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

}  // namespace
