// The settings file: canonical form, decoding, errors, permissions and atomic saves.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/file.hpp"
#include "temp_dir_test.hpp"

namespace {

namespace fs = std::filesystem;

class ConfigFile : public unit_test::TempDirTest {
 protected:
  std::string path(const std::string& name = "config.yaml") const { return (dir_ / name).string(); }

  // A file that cannot be opened gives an empty text, not an error.
  static std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces what was there. The temporary stream closes at the end of the statement, so the text
  // is in the file before the next call reads it.
  static void put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  // EXPECT is used because ASSERT cannot return from a function with a result; after a failed stat
  // the zeroed struct gives 0.
  static mode_t modeOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// Every key, in file order, zero-valued: what a new file holds.
const char* const kZeroFile = R"(version: 0
account:
  access_key: ""
  refresh_token: ""
  cookies:
    SESSDATA: ""
    VoroJct: ""
    DedeUserID: ""
    DedeUserIDCkMd5: ""
    Sid: ""
    Buvid: ""
purchase:
  count: 0
  coupon_use:
    start: 0
    end: 0
    interval: 0
    period_thread: 0
  create_order:
    start: 0
    end: 0
    interval: 0
    period_thread: 0
    draw_delay: 0
    consume_slow_create_order: false
  draw:
    fixed_delay: ""
    stream_start: 0
    stream_end: 0
    stream_interval: 0
    stream_period_thread: 0
    lock_normal: false
  detect:
    act_basic: false
    coupon_used: false
    coupon_usable: false
  collect:
    mode: 0
  card_activity:
    count: 0
    order_start: 0
    order_end: 0
    order_interval: 0
    order_period_thread: 0
  monopoly:
    count: 0
    order_start: 0
    order_end: 0
    order_interval: 0
    order_period_thread: 0
    sweep_start: 0
    sweep_end: 0
    sweep_interval: 0
    sweep_period_thread: 0
notify:
  webhook: ""
)";

// A record with a distinct value in every field, texts chosen to look like other YAML types.
config::Config everyKeySet() {
  config::Config c;
  // The largest value here and INT64_MIN in Monopoly below cover both ends of the integer range.
  c.Version = INT64_MAX;
  // Written without quotes, this and the "~", "true" and "0x1f" below could be read back as a
  // null, a boolean or a number instead of text.
  c.Account.AccessKey = config::Secret("null");
  c.Account.RefreshToken = config::Secret("~");
  // Holds both sequences that end a plain YAML scalar: a colon with a blank after it, and a blank
  // followed by #.
  c.Account.cookies.SESSDATA = config::Secret("a1b2%2Cc3: d4 # not a comment");
  c.Account.cookies.VoroJct = config::Secret("true");
  c.Account.cookies.DedeUserID = "123456789";
  c.Account.cookies.DedeUserIDCkMd5 = config::Secret("0x1f");
  // Both kinds of quote, a backslash and a real tab, so no single way of quoting works without
  // escapes.
  c.Account.cookies.Sid = config::Secret("'quoted' \"double\" \\ \t tab");
  c.Account.cookies.Buvid = "XY中文-ümlaut";
  auto& p = c.Purchase;
  p.Count = 10;
  p.CouponUse = {-3000, 2000, 5, 2};
  p.CreateOrder = {-1000, 1000, 10, 3, 250, true};
  p.Draw = {"100 200 -50", -500, 500, 20, 4, true};
  p.Detect = {true, false, true};
  p.Collect.Mode = 2;
  p.CardActivity = {5, -100, 100, 7, 8};
  p.Monopoly = {9, -200, 200, 11, 12, -300, 300, 13, INT64_MIN};
  c.Notify.Webhook = "https://user:pw@ntfy.example:8443/topic?x=1#y";
  return c;
}

TEST_F(ConfigFile, MissingFileIsCreatedWithEveryKeyZeroAndOwnerOnly) {
  const mode_t old = ::umask(0);  // a lax umask must not widen the file
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  auto cfg = config::Read(path());
  ::umask(old);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(*cfg, config::Config{});
  // Compared as bytes, which also pins the order of the keys and the indentation; the record alone
  // would not show either.
  EXPECT_EQ(slurp(path()), kZeroFile);
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(ConfigFile, EveryKeyRoundTrips) {
  const config::Config c = everyKeySet();
  ASSERT_TRUE(config::Write(path(), c));
  auto back = config::Read(path());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  // Saving what was read gives the same bytes: the form is canonical.
  const std::string first = slurp(path());
  // Writes the record that was read, not c, so a value that changed form on the way through would
  // show up as different bytes.
  ASSERT_TRUE(config::Write(path(), *back));
  EXPECT_EQ(slurp(path()), first);
}

TEST_F(ConfigFile, PartialFileLeavesTheRestZeroAndTheNextSaveWritesEveryKey) {
  // The unknown key sits beside a known one, so the file still counts as settings. It is ignored
  // on reading and, having no place in the record, is gone after the save.
  put(path(), "purchase:\n  count: 3\n  draw:\n    lock_normal: true\nunknown_key: 1\n");
  auto cfg = config::Read(path());
  ASSERT_TRUE(cfg) << cfg.error().text();
  config::Config expected;
  expected.Purchase.Count = 3;
  expected.Purchase.Draw.LockNormal = true;
  EXPECT_EQ(*cfg, expected);

  ASSERT_TRUE(config::Write(path(), *cfg));
  // Encode gives the text a save should hold, so the file is checked in full without spelling it
  // out again.
  auto encoded = config::Encode(expected);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(slurp(path()), *encoded);
  EXPECT_EQ(slurp(path()).find("unknown_key"), std::string::npos);
}

TEST_F(ConfigFile, EmptyLikeFilesDecodeToTheZeroRecord) {
  // Besides files without content, this covers an explicit null document and sections that are
  // present but null: each leaves its part of the record at zero.
  for (const char* text :
       {"", "# only a comment\n", "---\n", "~\n", "null\n", "\n\n", "account:\npurchase: ~\n"}) {
    put(path(), text);
    auto cfg = config::Read(path());
    ASSERT_TRUE(cfg) << "text: " << text << " error: " << cfg.error().text();
    EXPECT_EQ(*cfg, config::Config{}) << "text: " << text;
  }
}

TEST_F(ConfigFile, CommentsAreGoneAfterASave) {
  // Comments on a line of their own, after a value and inside a section. A save writes from the
  // record, which holds values only.
  put(path(), "# my account\nversion: 2 # keep this\npurchase:\n  # the count\n  count: 4\n");
  auto cfg = config::Read(path());
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(config::Write(path(), *cfg));
  const std::string text = slurp(path());
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_NE(text.find("version: 2\n"), std::string::npos);
  EXPECT_NE(text.find("  count: 4\n"), std::string::npos);
}

TEST_F(ConfigFile, IntegersFollowYamlCoreNotCppOctal) {
  // A leading zero does not mean octal: "010" is 10, where C++ base detection would give 8. Octal
  // needs 0o, so 0o17 is 8 + 7 = 15, and 0x1F is 16 + 15 = 31. The last two are the exact limits
  // of int64_t and must not count as overflow.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"010", 10},
      {"+5", 5},
      {"-0", 0},
      {"0x1F", 31},
      {"0o17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto cfg = config::Decode(std::string("version: ") + c.text + "\n");
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    EXPECT_EQ(cfg->Version, c.want) << c.text;
  }
}

TEST_F(ConfigFile, ValuesOfTheWrongTypeAreErrorsNamingTheKey) {
  // Lines and columns count from 1 and point at the value: in "  count: abc" the text abc starts
  // in column 10. 9223372036854775808 is one more than INT64_MAX, so it must be refused, not
  // wrapped. A quoted "5" or "true" is text, not a number or boolean.
  struct Case {
    const char* text;
    const char* wantInError;
  } cases[] = {
      {"purchase:\n  count: abc\n", "purchase.count (line 2, column 10): expected an integer"},
      {"version: 1.5\n", "version (line 1, column 10): expected an integer"},
      {"version: 9223372036854775808\n", "version"},
      {"version: \"5\"\n", "expected an integer, got \"5\""},
      {"purchase:\n  detect:\n    act_basic: maybe\n", "purchase.detect.act_basic"},
      {"purchase:\n  detect:\n    act_basic: \"true\"\n", "expected true or false"},
      {"account:\n  cookies:\n    SESSDATA: [a, b]\n", "account.cookies.SESSDATA"},
      {"purchase:\n  draw:\n    fixed_delay: {a: 1}\n", "purchase.draw.fixed_delay"},
      {"purchase: 5\n", "purchase (line 1, column 11): expected a mapping"},
      {"- 1\n- 2\n", "must be a YAML mapping"},
      {"purchase:\n  count: [1\n", "yaml-cpp: error at line"},
  };
  for (const auto& c : cases) {
    put(path(), c.text);
    auto cfg = config::Read(path());
    ASSERT_FALSE(cfg) << c.text;
    const std::string text = cfg.error().text();
    EXPECT_NE(text.find(c.wantInError), std::string::npos) << c.text << " gave: " << text;
    // Position 0 only: the path has to open the message, not just occur in it.
    EXPECT_EQ(text.rfind(path(), 0), 0u) << "the error names the file: " << text;
  }
}

// Two different failures: a path that exists but is a directory, and a missing file that cannot be
// created because its parent directories are missing too.
TEST_F(ConfigFile, UnreadablePathIsAnErrorNotACrash) {
  fs::create_directory(dir_ / "adir");
  auto cfg = config::Read(path("adir"));
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find("adir"), std::string::npos);
  // A missing directory cannot be created into either.
  auto missing = config::Read(path("no/such/config.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos)
      << missing.error().text();
}

TEST_F(ConfigFile, RelativeNestedAndAbsolutePathsAreUsedAsGiven) {
  fs::create_directory(dir_ / "sub");
  // A relative path is resolved against the working directory, so the test moves into the
  // temporary one first.
  fs::current_path(dir_);
  config::Config c;
  c.Purchase.Count = 42;

  // The file does not exist yet, so this read creates it. The checks after it show that the "sub/"
  // part was kept and nothing was created one level up.
  auto rel = config::Read("sub/config.yaml");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "sub" / "config.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
  ASSERT_TRUE(config::Write("sub/config.yaml", c));
  EXPECT_EQ(config::Read((dir_ / "sub" / "config.yaml").string())->Purchase.Count, 42);

  // From here a path cut down to its file name would end up at /abs.yaml, which the last check
  // rules out.
  fs::current_path("/");
  const std::string absolute = path("abs.yaml");
  ASSERT_TRUE(config::Read(absolute));
  ASSERT_TRUE(config::Write(absolute, c));
  EXPECT_EQ(config::Read(absolute)->Purchase.Count, 42);
  EXPECT_FALSE(fs::exists("/abs.yaml"));
}

// A file that is there but is not settings is refused and left byte for byte as it was: the
// first save would have replaced it. A settings file with only a few of the keys is settings.
TEST_F(ConfigFile, AnotherProgramsFileIsRefusedAndLeftAsItWas) {
  // What decides is whether a key of ours is present, with one exception: version is common in
  // other programs' files, so beside foreign keys alone it does not count, even when it is an
  // integer. On its own it is accepted, as are an empty mapping and a file of comments. A foreign
  // key next to a real section does no harm.
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"a service profile", "api_host: api.salvo.test\napp_key: k\napp_secret: s\n", true},
      {"a compose file with a version of its own", "version: \"3.8\"\nservices:\n  web: {}\n",
       true},
      {"a version that reads as ours", "version: 3\nservices: {}\n", true},
      {"a list of jobs under one key", "jobs:\n  build:\n    runs-on: linux\n", true},
      {"only the purchase count", "purchase:\n  count: 3\n", false},
      {"only a cookie", "account:\n  cookies:\n    SESSDATA: \"x\"\n", false},
      {"only a version", "version: 1\n", false},
      {"only a webhook", "notify:\n  webhook: \"https://ntfy.example/t\"\n", false},
      {"an empty mapping", "{}\n", false},
      {"comments only", "# nothing yet\n", false},
      {"ours with a key of another", "purchase:\n  count: 3\nnotes: hello\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path(), c.text);
    auto cfg = config::Read(path());
    // Checked before the result is looked at, so it holds for accepted files as well: reading an
    // existing file does not rewrite it.
    EXPECT_EQ(slurp(path()), c.text) << "the file was changed";
    if (!c.refused) {
      EXPECT_TRUE(cfg) << cfg.error().text();
      continue;
    }
    ASSERT_FALSE(cfg);
    const std::string text = cfg.error().text();
    EXPECT_EQ(text.rfind(path() + ": holds none of the settings' keys", 0), 0u) << text;
    EXPECT_NE(text.find("give -c the settings file"), std::string::npos) << text;
  }

  // Through a link, the message says where it leads; the link and its target stay.
  const std::string foreign = path("other.yaml");
  put(foreign, "services:\n  web: {}\n");
  // The link holds the full path of its target, the same text the message has to repeat.
  fs::create_symlink(foreign, dir_ / "link.yaml");
  auto linked = config::Read(path("link.yaml"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text().find("is a link to " + foreign), std::string::npos)
      << linked.error().text();
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.yaml"));
  EXPECT_EQ(slurp(foreign), "services:\n  web: {}\n");
}

// The webhook takes an http(s) URL with a host or nothing; anything else is refused with what is
// wrong, before the run could try it.
TEST(ConfigWebhook, OnlyAnHttpOrHttpsUrlWithAHostIsTaken) {
  const struct {
    const char* url;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"", nullptr},
      {"https://ntfy.sh/salvo-runs", nullptr},
      {"HTTP://127.0.0.1:8080/hook?x=1", nullptr},
      {"http://user:pw@[::1]:80/", nullptr},
      {"ntfy.sh/salvo-runs",
       "notify.webhook: must be an http:// or https:// URL (empty: no webhook), got "
       "\"ntfy.sh/salvo-runs\""},
      {"ftp://files.example/x", "must be an http:// or https:// URL"},
      {"file:///etc/passwd", "must be an http:// or https:// URL"},
      {"https://", "notify.webhook: names no host, got \"https://\""},
      {"http://user@/path", "names no host"},
      {"https://:443/x", "names no host"},
      {"https://ntfy.sh/a b", "must not hold blanks or control characters"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Decode(std::string("notify:\n  webhook: \"") + c.url + "\"\n");
    if (!c.error) {
      ASSERT_TRUE(cfg) << c.url << ": " << cfg.error().text();
      EXPECT_EQ(cfg->Notify.Webhook, c.url);
      continue;
    }
    ASSERT_FALSE(cfg) << c.url;
    EXPECT_NE(cfg.error().text().find(c.error), std::string::npos)
        << c.url << ": " << cfg.error().text();
  }
  // YAML's escapes arrive decoded: a \t in the quoted text is a tab inside the URL.
  auto tab = config::Decode("notify:\n  webhook: \"https://ntfy.sh/a\\tb\"\n");
  ASSERT_FALSE(tab);
  EXPECT_NE(tab.error().text().find("control characters"), std::string::npos);
}

// A file of megabytes is refused before it is decoded, and a FIFO or a device without waiting on
// it; a missing file is still created.
TEST_F(ConfigFile, FilesThatCannotBeSettingsAreRefusedUnread) {
  std::string junk;
  // Adds lines until the text is just over the limit. The numbered keys are all different, so the
  // text is valid YAML and only its size can be the reason for the refusal.
  for (int i = 0; junk.size() <= config::kMaxFileBytes; ++i)
    junk += "junk_key_" + std::to_string(i) + ": some value\n";
  put(path("big.yaml"), junk);
  auto big = config::Read(path("big.yaml"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("bytes, more than the 262144 bytes it may hold"),
            std::string::npos)
      << big.error().text();
  EXPECT_EQ(slurp(path("big.yaml")), junk);

  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = config::Read(path("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("is not a regular file"), std::string::npos);
  // This device has no end, so reading it to the end would not finish.
  auto device = config::Read("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().text().find("/dev/zero: is not a regular file"), std::string::npos);

  auto fresh = config::Read(path("new.yaml"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(modeOf(path("new.yaml")), 0600u);
}

// The file holds the account's cookies: a rewrite keeps what the owner may do and takes from
// group and others what they could.
TEST_F(ConfigFile, RewriteKeepsTheOwnersBitsAndClosesTheFileToOthers) {
  // after is before & 0700: 0644 becomes 0600 and 0444 becomes 0400. No bit is added for the
  // owner, so a read-only file stays read-only although the save itself succeeds.
  const struct {
    mode_t before, after;
  } cases[] = {{0644, 0600}, {0640, 0600}, {0666, 0600}, {0604, 0600},
               {0600, 0600}, {0400, 0400}, {0444, 0400}, {0700, 0700}};
  for (const auto& c : cases) {
    ASSERT_TRUE(config::Create(path()));
    ASSERT_EQ(::chmod(path().c_str(), c.before), 0);
    // The warning text must be empty exactly when no bit for group or others is set: 0640 & 077
    // leaves 040, so a text is expected, while 0400 leaves 0.
    EXPECT_EQ(config::OpenToOthers(path()).empty(), (c.before & 077) == 0) << std::oct << c.before;
    config::Config cfg;
    // The mode doubles as a marker, for example 0644 as 420, so that the read at the end shows
    // that this round's save reached the file.
    cfg.Version = c.before;
    ASSERT_TRUE(config::Write(path(), cfg));
    EXPECT_EQ(modeOf(path()), c.after) << std::oct << c.before;
    EXPECT_EQ(config::OpenToOthers(path()), "") << std::oct << c.before;
    EXPECT_EQ(config::Read(path())->Version, c.before);
    ::chmod(path().c_str(), 0600);
  }
}

TEST_F(ConfigFile, ASymlinkIsFollowedAndKept) {
  ASSERT_TRUE(config::Create(path("real.yaml")));
  // A relative target counts from the link's own directory, not from the working directory.
  fs::create_symlink("real.yaml", dir_ / "link.yaml");
  config::Config c;
  c.Purchase.Count = 5;
  ASSERT_TRUE(config::Write(path("link.yaml"), c));
  // Renaming a new file over the link itself would turn it into a regular file and leave real.yaml
  // with its old content; this check and the next one catch both.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.yaml"));
  EXPECT_EQ(config::Read(path("real.yaml"))->Purchase.Count, 5);
}

// A save that cannot finish writing (here: the file size limit, as on a full disk) reports the
// failure and leaves the old file whole, with no temporary file behind.
TEST_F(ConfigFile, FailedSaveLeavesTheOldFileWhole) {
  config::Config old = everyKeySet();
  ASSERT_TRUE(config::Write(path(), old));
  const std::string before = slurp(path());

  // The limit is set in a child because it applies to a whole process, and without privileges a
  // lowered hard limit cannot be raised again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // let write() fail with EFBIG instead of killing us
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    config::Config big;
    // Far over the 4096 bytes the child may write, yet below the 262144 bytes a settings file may
    // hold, so the write fails on the process's limit and not on the size check.
    big.Purchase.Draw.FixedDelay = std::string(100000, '1');
    auto written = config::Write(path(), big);
    const bool saysFileTooLarge =
        !written && written.error().text().find("File too large") != std::string::npos;
    // Leaves at once with the verdict as the exit status. Returning would let the child carry on
    // with the remaining tests, and exit() would run the cleanup handlers copied from the parent.
    std::_Exit(saysFileTooLarge ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, in which case there would be no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "Write did not report the failed write";

  EXPECT_EQ(slurp(path()), before);
  EXPECT_EQ(*config::Read(path()), old);
  // The directory held nothing but the settings file, so any other name is a leftover of the
  // failed save.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "config.yaml") << "left behind: " << entry.path();
}

// While another process saves in a loop, every read sees one whole version; killed at any
// moment, it leaves one whole version behind.
TEST_F(ConfigFile, ConcurrentReadersAndAKilledSaveSeeOneWholeVersion) {
  config::Config a = everyKeySet();
  // Large, so that a save takes many writes, and still within what a settings file may hold.
  a.Purchase.Draw.FixedDelay = std::string(200 << 10, 'a');
  config::Config b;
  // 200 << 10 is 204800 bytes, below the limit of 262144. The other fields of b stay zero while a
  // has them all set, so a file mixed from both equals neither.
  b.Purchase.Draw.FixedDelay = std::string(200 << 10, 'b');
  // Written before the first fork, so the parent's reads find a complete file from the start and
  // have no reason to create one.
  ASSERT_TRUE(config::Write(path(), a));

  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Has no way out: the child runs until the parent kills it. It ignores the results of its
      // saves, as the parent judges by what it reads.
      for (;;) {
        config::Write(path(), b);
        config::Write(path(), a);
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    int reads = 0;
    bool whole = true;
    // Stops at the first bad read, so the count in the message below tells which read it was.
    while (whole && std::chrono::steady_clock::now() < until) {
      auto cfg = config::Read(path());
      // An error counts as a failure too: no moment of a save may leave the file missing, empty or
      // undecodable.
      whole = cfg && (*cfg == a || *cfg == b);
      ++reads;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(whole) << "round " << round << ", read " << reads << ": a cut or mixed file";
    // The child has been waited for, so no writer is left and this read shows just what the kill
    // left behind.
    auto cfg = config::Read(path());
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().text();
    EXPECT_TRUE(*cfg == a || *cfg == b) << "round " << round << ": cut by the kill";
  }
  // The next save clears temporary files that a killed save left behind.
  ASSERT_TRUE(config::Write(path(), a));
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "config.yaml") << "left behind: " << entry.path();
}

}  // namespace
