// The form of a log record, Data, duration text, and the fatal record.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "logger/record.hpp"
#include "temp_dir_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogDir : public unit_test::TempDirTest {
 protected:
  // Names the directory alone; the other rotation options keep their defaults.
  logger::RotationOptions options() const { return {.directory = (dir_ / "log").string()}; }
  // Reads what is on disk at this moment, so a test flushes or destroys its logger first. A file
  // that cannot be opened reads as an empty text.
  std::string logText() const {
    std::ifstream in(dir_ / "log" / "card.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Replaces the record's ts value by TS after checking its form.
std::string withoutTs(const std::string& line) {
  // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the re delimiter. The zone is Z or an offset without a colon, such as +0800.
  static const std::regex ts(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})")re");
  std::smatch m;
  // This text cannot equal an expected record, so a missing or malformed stamp fails the
  // comparison and shows the line.
  if (!std::regex_search(line, m, ts)) return "no ts in: " + line;
  return m.prefix().str() + R"("ts":"TS")" + m.suffix().str();
}

TEST_F(LogDir, OneRecordIsOneLineWithKeysInOrderAndTypedValues) {
  auto log = logger::New("card.log", true, true, options());
  // Must stay directly above the info call: the record's caller field carries that call's line
  // number, and a line put between them would shift it.
  const int line = __LINE__ + 1;
  log->info("order done",
            logger::Data("thread", 3, "delay", int64_t{-5}, "ok", true, "ratio", 0.25, "text",
                         "say \"hi\"\n", "took", 1500us, "whole", 2s, "err",
                         runtime::Error{"net", "timeout"}, "body",
                         nlohmann::json{{"b", 1}, {"a", "x"}}, "list", std::vector<int>{1, 2},
                         "big", std::numeric_limits<uint64_t>::max(), "bad", "a\xff"));
  log->flush();
  // Fields keep the order of the call, but the keys inside the JSON body come out sorted, a before
  // b, as nlohmann's default object does. Durations become seconds, 1500us giving 0.0015, and the
  // invalid byte 0xff becomes the three bytes of the replacement character.
  const std::string want =
      R"({"level":"INFO","ts":"TS","caller":"unit/logger_record_test.cpp:)" + std::to_string(line) +
      R"(","msg":"order done","thread":3,"delay":-5,"ok":true,"ratio":0.25,)"
      R"("text":"say \"hi\"\n","took":0.0015,"whole":2,"err":"net: timeout",)"
      R"("body":{"a":"x","b":1},"list":[1,2],"big":18446744073709551615,"bad":"a)"
      "\xEF\xBF\xBD"
      R"("})"
      "\n";
  EXPECT_EQ(withoutTs(logText()), want);
}

TEST_F(LogDir, LevelsAndTheCallerFlag) {
  {
    auto log = logger::New("card.log", true, false, options());
    log->debug("d");
    log->warn("w");
    log->error("e", logger::Data("k", "v"));
  }  // the writer drains on destruction
  // Compares the first record alone; the + 1 keeps its newline, which the expected text includes.
  EXPECT_EQ(withoutTs(logText().substr(0, logText().find('\n') + 1)),
            "{\"level\":\"DEBUG\",\"ts\":\"TS\",\"msg\":\"d\"}\n");
  EXPECT_THAT(logText(), ::testing::HasSubstr(R"("level":"WARN")"));
  EXPECT_THAT(logText(), ::testing::HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(logText(), ::testing::Not(::testing::HasSubstr("caller")));
}

TEST_F(LogDir, NotFileOnlyCopiesEveryLineToStandardOutput) {
  ::testing::internal::CaptureStdout();
  {
    auto log = logger::New("card.log", false, true, options());
    log->info("both");
    log->flush();
  }
  // The logger is already destroyed here, so both copies are complete and can be compared byte for
  // byte.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, logText());
  EXPECT_THAT(out, ::testing::HasSubstr(R"("msg":"both")"));
}

// POSIX TZ strings count hours west of UTC, so their sign is the reverse of the printed one: CST-8
// gives +0800 and NST+3:30 gives -0330.
TEST(LogTimestamp, LocalTimeWithZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-12-15T06:13:32.123Z"},
      {"CST-8", "2026-12-15T14:13:32.123+0800"},
      {"NST+3:30", "2026-12-15T02:43:32.123-0330"},
  };
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the storage that getenv returned.
  const std::string savedTz = saved ? saved : "";
  // 2026-12-15T06:13:32.123Z
  const auto when = std::chrono::system_clock::time_point(1797315212123ms);
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(logger::detail::timestamp(when), c.want) << c.tz;
  }
  // TZ belongs to the whole process, so later tests would inherit the last zone. A variable that
  // was unset is removed again rather than left empty.
  if (saved)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LogData, OddOrEmptyListWarnsOnStandardOutputAndGivesNoFields) {
  ::testing::internal::CaptureStdout();
  const auto odd = logger::Data("a", 1, "b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: [a 1 b]\"}\n");
  EXPECT_TRUE(odd.empty());

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(logger::Data().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: []\"}\n");

  ::testing::internal::CaptureStdout();
  // Five arguments, so the list is odd and each value is printed in its plain text form. A
  // duration here reads 1.5ms, not the 0.0015 seconds a record field would hold.
  logger::Data(1.5, true, 1500us, std::vector<std::string>{"x", "y"}, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: [1.5 true 1.5ms [x y] "
            "<nil>]\"}\n");
}

// Keys need not be strings: 2 becomes "2" and 1e6 becomes "1e+06", while the values keep their own
// types.
TEST(LogData, KeysTakeTheirTextFormInOrder) {
  const auto fields = logger::Data("b", 1, 2, "two", 1e6, false);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].key, "b");
  EXPECT_EQ(fields[1].key, "2");
  EXPECT_EQ(fields[2].key, "1e+06");
  EXPECT_EQ(std::get<std::string>(fields[1].value), "two");
  EXPECT_EQ(std::get<bool>(fields[2].value), false);
}

TEST(LogDurationField, SecondsWithAnExactFraction) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0"}, {1ns, "0.000000001"}, {1500us, "0.0015"}, {-250ms, "-0.25"}, {90s, "90"},
  };
  for (const auto& c : cases) {
    // The time is a default one and the caller is null, because only the end of the line is
    // compared. The match is on text, so an exponent form such as 1e-09 for 1ns would fail.
    const std::string line = logger::detail::encodeRecord(logger::Level::Info, {}, nullptr, "m",
                                                          {{"d", logger::Value(c.d)}});
    EXPECT_THAT(line, ::testing::EndsWith(std::string(R"("d":)") + c.want + "}\n")) << c.d.count();
  }
}

// A fatal record is on disk before the fatal hook runs, and the process ends with status 1.
TEST_F(LogDir, FatalWritesTheLineRunsTheHookAndExitsWithOne) {
  // fatal ends the process, so EXPECT_EXIT runs the block in a child. What the hook saw comes back
  // through this file, since the child's memory is lost with it.
  const fs::path marker = dir_ / "hook";
  EXPECT_EXIT(
      {
        auto log = logger::New("card.log", true, true, options());
        log->setFatalHook([&] {
          // Looks at the file from inside the hook without a flush of its own, so the record is
          // found only if fatal wrote it out beforehand.
          const bool onDisk = logText().find("\"msg\":\"cannot go on\"") != std::string::npos;
          std::ofstream(marker) << (onDisk ? "line on disk" : "line missing");
        });
        log->info("before");
        log->fatal("cannot go on", logger::Data("reason", "test"));
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(marker);
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, "line on disk");
  EXPECT_THAT(logText(), ::testing::HasSubstr(R"("level":"FATAL")"));
  EXPECT_THAT(logText(), ::testing::HasSubstr(R"("msg":"cannot go on","reason":"test"})"));
}

}  // namespace
