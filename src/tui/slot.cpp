/*
 * Lets background tasks change a screen by queueing work for the interface thread. The queued work
 * holds its slot weakly and tests it when it runs, not when it was asked for, so a change that
 * comes too late is dropped.
 */
#include "tui/slot.hpp"

#include <utility>

namespace tui {

std::shared_ptr<Slot> Slot::make(UI& ui, std::function<void()> back, std::string hint) {
  return std::shared_ptr<Slot>(new Slot(ui, std::move(back), std::move(hint)));
}

GridPtr Slot::adopt(GridPtr screen) {
  screen_ = std::move(screen);
  if (screen_ && back_) ui_.setBack(screen_, back_, hint_);
  return screen_;
}

void Slot::show(GridPtr screen) {
  ui_.updateContent(adopt(std::move(screen)));
}

void Slot::update(Build build) {
  std::weak_ptr<Slot> weak = weak_from_this();
  ui_.app->queueUpdateDraw([weak, build = std::move(build)] {
    auto slot = weak.lock();
    if (!slot || !slot->shown()) return;
    if (GridPtr next = build()) slot->show(std::move(next));
  });
}

void Slot::handOver(Build build) {
  std::weak_ptr<Slot> weak = weak_from_this();
  ui_.app->queueUpdateDraw([weak, build = std::move(build)] {
    auto slot = weak.lock();
    if (!slot || !slot->shown()) return;
    if (GridPtr next = build()) {
      // Released before the switch, so updates still queued for this slot find shown() false and
      // do not replace the new screen.
      slot->screen_.reset();
      slot->ui_.updateContent(std::move(next));
    }
  });
}

void Slot::change(std::function<void()> edit) {
  std::weak_ptr<Slot> weak = weak_from_this();
  ui_.app->queueUpdate([weak, edit = std::move(edit)] {
    auto slot = weak.lock();
    // Unlike update(), a slot that is not shown still gets its edit; only a destroyed slot skips
    // it.
    if (!slot) return;
    edit();
    if (slot->shown()) slot->ui_.app->draw();
  });
}

bool Slot::shown() const {
  return screen_ && ui_.content == screen_;
}

}  // namespace tui
