// The ncurses backend on a real pseudo-terminal: whatever ends the process (a signal, a stack
// overflow) the terminal is given back first, and a write to a closed pipe does not end it.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "widgets/backend.hpp"

namespace {

struct Ended {
  std::string output;      // what the child wrote to the terminal
  int status = 0;          // as waitpid gives it
  bool canonical = false;  // the terminal's modes after the child ended: line mode with echo
};

// Runs `body` in a child whose terminal is a new pseudo-terminal, after the backend has taken it
// over; the child exits 0 if `body` returns.
Ended onTerminal(const std::function<void()>& body) {
  Ended ended;
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    ADD_FAILURE() << "forkpty: " << errno;
    return ended;
  }
  if (child == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    auto backend = widgets::makeTerminalBackend();
    if (!backend->start()) std::_Exit(90);
    body();
    backend->stop();
    std::_Exit(0);
  }
  char buffer[4096];
  for (;;) {
    struct pollfd p {
      master, POLLIN, 0
    };
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child's side is closed
    ended.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(child, &ended.status, 0);
  struct termios modes {};
  if (::tcgetattr(master, &modes) == 0)
    ended.canonical = (modes.c_lflag & ICANON) != 0 && (modes.c_lflag & ECHO) != 0;
  ::close(master);
  return ended;
}

// Deep enough to pass any stack limit; the volatile frame keeps it from becoming a loop.
int recurse(int depth) {
  if (depth < 0) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

TEST(TerminalBackend, EveryFatalSignalGivesTheTerminalBack) {
  const struct {
    const char* name;
    std::function<void()> body;
    int signal;
  } cases[] = {
      {"SIGUSR1", [] { ::raise(SIGUSR1); }, SIGUSR1},
      {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
      {"SIGABRT", [] { std::abort(); }, SIGABRT},
      {"stack overflow", [] { recurse(0); }, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = onTerminal(c.body);
    ASSERT_TRUE(WIFSIGNALED(ended.status)) << "status " << ended.status;
    EXPECT_EQ(WTERMSIG(ended.status), c.signal);
    // Full screen taken, then left again (xterm's alternate screen), and line mode is back.
    const auto entered = ended.output.find("\x1b[?1049h");
    ASSERT_NE(entered, std::string::npos);
    EXPECT_NE(ended.output.find("\x1b[?1049l", entered), std::string::npos);
    EXPECT_TRUE(ended.canonical);
  }
}

TEST(TerminalBackend, AWriteToAClosedPipeIsAnErrorNotTheEnd) {
  const Ended ended = onTerminal([] {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(91);
    ::close(fds[0]);
    const char byte = 'x';
    const bool refused = ::write(fds[1], &byte, 1) < 0 && errno == EPIPE;
    if (!refused) std::_Exit(92);
  });
  ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
  EXPECT_EQ(WEXITSTATUS(ended.status), 0);
  EXPECT_TRUE(ended.canonical);
}

}  // namespace
