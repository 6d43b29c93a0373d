#pragma once
/// The service emulator as a child process, its control API, and the gtest fixture around it.

// Header-only apart from the gtest parts, so that benchmarks can start the emulator as well.
// Tests and benchmarks run in a private network namespace when they can (root, or an
// unprivileged user namespace): port 443 on 127.0.0.x is then ours alone, whatever else runs on
// the machine. SALVO_EMULATOR_NETNS=0 keeps the machine's loopback (to poke it with curl).

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

#ifndef SALVO_EMULATOR_DIR
#error "SALVO_EMULATOR_DIR must name tests/emulator"
#endif

extern char** environ;

namespace salvo_test {

using json = nlohmann::json;

namespace detail {

inline bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

inline size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

}  // namespace detail

/// Moves this process (the calling thread and every thread or child it starts later) into a
/// network namespace of its own with loopback up. Call before any other thread exists.
/// Returns "" on success, else why not (the caller decides whether that matters).
inline std::string enterPrivateNetwork() {
  const char* opt = std::getenv("SALVO_EMULATOR_NETNS");
  if (opt && std::string(opt) == "0") return "disabled by SALVO_EMULATOR_NETNS=0";
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
    detail::writeFile("/proc/self/setgroups", "deny");
    if (!detail::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !detail::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user into the new namespace";
  }
  if (!detail::loopbackUp()) return "cannot bring the loopback interface up";
  return {};
}

/// Starts `args` (looked up on PATH) with stdin from /dev/null and stdout and stderr appended to
/// the files named; returns posix_spawn's error number (0: `pid` is set).
inline int spawnProcess(std::vector<std::string> args, const std::string& out,
                        const std::string& err, pid_t& pid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

/// Ends a child: SIGTERM (and SIGCONT, should it be stopped), SIGKILL after 3 s.
inline void stopProcess(pid_t pid) {
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

/// What the emulator announced when it became ready.
struct EmulatorInfo {
  int controlPort = 0;
  std::vector<std::string> addresses;       // loopback addresses serving port 443
  std::vector<std::string> http1Addresses;  // these offer only http/1.1 by ALPN
  std::string apiHost, passportHost, payHost, certName, webOrigin;
  std::string stateDir, caFile, serviceYaml;
  std::string keyLog;     // where the TLS session secrets go; empty: nowhere
  int socksPort = 0;      // 0: no relay
  std::string relayBind;  // the relay's outgoing address, as the journal sees it
  json raw;
};

/// The emulator's ready announcement, read (also in processes that did not start it).
inline EmulatorInfo parseEmulatorInfo(const json& j) {
  EmulatorInfo i;
  i.raw = j;
  i.controlPort = j.value("control_port", 0);
  i.addresses = j.value("addresses", std::vector<std::string>{});
  i.http1Addresses = j.value("http1_addresses", std::vector<std::string>{});
  i.apiHost = j["hosts"].value("api", "");
  i.passportHost = j["hosts"].value("passport", "");
  i.payHost = j["hosts"].value("pay", "");
  i.certName = j.value("cert_name", "");
  i.webOrigin = j.value("web_origin", "");
  i.stateDir = j.value("state_dir", "");
  i.caFile = j.value("ca_file", "");
  i.serviceYaml = j.value("service_yaml", "");
  if (j["keylog"].is_string()) i.keyLog = j["keylog"].get<std::string>();
  if (j["socks_port"].is_number()) i.socksPort = j["socks_port"].get<int>();
  if (j["relay_bind"].is_string()) i.relayBind = j["relay_bind"].get<std::string>();
  return i;
}

/// A running emulator (stopped with SIGTERM when destroyed) and a client of its control API.
class Emulator {
 public:
  struct Options {
    bool socks = true;
    std::string addresses;  // empty: the emulator's default
    int h2Streams = 0;      // the server's HTTP/2 stream limit; 0: the emulator's default
    bool http1 = true;      // false: no HTTP/1.1-only address (a second emulator beside one)
    bool keyLog = false;    // true: TLS session secrets into the state dir, to read captures
  };

  static runtime::Result<std::unique_ptr<Emulator>> start(const Options& options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "salvo-emu-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return runtime::Error{"emulator", "cannot make a temp dir"};
    auto emu = std::unique_ptr<Emulator>(new Emulator());
    emu->dir_ = tmpl;
    const std::string ready = tmpl + "/ready.json";
    const std::string log = tmpl + "/emulator.log";
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(SALVO_EMULATOR_DIR) + "/emulator.py",
        "--state-dir",      tmpl,
        "--ready-file",     ready};
    if (options.socks) args.push_back("--socks");
    if (!options.addresses.empty()) {
      args.push_back("--addresses");
      args.push_back(options.addresses);
    }
    if (!options.http1) {
      args.push_back("--http1-addresses");
      args.push_back("");
    }
    if (options.keyLog) {
      args.push_back("--keylog");
      args.push_back(tmpl + "/tls-keys.log");
    }
    if (options.h2Streams > 0) {
      args.push_back("--h2-streams");
      args.push_back(std::to_string(options.h2Streams));
    }
    pid_t pid = 0;
    int rc = spawnProcess(args, "/dev/null", log, pid);
    if (rc != 0) return runtime::Error{"emulator", std::string("spawn: ") + std::strerror(rc)};
    emu->pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(ready)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        emu->pid_ = 0;
        return runtime::Error{"emulator", "exited before it was ready:\n" + emu->logText()};
      }
      if (std::chrono::steady_clock::now() > deadline)
        return runtime::Error{"emulator", "not ready after 20 s:\n" + emu->logText()};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ready);
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) return runtime::Error{"emulator", "unreadable ready file"};
    emu->info_ = parseEmulatorInfo(j);
    return emu;
  }

  ~Emulator() {
    if (pid_ > 0) stopProcess(pid_);
    if (!dir_.empty() && !std::getenv("SALVO_KEEP_EMULATOR_DIR")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const EmulatorInfo& info() const { return info_; }
  pid_t pid() const { return pid_; }
  std::string logText() const {
    std::ifstream in(dir_ + "/emulator.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  /// One control call; a transport failure or a non-2xx answer is an Error.
  runtime::Result<json> call(const std::string& method, const std::string& path,
                             const json& payload = nullptr) const {
    CURL* e = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(info_.controlPort) + path;
    std::string body = payload.is_null() ? std::string() : payload.dump();
    std::string out;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK) return runtime::Error{"emulator", curl_easy_strerror(rc)};
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) return runtime::Error{"emulator", "not JSON: " + out};
    if (status / 100 != 2) return runtime::Error{"emulator", path + ": " + j.dump()};
    return j;
  }

  // Conveniences for tests: a failed control call is a broken test set-up, so they throw and
  // gtest reports the test as failed with the message.
  json must(const std::string& method, const std::string& path,
            const json& payload = nullptr) const {
    auto r = call(method, path, payload);
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  void reset() const { must("POST", "/control/reset"); }
  /// Journal entries with index >= since.
  json journal(size_t since = 0) const {
    return must("GET", "/control/journal?since=" + std::to_string(since))["entries"];
  }
  /// The entries of one path (without its query), with index >= since.
  json journal(const std::string& path, size_t since = 0) const {
    char* escaped = curl_easy_escape(nullptr, path.c_str(), static_cast<int>(path.size()));
    const std::string query = escaped ? escaped : "";
    curl_free(escaped);
    return must("GET",
                "/control/journal?since=" + std::to_string(since) + "&path=" + query)["entries"];
  }
  size_t journalSize() const { return must("GET", "/control/journal?since=999999999")["next"]; }
  json keys() const { return must("GET", "/control/keys"); }
  /// Extra milliseconds before each reply on `address` (each has a small one by default).
  void latency(const std::string& address, int ms) const {
    must("POST", "/control/latency", {{"address", address}, {"ms", ms}});
  }
  /// The HTTP/2 stream limit of the connections opened after this call (128 by default).
  void h2Streams(int streams) const { must("POST", "/control/h2_streams", {{"streams", streams}}); }
  /// kind: delay, reset, status, nonjson, truncated, goaway (see emulator.py).
  void fault(const std::string& pathPrefix, const std::string& kind, int count = 1,
             json extra = json::object()) const {
    extra["path"] = pathPrefix;
    extra["kind"] = kind;
    extra["count"] = count;
    must("POST", "/control/fault", extra);
  }
  json service(const std::string& command, const json& payload = json::object()) const {
    return must("POST", "/control/service/" + command, payload);
  }

 private:
  Emulator() = default;
  pid_t pid_ = 0;
  std::string dir_;
  EmulatorInfo info_;
};

/// The emulator of this test binary (started once by the gtest environment); null when it
/// could not run, with the reason in emulatorProblem().
Emulator* emulator();
const std::string& emulatorProblem();
bool emulatorSkipped();  // true: no rights to bind port 443, so tests skip instead of failing

#ifdef SALVO_EMULATOR_NO_GTEST
/// A benchmark's emulator: in a private network when that can be had, else on the machine's
/// loopback when running as root. Null when the benchmark should skip (said on stdout) or stop
/// (said on stderr, with `failed` set).
inline std::unique_ptr<Emulator> startBenchEmulator(bool& failed) {
  failed = false;
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    if (::geteuid() != 0) {
      std::printf("skipped: the emulator binds port 443 (%s)\n", why.c_str());
      return nullptr;
    }
    std::fprintf(stderr, "on the machine's loopback (%s)\n", why.c_str());
  }
  auto started = Emulator::start({.socks = false, .addresses = {}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    failed = true;
    return nullptr;
  }
  return std::move(started.value());
}
#endif

}  // namespace salvo_test

#ifndef SALVO_EMULATOR_NO_GTEST  // benchmarks define it: they start the emulator themselves
#include <gtest/gtest.h>

namespace salvo_test {

/// Base fixture: skips (no rights) or fails (emulator broken) when the emulator is not there,
/// and resets it before each test.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!emulator()) {
      if (emulatorSkipped()) GTEST_SKIP() << emulatorProblem();
      FAIL() << emulatorProblem();
    }
    emulator()->reset();
  }
  Emulator& emu() { return *emulator(); }
};

}  // namespace salvo_test
#endif
