// The rotating writer: the size boundary, backup count and age, gzip backups, whole lines under
// concurrent writers, and records lost (not crashed on) when the file cannot be written.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "temp_dir_test.hpp"

namespace {

namespace fs = std::filesystem;

class Rotation : public unit_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    logDir_ = dir_ / "log";
  }

  logger::RotationOptions options(std::uint64_t maxBytes, int maxBackups = 15) const {
    return {.directory = logDir_.string(), .maxBytes = maxBytes, .maxBackups = maxBackups};
  }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The content of a gzip file; fails the test when it is not whole, valid gzip.
  static std::string gunzip(const fs::path& file) {
    const std::string raw = read(file);
    EXPECT_GE(raw.size(), 18u);
    EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b") << file << " is not gzip";
    gzFile gz = ::gzopen(file.c_str(), "rb");
    EXPECT_NE(gz, nullptr);
    std::string out;
    char buffer[8192];
    int n;
    while ((n = ::gzread(gz, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << file << " is cut short";
    ::gzclose(gz);
    return out;
  }

  // Backups, oldest first (their names sort by time).
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(logDir_))
      if (entry.path().filename() != "card.log") found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string msgOf(const std::string& line) {
    return nlohmann::json::parse(line).at("msg").get<std::string>();
  }

  fs::path logDir_;
};

// What one record of `msg` costs in bytes, measured through a logger of its own.
std::size_t recordSize(const fs::path& scratch, const std::string& msg) {
  {
    auto log = logger::New("card.log", true, false, {.directory = scratch.string()});
    log->info(msg);
  }
  return fs::file_size(scratch / "card.log");
}

TEST_F(Rotation, AWriteThatWouldPassTheLimitRotatesFirst) {
  constexpr std::uint64_t kLimit = 1000;
  const std::size_t record = recordSize(dir_ / "scratch", "the next record");
  struct Case {
    const char* name;
    std::uint64_t before;  // bytes already in the file
    bool rotates;
  } cases[] = {
      {"reaches the limit exactly", kLimit - record, false},
      {"one byte over", kLimit - record + 1, true},
      {"file already at the limit", kLimit, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(logDir_);
    fs::create_directories(logDir_);
    std::string old;
    while (old.size() < c.before)
      old += std::string(std::min<std::uint64_t>(99, c.before - old.size() - 1), 'x') + "\n";
    ASSERT_EQ(old.size(), c.before);
    std::ofstream(logDir_ / "card.log", std::ios::binary) << old;
    {
      auto log = logger::New("card.log", true, false, options(kLimit));
      log->info("the next record");
      log->flush();
    }
    const std::string current = read(logDir_ / "card.log");
    if (c.rotates) {
      ASSERT_EQ(backups().size(), 1u) << c.name;
      EXPECT_EQ(msgOf(current), "the next record") << c.name;
      EXPECT_EQ(current.size(), record) << c.name << ": the record opens the new file";
      EXPECT_EQ(gunzip(backups()[0]), old) << c.name;
    } else {
      EXPECT_TRUE(backups().empty()) << c.name;
      EXPECT_EQ(current.size(), kLimit) << c.name;
      EXPECT_EQ(current.substr(0, old.size()), old) << c.name;
    }
  }
}

TEST_F(Rotation, BackupsAreNamedByUtcRotationTime) {
  auto log = logger::New("card.log", true, false, options(1));
  log->info("one");
  const auto before = std::chrono::system_clock::now();
  log->info("two");
  log->flush();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(backups().size(), 1u);
  const std::string name = backups()[0].filename().string();
  std::smatch m;
  const std::regex form(R"(card-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log\.gz)");
  ASSERT_TRUE(std::regex_match(name, m, form)) << name;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const auto named = std::chrono::system_clock::from_time_t(::timegm(&tm)) +
                     std::chrono::milliseconds(std::stoi(m[7]));
  EXPECT_GE(named, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(named, after);
  EXPECT_EQ(msgOf(gunzip(backups()[0])), "one");
}

// Every record is bigger than half the limit, so each one after the first rotates the file.
TEST_F(Rotation, TheSixteenthRotationRemovesTheOldestBackup) {
  auto msg = [](int n) { return "record " + std::to_string(n) + std::string(200, '.'); };
  {
    auto log = logger::New("card.log", true, false, options(300));
    for (int i = 1; i <= 17; ++i) log->info(msg(i));
  }
  // Sixteen rotations: record 1's backup went, records 2 to 16 are in backups, oldest first.
  const auto files = backups();
  ASSERT_EQ(files.size(), 15u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].extension(), ".gz");
    EXPECT_EQ(msgOf(gunzip(files[i])), msg(static_cast<int>(i) + 2)) << files[i];
  }
  EXPECT_EQ(msgOf(read(logDir_ / "card.log")), msg(17));
}

TEST_F(Rotation, BackupsPastTheMaximumAgeAreRemovedAndPlainOnesCompressed) {
  fs::create_directories(logDir_);
  const std::string old = "card-2020-01-01T00-00-00.000.log";
  std::ofstream(logDir_ / (old + ".gz")) << "old";
  std::ofstream(logDir_ / "card-2020-01-02T00-00-00.000.log") << "old plain\n";
  // A recent backup left uncompressed (a compression cut short) is kept and compressed.
  const auto recentTime = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::time_t t = std::chrono::system_clock::to_time_t(recentTime);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char recent[64];
  std::strftime(recent, sizeof recent, "card-%Y-%m-%dT%H-%M-%S.000.log", &tm);
  std::ofstream(logDir_ / recent) << "recent line\n";
  std::ofstream(logDir_ / "notes.txt") << "not ours";

  {
    auto log = logger::New("card.log", true, false, options(1));
    log->info("one");
    log->info("two");  // rotates
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(logDir_))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names.count(old + ".gz"), 0u);
  EXPECT_EQ(names.count("card-2020-01-02T00-00-00.000.log"), 0u);
  EXPECT_EQ(names.count(recent), 0u);
  ASSERT_EQ(names.count(std::string(recent) + ".gz"), 1u);
  EXPECT_EQ(gunzip(logDir_ / (std::string(recent) + ".gz")), "recent line\n");
  EXPECT_EQ(names.count("notes.txt"), 1u);
  EXPECT_EQ(names.size(), 4u);  // card.log, the new backup, the recent one, notes.txt
}

TEST_F(Rotation, ConcurrentWritersGiveWholeLinesOnly) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  constexpr std::uint64_t kLimit = 64 * 1024;
  {
    auto log = logger::New("card.log", true, true, options(kLimit, 100000));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i)
          log->info("concurrent", logger::Data("thread", t, "i", i, "pad",
                                               std::string(static_cast<size_t>(i % 97), 'p')));
      });
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::string> texts;
  for (const auto& file : backups()) texts.push_back(gunzip(file));
  texts.push_back(read(logDir_ / "card.log"));
  EXPECT_GT(texts.size(), 10u) << "the test should cross many rotations";

  std::set<std::pair<int, int>> seen;
  for (const auto& text : texts) {
    EXPECT_LE(text.size(), kLimit);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "broken line: " << line;
      ASSERT_EQ(j.at("pad").get<std::string>().size(),
                static_cast<size_t>(j.at("i").get<int>() % 97));
      EXPECT_TRUE(seen.emplace(j.at("thread").get<int>(), j.at("i").get<int>()).second)
          << "duplicated: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

// A log directory that cannot be created loses records without harm; once it can, the loss is
// reported in the log before the next record.
TEST_F(Rotation, UnwritableDirectoryLosesRecordsAndReportsTheLossLater) {
  std::ofstream(logDir_) << "a file where the directory should be";
  auto log = logger::New("card.log", true, false, options(1 << 20));
  for (int i = 0; i < 3; ++i) log->info("lost");
  log->flush();
  fs::remove(logDir_);
  log->info("kept");
  log->flush();

  std::istringstream lines(read(logDir_ / "card.log"));
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, extra));
  const auto note = nlohmann::json::parse(first);
  EXPECT_EQ(note.at("level"), "ERROR");
  EXPECT_EQ(note.at("msg"), "log records lost");
  EXPECT_EQ(note.at("count"), 3);
  EXPECT_NE(note.at("error").get<std::string>().find("Not a directory"), std::string::npos)
      << note.dump();
  EXPECT_EQ(msgOf(second), "kept");
}

// What the summary tells the user to read is the file the records are in, found from anywhere:
// an absolute path, also when the directory was given relative to the working directory.
TEST_F(Rotation, PathNamesTheFileTheRecordsGoToAsAnAbsolutePath) {
  const fs::path relative = fs::relative(logDir_);
  ASSERT_TRUE(relative.is_relative());
  auto log = logger::New(logger::kFileName, true, false, {.directory = relative.string()});
  log->info("here");
  log->flush();

  const fs::path path(log->path());
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_TRUE(fs::equivalent(path, logDir_ / logger::kFileName)) << path;
  EXPECT_EQ(msgOf(read(path).substr(0, read(path).find('\n'))), "here");
}

}  // namespace
