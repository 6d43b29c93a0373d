/*
 * Keeps the items, a current index and a scroll offset, and turns keys and mouse events into
 * changes of these. Enter, shortcut characters and clicks on an item all go through select(),
 * which runs the callbacks. Arrow, page and wheel steps change only the current index, and
 * drawContent() later moves the offset to bring that item into view. Drawing also records the
 * height that sizes a page step, and clicks are resolved against the offset it left.
 */
#include "widgets/list.hpp"

#include <algorithm>

#include "widgets/text.hpp"
#include "widgets/theme.hpp"

namespace widgets {

List& List::addItem(std::string main, std::string secondary, char32_t shortcut, Action action) {
  items_.push_back(Item{std::move(main), std::move(secondary), shortcut, std::move(action)});
  return *this;
}

List& List::showSecondaryText(bool on) {
  showSecondary_ = on;
  return *this;
}

List& List::setSelectedFunc(SelectedFn fn) {
  selected_ = std::move(fn);
  return *this;
}

List& List::setCurrentItem(int index) {
  // An empty list has to return first: the clamp below would get the bounds 0 and -1, and
  // std::clamp needs the lower one not to exceed the upper.
  if (items_.empty()) {
    current_ = 0;
    return *this;
  }
  current_ = std::clamp(index, 0, itemCount() - 1);
  return *this;
}

List& List::clear() {
  items_.clear();
  current_ = 0;
  offset_ = 0;
  return *this;
}

const std::string& List::mainText(int index) const {
  // at() throws std::out_of_range for a bad index; a negative one turns into a huge unsigned value
  // and throws too.
  return items_.at(static_cast<std::size_t>(index)).main;
}

const std::string& List::secondaryText(int index) const {
  return items_.at(static_cast<std::size_t>(index)).secondary;
}

char32_t List::shortcut(int index) const {
  return items_.at(static_cast<std::size_t>(index)).shortcut;
}

void List::select(int index) {
  if (index < 0 || index >= itemCount()) return;
  // Set before the callbacks run, so an action that asks for currentItem() already sees the chosen
  // index.
  current_ = index;
  // The action may replace the screen and drop this list: keep it alive and copy what we need.
  auto self = shared_from_this();
  Item item = items_[static_cast<std::size_t>(index)];
  SelectedFn selected = selected_;
  if (item.action) item.action();
  if (selected) selected(index, item.main, item.secondary, item.shortcut);
}

bool List::handleKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)setFocus;
  if (items_.empty()) return false;
  int n = itemCount();
  // Ten rows at two rows per item make a page of 5. Before the first draw the height is 0, and the
  // max still gives a step of one.
  int page = std::max(1, lastHeight_ / rowsPerItem());
  switch (key.key) {
    case Key::Up:
      // Adding n keeps the dividend from going negative: with 4 items, index 0 becomes (0 + 4 - 1)
      // % 4 = 3.
      current_ = (current_ + n - 1) % n;
      return true;
    case Key::Down:
      current_ = (current_ + 1) % n;
      return true;
    case Key::Home:
      current_ = 0;
      return true;
    case Key::End:
      current_ = n - 1;
      return true;
    case Key::PageUp:
      current_ = std::max(0, current_ - page);
      return true;
    case Key::PageDown:
      current_ = std::min(n - 1, current_ + page);
      return true;
    case Key::Enter:
      select(current_);
      return true;
    case Key::Rune:
      for (int i = 0; i < n; ++i) {
        // The first item in order wins when two share a shortcut.
        if (items_[static_cast<std::size_t>(i)].shortcut != 0 &&
            items_[static_cast<std::size_t>(i)].shortcut == key.rune) {
          select(i);
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

bool List::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  Rect inner = innerRect();
  switch (mouse.action) {
    case MouseAction::WheelUp:
      current_ = std::max(0, current_ - 1);
      return true;
    case MouseAction::WheelDown:
      current_ = std::min(std::max(0, itemCount() - 1), current_ + 1);
      return true;
    case MouseAction::LeftDown: {
      setFocus(shared_from_this());
      if (!inner.contains(mouse.x, mouse.y)) return true;
      // Either row of a two-row item leads to it: with offset 3, a click five rows down gives 3 +
      // 5 / 2 = 5.
      int index = offset_ + (mouse.y - inner.y) / rowsPerItem();
      if (index < itemCount()) select(index);
      return true;
    }
  }
  return false;
}

void List::drawContent(Canvas& canvas, const Rect& inner) {
  lastHeight_ = inner.h;
  if (items_.empty() || inner.h <= 0) return;
  int visible = std::max(1, inner.h / rowsPerItem());
  current_ = std::clamp(current_, 0, itemCount() - 1);
  if (current_ < offset_) offset_ = current_;
  // Scrolls just far enough to make the current item the last visible one: with 5 visible and
  // current 7, the offset becomes 3.
  if (current_ >= offset_ + visible) offset_ = current_ - visible + 1;
  offset_ = std::clamp(offset_, 0, std::max(0, itemCount() - 1));

  bool anyShortcut =
      std::any_of(items_.begin(), items_.end(), [](const Item& i) { return i.shortcut != 0; });
  // One item with a shortcut indents all texts by four columns, so that they line up.
  int textX = inner.x + (anyShortcut ? 4 : 0);
  for (int i = offset_, y = inner.y; i < itemCount() && y < inner.bottom(); ++i) {
    const Item& item = items_[static_cast<std::size_t>(i)];
    bool selected = i == current_;
    if (item.shortcut != 0) {
      std::string label = "(";
      appendUtf8(label, item.shortcut);
      label += ")";
      canvas.print(inner.x, y, label, Style{theme::ListShortcut, colors::Default, AttrNone});
    }
    Style mainStyle = selected ? Style{theme::SelectedText, theme::SelectedBackground, AttrNone}
                               : Style{theme::ListMain, colors::Default, AttrNone};
    // Only the first line of the parsed text is drawn, so a line break in an item cannot spill
    // into the next row.
    auto main = parseText(item.main, mainStyle, true);
    if (selected) canvas.fill(Rect{textX, y, inner.right() - textX, 1}, mainStyle);
    if (!main.empty()) canvas.print(textX, y, main.front());
    ++y;
    if (showSecondary_ && y < inner.bottom()) {
      auto secondary =
          parseText(item.secondary, Style{theme::ListSecondary, colors::Default, AttrNone}, true);
      if (!secondary.empty()) canvas.print(textX, y, secondary.front());
      ++y;
    }
  }
  // Entries beyond the edges: say so at the right end of the first and last line.
  const Style marker{theme::ListSecondary, colors::Default, AttrNone};
  // Each marker is seven columns wide and overwrites the text already drawn there, so narrow lists
  // go without.
  if (inner.w > 8) {
    if (offset_ > 0) canvas.print(inner.right() - 7, inner.y, " \u2191 more", marker);
    if (offset_ + visible < itemCount())
      canvas.print(inner.right() - 7, inner.bottom() - 1, " \u2193 more", marker);
  }
}

}  // namespace widgets
