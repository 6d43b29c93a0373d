// A signal that ends the program from outside leaves a record of itself and of what was running,
// on disk before the terminal is given back, and the process still ends by that signal.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/end_signals.hpp"
#include "logger/logger.hpp"
#include "temp_dir_test.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EndSignals : public unit_test::TempDirTest {
 protected:
  // In a child of its own: the signal is blocked, watched, then sent; the terminal's stand-in
  // writes down what the log held when it was called.
  [[noreturn]] void endBy(int sig) {
    logger::BlockEndSignals();
    logger::RotationOptions rotation;
    rotation.directory = (dir_ / "log").string();
    auto log = logger::New("card.log", true, true, rotation);
    log->info("started");
    const fs::path logFile = dir_ / "log" / "card.log";
    const fs::path restored = dir_ / "restored";
    logger::WatchEndSignals(
        log, [] { return logger::Data("run", "Firing: 3 of 8 sent", "tasks", 12); },
        [logFile, restored] { std::ofstream(restored) << slurp(logFile); });
    ::kill(::getpid(), sig);
    // The watcher ends the process; this thread never gets past here.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

TEST_F(EndSignals, EachLeavesARecordOnDiskBeforeTheTerminalIsRestored) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT";
    SCOPED_TRACE(name);
    fs::remove_all(dir_ / "log");
    fs::remove(dir_ / "restored");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) endBy(sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);

    std::istringstream lines(slurp(dir_ / "log" / "card.log"));
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) last = nlohmann::json::parse(line);
    EXPECT_EQ(last.value("msg", ""), "ended by " + name) << last.dump();
    EXPECT_EQ(last.value("level", ""), "WARN");
    EXPECT_EQ(last.value("signal", ""), name);
    EXPECT_EQ(last.value("run", ""), "Firing: 3 of 8 sent");
    EXPECT_EQ(last.value("tasks", 0), 12);
    const std::string seen = slurp(dir_ / "restored");
    EXPECT_NE(seen.find("\"msg\":\"ended by " + name + "\""), std::string::npos)
        << "the terminal was given back before the record was written: " << seen;
  }
}

}  // namespace
