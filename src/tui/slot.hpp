#pragma once
/// A screen slot: the one way a background task changes what a screen shows.
//
// A task never puts a screen up by itself. It asks its slot to `update`, from any thread; the
// build runs on the interface thread and its screen is shown only while the slot's screen is the
// one on display. A user who left (Esc, another menu) is never pulled back, and a task that
// outlives its screen costs a check, not a redraw.

#include <functional>
#include <memory>
#include <string>

#include "tui/ui.hpp"

namespace tui {

class Slot : public std::enable_shared_from_this<Slot> {
 public:
  using Build = std::function<GridPtr()>;

  /// A slot whose screens go back with `back` on Esc, named `hint` on the key line; with no
  /// `back`, each screen keeps its own way back.
  static std::shared_ptr<Slot> make(UI& ui, std::function<void()> back, std::string hint);

  /// Interface thread: `screen` becomes the slot's screen, with the slot's way back; returned
  /// for the caller to put up (or shown at once with `show`).
  GridPtr adopt(GridPtr screen);
  /// Interface thread: adopts `screen` and puts it on display.
  void show(GridPtr screen);
  /// Any thread: on the interface thread, builds the slot's next screen and shows it, only if the
  /// slot's screen is the one shown then; otherwise `build` is not called.
  void update(Build build);
  /// Any thread: as `update`, but the screen built belongs to another flow (home, a message
  /// screen): it is shown with its own way back, and the slot holds no screen after it.
  void handOver(Build build);
  /// Any thread: on the interface thread, runs `edit` on the slot's own widgets (a status line,
  /// say), and redraws only if the slot's screen is the one shown then; a screen shown later
  /// shows the edit all the same.
  void change(std::function<void()> edit);
  /// Interface thread: whether the slot's screen is the one on display.
  bool shown() const;

 private:
  Slot(UI& ui, std::function<void()> back, std::string hint)
      : ui_(ui), back_(std::move(back)), hint_(std::move(hint)) {}

  UI& ui_;
  std::function<void()> back_;
  std::string hint_;
  GridPtr screen_;  // interface thread only
};

}  // namespace tui
