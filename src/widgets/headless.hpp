#pragma once
/// A backend without a terminal: frames land in a cell buffer and input is injected, for tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "widgets/backend.hpp"

namespace widgets {

/// Every method is safe from any thread; frames are drawn on the application's thread.
class HeadlessBackend : public Backend {
 public:
  HeadlessBackend(int width = 120, int height = 40);
  ~HeadlessBackend() override;

  // ---- input
  void injectKey(KeyEvent key);
  void injectKey(Key key) { injectKey(KeyEvent::of(key)); }
  void injectRune(char32_t rune) { injectKey(KeyEvent::ofRune(rune)); }
  /// Each character of UTF-8 text as a key ('\n' as Enter, '\t' as Tab).
  void injectText(std::string_view text);
  /// The text as the terminal sends a paste: between the bracketed paste's start and end.
  void injectPaste(std::string_view text);
  void injectClick(int x, int y);
  void injectWheel(int x, int y, bool up);
  /// Changes the size and reports it as the terminal would.
  void resize(int width, int height);
  /// Makes start() fail with this message, as a missing terminal would.
  void failStartWith(std::string message);

  // ---- what the last frame showed
  CellBuffer frame() const;
  std::string rowText(int y) const;
  std::string text() const;
  std::optional<Point> find(std::string_view needle) const;
  Cell cellAt(int x, int y) const;
  std::optional<Point> cursor() const;
  int frameCount() const;
  bool mouseEnabled() const;
  bool started() const;
  /// Every byte handed to passThrough() so far, in order.
  std::string passedThrough() const;
  /// Waits until a presented frame satisfies `pred` or `limit` passes (frames drawn by another
  /// thread); true when one did.
  bool waitForFrame(const std::function<bool(const CellBuffer&)>& pred,
                    std::chrono::milliseconds limit);

  // ---- Backend
  runtime::Result<void> start() override;
  void stop() override;
  std::vector<int> inputFds() const override;
  std::vector<Event> readEvents() override;
  Point size() const override;
  void present(const CellBuffer& frame) override;
  void setMouse(bool on) override;
  void passThrough(const std::string& bytes) override;

 private:
  void push(Event event);

  mutable std::mutex mutex_;
  std::condition_variable presented_;
  int wakeFd_ = -1;
  int width_;
  int height_;
  std::deque<Event> pending_;
  CellBuffer frame_;
  int frames_ = 0;
  bool mouse_ = false;
  bool started_ = false;
  std::string passedThrough_;
  std::optional<std::string> startError_;
};

}  // namespace widgets
