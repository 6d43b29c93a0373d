#pragma once
/// The application: owns the screen, runs the event loop, holds the focus, takes queued updates.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/result.hpp"
#include "widgets/backend.hpp"
#include "widgets/widget.hpp"

namespace widgets {

/// The loop waits in poll() on the backend's input and an eventfd that queued updates write, so
/// it sleeps until there is something to do. Widgets are touched only on the thread that runs
/// the loop (the interface thread); other threads reach it through queueUpdate/queueUpdateDraw.
class Application {
 public:
  /// On the process's terminal (ncursesw).
  Application();
  explicit Application(std::shared_ptr<Backend> backend);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// The widget tree to draw; fullscreen makes it fill the terminal, otherwise it keeps its rect.
  Application& setRoot(WidgetPtr root, bool fullscreen);
  const WidgetPtr& root() const { return root_; }
  /// Gives the keyboard focus to a widget (a container hands it on to its focus item).
  Application& setFocus(const WidgetPtr& widget);
  const WidgetPtr& focus() const { return focused_; }
  /// The terminal's size in cells.
  Point size() const;
  Application& enableMouse(bool on);

  /// Runs the event loop on the calling thread until Ctrl+C or stop(); an error value when the
  /// terminal cannot be used. The terminal is given back on every way out, exceptions included.
  runtime::Result<void> run();
  /// One turn of the loop without waiting: queued updates, waiting input, then a frame if one is
  /// due. Starts the backend on first use. False once the application has stopped. For tests.
  bool step();
  /// Ends the loop; from any thread.
  void stop();

  /// Runs `fn` on the interface thread at its next turn; from any thread.
  void queueUpdate(std::function<void()> fn);
  /// Same, then redraws the screen.
  void queueUpdateDraw(std::function<void()> fn);
  /// On the interface thread: redraw at the end of this turn.
  void draw();
  /// On the interface thread: bytes for the terminal itself (a bell, a desktop notice), written
  /// after this turn's frame, so that they never land inside one.
  void passThrough(std::string bytes);
  /// True on the thread running the loop (or before it runs, on the thread that made the app).
  bool onUiThread() const;

  /// Gives the terminal back; safe from any thread and on every exit path (fatal log hook,
  /// atexit), and when it was never taken or already given back.
  void restoreTerminal();

  /// The most characters one paste may bring; the rest of a longer one is dropped (no field
  /// holds that much, so the paste is refused whole).
  static constexpr std::size_t kMaxPaste = std::size_t{1} << 22;

  /// Handles one input event as the loop does. For tests and the loop itself.
  void dispatch(const Event& event);

 private:
  void runQueued();
  void render();
  bool ensureStarted(runtime::Error* error);
  void turn();
  void readInput();
  void deliverText(const std::u32string& text, bool pasted);

  std::shared_ptr<Backend> backend_;
  WidgetPtr root_;
  bool fullscreen_ = true;
  WidgetPtr focused_;
  bool mouse_ = false;
  bool dirty_ = true;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> uiThread_;
  int wakeFd_ = -1;
  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  CellBuffer frame_;
  std::string passThrough_;
  bool pasting_ = false;
  std::u32string paste_;
};

}  // namespace widgets
