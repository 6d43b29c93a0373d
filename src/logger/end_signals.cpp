// The end signals are blocked everywhere and taken with sigwait on one thread: a handler could
// neither encode a record nor wait for the writer, as neither is async-signal-safe.

#include "logger/end_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace logger {
namespace {

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

void BlockEndSignals() {
  const sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchEndSignals(std::shared_ptr<Logger> log, std::function<Fields()> describe,
                     std::function<void()> beforeExit) {
  std::thread([log = std::move(log), describe = std::move(describe),
               beforeExit = std::move(beforeExit)] {
    pthread_setname_np(pthread_self(), "end-signals");
    const sigset_t set = endSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const std::string name = signalName(sig);
    Fields fields = Data("signal", name);
    if (describe) {
      for (auto& field : describe()) fields.push_back(std::move(field));
    }
    log->warn("ended by " + name, std::move(fields));
    log->flush(true);
    if (beforeExit) beforeExit();
    std::fflush(nullptr);
    // The default action, now on this thread alone: the terminal's own handler (which would give
    // the terminal back again) is replaced first.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace logger
