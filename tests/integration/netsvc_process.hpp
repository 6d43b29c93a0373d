#pragma once
// netsvc.py (the emulator's DNS resolvers and SNTP server) run standalone, for tests and
// benchmarks that need only those.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace salvo_test {

/// netsvc.py as a child process; the ready line tells its ports. It dies with the process that
/// started it.
class NetSvc {
 public:
  explicit NetSvc(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"/usr/bin/python3", SALVO_EMULATOR_DIR "/netsvc.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 &&
           ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    info_ = nlohmann::json::parse(line, nullptr, false);
    if (info_.is_discarded() || !info_.value("ready", false)) {
      stop();
      throw std::runtime_error("netsvc.py did not start: " + line);
    }
  }
  ~NetSvc() { stop(); }
  NetSvc(const NetSvc&) = delete;
  NetSvc& operator=(const NetSvc&) = delete;

  std::string resolver(const std::string& kind) const {
    return "127.0.0.1:" + std::to_string(info_["dns"][kind].get<int>());
  }
  int sntpPort() const { return info_["sntp"].get<int>(); }
  std::string sntp() const { return "127.0.0.1:" + std::to_string(sntpPort()); }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  nlohmann::json info_;
};

}  // namespace salvo_test
