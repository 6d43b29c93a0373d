// The ncursesw backend: the process's terminal through the wide-character curses calls.
//
// Giving the terminal back must work from a signal handler or a thread that is not drawing, so
// at start we note the terminal modes and the terminfo strings that undo full-screen mode; the
// emergency path only writes those bytes and restores the modes, both async-signal-safe.

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "widgets/backend.hpp"

// curses.h defines these as macros; they collide with ordinary names below.
#undef clear
#undef erase
#undef move
#undef refresh
#undef timeout

namespace widgets {

namespace {

class TerminalBackend;

std::atomic<TerminalBackend*> gActive{nullptr};

// Every signal whose default action ends the process, except SIGPIPE, which is ignored: a write
// to a closed connection is an error of that write, not the end of the program.
constexpr int kFatalSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGABRT,   SIGSEGV,
                                 SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,    SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr std::size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction gOldFatal[kSignalCount];
struct sigaction gOldWinch;
struct sigaction gOldPipe;
std::atomic<int> gWinchFd{-1};

// The handlers run on a stack of their own: a stack overflow is a SIGSEGV with no stack left, and
// the terminal must still be given back. Sized well above MINSIGSTKSZ for ncurses' own handler.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char gAltStack[kAltStackSize];

// The calling thread's alternate signal stack (each thread has its own; the interface thread is
// where a stack overflow in the widgets would happen).
void useAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t stack{};
  stack.ss_sp = gAltStack;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
}

void onFatalSignal(int sig);
void onWinch(int sig, siginfo_t* info, void* context);

enum class Depth { None, Eight, Sixteen, Palette, Direct };

// Key codes of our own, above curses' range, for the bracketed paste's markers.
constexpr int kPasteStartCode = KEY_MAX + 1;
constexpr int kPasteEndCode = KEY_MAX + 2;
constexpr const char* kPasteOn = "\x1b[?2004h";
constexpr const char* kPasteOff = "\x1b[?2004l";

class TerminalBackend : public Backend {
 public:
  ~TerminalBackend() override { stop(); }

  runtime::Result<void> start() override {
    if (active_) return {};
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
      return runtime::Error{"terminal", "standard input and output are not a terminal"};
    // Only the character type: wide characters need a UTF-8 one, while numbers must keep
    // being written the C way. These machines have only C.UTF-8, so fall back to it.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0 &&
        std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
      std::setlocale(LC_CTYPE, "C.utf8");

    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') return runtime::Error{"terminal", "TERM is not set"};
    haveModes_ = tcgetattr(STDIN_FILENO, &modes_) == 0;
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr)
      return runtime::Error{"terminal", std::string("unknown terminal type \"") + term + "\""};
    set_term(screen_);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    mouseinterval(0);
    // Bracketed paste: the terminal marks where a paste begins and ends, so a paste reaches a
    // field as one piece (and its line breaks or a Ctrl+C in it are not keys).
    define_key("\x1b[200~", kPasteStartCode);
    define_key("\x1b[201~", kPasteEndCode);
    std::fputs(kPasteOn, stdout);
    std::fflush(stdout);
    if (has_colors()) {
      start_color();
      use_default_colors();
      if (COLORS >= 0x1000000 || tigetflag(const_cast<char*>("RGB")) > 0)
        depth_ = COLORS >= 0x1000000 ? Depth::Direct : Depth::Palette;
      else if (COLORS >= 256)
        depth_ = Depth::Palette;
      else if (COLORS >= 16)
        depth_ = Depth::Sixteen;
      else
        depth_ = Depth::Eight;
    }
    buildRestoreBytes();

    winchFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gWinchFd = winchFd_;
    gActive = this;
    active_ = true;
    installSignals();
    static std::once_flag atexitOnce;
    std::call_once(atexitOnce, [] { std::atexit(restoreActiveTerminal); });
    return {};
  }

  void stop() override {
    if (!active_.exchange(false)) {
      release();
      return;
    }
    uninstallSignals();
    if (mouse_) mousemask(0, nullptr);
    std::fputs(kPasteOff, stdout);
    std::fflush(stdout);
    endwin();
    release();
  }

  void emergencyRestore() override {
    if (!active_.exchange(false)) return;
    if (!restoreBytes_.empty()) {
      const char* p = restoreBytes_.data();
      std::size_t left = restoreBytes_.size();
      while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    if (haveModes_) tcsetattr(STDIN_FILENO, TCSANOW, &modes_);
  }

  std::vector<int> inputFds() const override { return {STDIN_FILENO, winchFd_}; }

  std::vector<Event> readEvents() override {
    std::vector<Event> events;
    if (!active_) return events;
    std::uint64_t count = 0;
    if (winchFd_ >= 0 && read(winchFd_, &count, sizeof count) > 0) events.push_back(ResizeEvent{});
    for (;;) {
      wint_t ch = 0;
      int kind = wget_wch(stdscr, &ch);
      if (kind == ERR) break;
      if (kind == KEY_CODE_YES)
        keyCode(static_cast<int>(ch), events);
      else
        character(static_cast<char32_t>(ch), events);
    }
    return events;
  }

  Point size() const override {
    if (!active_) return Point{0, 0};
    return Point{getmaxx(stdscr), getmaxy(stdscr)};
  }

  void present(const CellBuffer& frame) override {
    if (!active_) return;
    int rows = std::min(frame.height(), getmaxy(stdscr));
    int cols = std::min(frame.width(), getmaxx(stdscr));
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const Cell& cell = frame.at(x, y);
        if (cell.width == 0) continue;
        wchar_t text[CCHARW_MAX + 1] = {};
        std::size_t n = 0;
        for (char32_t cp : decodeUtf8(cell.text)) {
          if (n == CCHARW_MAX) break;
          text[n++] = static_cast<wchar_t>(cp);
        }
        if (n == 0) text[n++] = L' ';
        if (cell.width == 2 && x + 1 >= cols) text[0] = L' ', text[1] = 0;
        attr_t attrs = A_NORMAL;
        int pair = pairFor(cell.style, attrs);
        cchar_t cc;
        setcchar(&cc, text, attrs, 0, &pair);
        mvwadd_wch(stdscr, y, x, &cc);
      }
    }
    if (frame.cursor && frame.cursor->x < cols && frame.cursor->y < rows) {
      wmove(stdscr, frame.cursor->y, frame.cursor->x);
      curs_set(1);
    } else {
      curs_set(0);
    }
    // ncurses collects the changes and writes them with one flush.
    wnoutrefresh(stdscr);
    doupdate();
  }

  void passThrough(const std::string& bytes) override {
    if (!active_) return;
    // Between frames ncurses has flushed all it wrote, so these bytes land after a whole frame.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }

  void setMouse(bool on) override {
    mouse_ = on;
    if (!active_) return;
    mousemask(on ? (BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON4_PRESSED | BUTTON5_PRESSED) : 0,
              nullptr);
    buildRestoreBytes();
  }

 private:
  void release() {
    if (screen_ != nullptr) {
      delscreen(screen_);
      screen_ = nullptr;
    }
    if (gActive.load() == this) gActive = nullptr;
    if (winchFd_ >= 0) {
      gWinchFd = -1;
      close(winchFd_);
      winchFd_ = -1;
    }
  }

  void buildRestoreBytes() {
    std::string bytes = kPasteOff;
    if (mouse_) bytes += "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
    for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup"}) {
      char* s = tigetstr(const_cast<char*>(cap));
      if (s != nullptr && s != reinterpret_cast<char*>(-1)) bytes += s;
    }
    restoreBytes_ = std::move(bytes);
  }

  void installSignals() {
    useAltStack();
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &sa, &gOldFatal[i]);
    struct sigaction winch {};
    winch.sa_sigaction = onWinch;
    winch.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&winch.sa_mask);
    sigaction(SIGWINCH, &winch, &gOldWinch);
    struct sigaction pipe {};
    pipe.sa_handler = SIG_IGN;
    sigemptyset(&pipe.sa_mask);
    sigaction(SIGPIPE, &pipe, &gOldPipe);
  }

  static void uninstallSignals() {
    for (std::size_t i = 0; i < kSignalCount; ++i)
      sigaction(kFatalSignals[i], &gOldFatal[i], nullptr);
    sigaction(SIGWINCH, &gOldWinch, nullptr);
    sigaction(SIGPIPE, &gOldPipe, nullptr);
  }

  static void keyCode(int code, std::vector<Event>& events) {
    switch (code) {
      case KEY_UP:
        events.push_back(KeyEvent::of(Key::Up));
        break;
      case KEY_DOWN:
        events.push_back(KeyEvent::of(Key::Down));
        break;
      case KEY_LEFT:
        events.push_back(KeyEvent::of(Key::Left));
        break;
      case KEY_RIGHT:
        events.push_back(KeyEvent::of(Key::Right));
        break;
      case KEY_HOME:
        events.push_back(KeyEvent::of(Key::Home));
        break;
      case KEY_END:
        events.push_back(KeyEvent::of(Key::End));
        break;
      case KEY_PPAGE:
        events.push_back(KeyEvent::of(Key::PageUp));
        break;
      case KEY_NPAGE:
        events.push_back(KeyEvent::of(Key::PageDown));
        break;
      case KEY_DC:
        events.push_back(KeyEvent::of(Key::Delete));
        break;
      case KEY_IC:
        events.push_back(KeyEvent::of(Key::Insert));
        break;
      case KEY_BACKSPACE:
        events.push_back(KeyEvent::of(Key::Backspace));
        break;
      case KEY_BTAB:
        events.push_back(KeyEvent::of(Key::Backtab));
        break;
      case KEY_ENTER:
        events.push_back(KeyEvent::of(Key::Enter));
        break;
      case kPasteStartCode:
        events.push_back(KeyEvent::of(Key::PasteStart));
        break;
      case kPasteEndCode:
        events.push_back(KeyEvent::of(Key::PasteEnd));
        break;
      case KEY_RESIZE:
        events.push_back(ResizeEvent{});
        break;
      case KEY_MOUSE: {
        MEVENT me;
        while (getmouse(&me) == OK) {
          if (me.bstate & BUTTON1_PRESSED)
            events.push_back(MouseEvent{MouseAction::LeftDown, me.x, me.y});
          else if (me.bstate & BUTTON4_PRESSED)
            events.push_back(MouseEvent{MouseAction::WheelUp, me.x, me.y});
          else if (me.bstate & BUTTON5_PRESSED)
            events.push_back(MouseEvent{MouseAction::WheelDown, me.x, me.y});
        }
        break;
      }
      default:
        break;
    }
  }

  static void character(char32_t ch, std::vector<Event>& events) {
    switch (ch) {
      case 9:
        events.push_back(KeyEvent::of(Key::Tab));
        return;
      case 10:
      case 13:
        events.push_back(KeyEvent::of(Key::Enter));
        return;
      case 8:
      case 127:
        events.push_back(KeyEvent::of(Key::Backspace));
        return;
      case 27:
        events.push_back(KeyEvent::of(Key::Escape));
        return;
      default:
        break;
    }
    if (ch >= 1 && ch <= 26) {
      events.push_back(KeyEvent::ctrl(static_cast<char>('a' + ch - 1)));
      return;
    }
    if (ch >= 32) events.push_back(KeyEvent::ofRune(ch));
  }

  // The terminal's colour number for a colour; bright colours on an eight-colour terminal
  // become their dark twin in bold.
  int colorNumber(Color c, bool foreground, attr_t& attrs) const {
    if (c.isDefault()) return -1;
    switch (depth_) {
      case Depth::None:
        return -1;
      case Depth::Direct:
        if (c.kind() == Color::Kind::Rgb) return static_cast<int>(c.value());
        return c.value() < 8 ? static_cast<int>(c.value())
                             : static_cast<int>(paletteRgb(static_cast<std::uint8_t>(c.value())));
      case Depth::Palette:
        if (c.kind() == Color::Kind::Rgb) return nearest256(c.value());
        return static_cast<int>(c.value());
      case Depth::Sixteen:
      case Depth::Eight: {
        std::uint8_t index = c.kind() == Color::Kind::Rgb ? nearest16(c.value())
                             : c.value() < 16
                                 ? static_cast<std::uint8_t>(c.value())
                                 : nearest16(paletteRgb(static_cast<std::uint8_t>(c.value())));
        if (depth_ == Depth::Eight && index >= 8) {
          if (foreground) attrs |= A_BOLD;
          index = static_cast<std::uint8_t>(index - 8);
        }
        return index;
      }
    }
    return -1;
  }

  int pairFor(const Style& style, attr_t& attrs) {
    if (style.attrs & AttrBold) attrs |= A_BOLD;
    if (style.attrs & AttrUnderline) attrs |= A_UNDERLINE;
    if (style.attrs & AttrReverse) attrs |= A_REVERSE;
    if (style.attrs & AttrDim) attrs |= A_DIM;
    if (style.attrs & AttrItalic) attrs |= A_ITALIC;
    if (style.attrs & AttrBlink) attrs |= A_BLINK;
    if (depth_ == Depth::None) return 0;
    int fg = colorNumber(style.fg, true, attrs);
    int bg = colorNumber(style.bg, false, attrs);
    if (fg == -1 && bg == -1) return 0;
    auto key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fg)) << 32) |
               static_cast<std::uint32_t>(bg);
    auto it = pairs_.find(key);
    if (it != pairs_.end()) return it->second;
    int pair = alloc_pair(fg, bg);
    if (pair < 0) pair = 0;
    pairs_.emplace(key, pair);
    return pair;
  }

  SCREEN* screen_ = nullptr;
  std::atomic<bool> active_{false};
  bool mouse_ = false;
  Depth depth_ = Depth::None;
  termios modes_{};
  bool haveModes_ = false;
  std::string restoreBytes_;
  int winchFd_ = -1;
  std::unordered_map<std::uint64_t, int> pairs_;
};

void onFatalSignal(int sig) {
  // errno of the interrupted code is kept for the signals it survives (a handler before ours).
  const int savedErrno = errno;
  if (TerminalBackend* active = gActive.load()) active->emergencyRestore();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = savedErrno;
}

void onWinch(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // ncurses keeps its own handler for the new size; it still runs first.
  if (gOldWinch.sa_flags & SA_SIGINFO) {
    if (gOldWinch.sa_sigaction != nullptr) gOldWinch.sa_sigaction(sig, info, context);
  } else if (gOldWinch.sa_handler != SIG_DFL && gOldWinch.sa_handler != SIG_IGN &&
             gOldWinch.sa_handler != nullptr) {
    gOldWinch.sa_handler(sig);
  }
  int fd = gWinchFd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  }
  errno = savedErrno;
}

}  // namespace

std::shared_ptr<Backend> makeTerminalBackend() {
  return std::make_shared<TerminalBackend>();
}

void restoreActiveTerminal() {
  if (TerminalBackend* active = gActive.load()) active->emergencyRestore();
}

}  // namespace widgets
