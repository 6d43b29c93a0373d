/*
 * Turns a string into styled lines and shows a window of them. Text, colour and tag setters parse
 * again at once, while wrap setters only mark the layout stale. Wrapping waits until a draw or a
 * scroll asks for the lines at some width, and that result is shared by both. Drawing also records
 * the view's size, which the scroll keys use until the next draw.
 */
#include "widgets/text_view.hpp"

#include <algorithm>
#include <climits>

namespace widgets {

TextView& TextView::setText(std::string text) {
  text_ = std::move(text);
  reparse();
  return *this;
}

TextView& TextView::setTextAlign(Align align) {
  align_ = align;
  return *this;
}

TextView& TextView::setTextColor(Color color) {
  textColor_ = color;
  reparse();
  return *this;
}

TextView& TextView::setBackgroundColor(Color color) {
  background_ = color;
  reparse();
  return *this;
}

TextView& TextView::setDynamicColors(bool on) {
  dynamicColors_ = on;
  reparse();
  return *this;
}

TextView& TextView::setWrap(bool on) {
  wrap_ = on;
  laidOutWidth_ = -1;
  return *this;
}

TextView& TextView::setWordWrap(bool on) {
  wordWrap_ = on;
  laidOutWidth_ = -1;
  return *this;
}

TextView& TextView::setScrollable(bool on) {
  scrollable_ = on;
  return *this;
}

TextView& TextView::scrollTo(int line) {
  offset_ = std::max(0, line);
  pinnedToEnd_ = false;
  return *this;
}

TextView& TextView::scrollToEnd() {
  pinnedToEnd_ = true;
  return *this;
}

void TextView::reparse() {
  parsed_ = parseText(text_, Style{textColor_, background_, AttrNone}, dynamicColors_);
  laidOutWidth_ = -1;
}

const std::vector<GlyphLine>& TextView::laidOut(int width) const {
  if (laidOutWidth_ != width) {
    laidOut_ = layout(width);
    laidOutWidth_ = width;
  }
  return laidOut_;
}

std::vector<GlyphLine> TextView::layout(int width) const {
  // Without wrapping the width plays no part: each parsed line stays one line, and the canvas cuts
  // it.
  if (!wrap_) return parsed_;
  std::vector<GlyphLine> out;
  for (const auto& line : parsed_) {
    auto pieces = wrapLine(line, width, wordWrap_);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

void TextView::drawContent(Canvas& canvas, const Rect& inner) {
  canvas.fill(inner, Style{textColor_, background_, AttrNone});
  // At least 1, so that Page Up and Page Down still move in a view with no rows.
  lastHeight_ = std::max(1, inner.h);
  lastWidth_ = inner.w;
  const auto& lines = laidOut(inner.w);
  int total = static_cast<int>(lines.size());
  int maxOffset = std::max(0, total - inner.h);
  // The end is worked out afresh at each draw, so a pinned view follows growing text: 10 lines in
  // 4 rows give offset 6, and 12 lines give 8. An unpinned view that cannot scroll goes back to
  // the top.
  if (pinnedToEnd_ || !scrollable_) offset_ = pinnedToEnd_ ? maxOffset : 0;
  offset_ = std::clamp(offset_, 0, maxOffset);
  for (int row = 0; row < inner.h && offset_ + row < total; ++row) {
    const auto& line = lines[static_cast<std::size_t>(offset_ + row)];
    int w = lineWidth(line);
    int x = inner.x;
    if (align_ == Align::Center)
      x += std::max(0, (inner.w - w) / 2);
    else if (align_ == Align::Right)
      x += std::max(0, inner.w - w);
    canvas.print(x, inner.y + row, line);
  }
}

bool TextView::scrollBy(int lines) {
  if (!scrollable_) return false;
  // While pinned, the offset dates from the last draw and may lag behind the text, so the step
  // starts from the present end.
  if (pinnedToEnd_) {
    int total = static_cast<int>(laidOut(lastWidth_).size());
    offset_ = std::max(0, total - lastHeight_);
    pinnedToEnd_ = false;
  }
  int total = static_cast<int>(laidOut(lastWidth_).size());
  offset_ = std::clamp(offset_ + lines, 0, std::max(0, total - lastHeight_));
  // True even when the clamp allowed no movement, so a key pressed at either end still counts as
  // used.
  return true;
}

bool TextView::handleKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)setFocus;
  if (!scrollable_) return false;
  switch (key.key) {
    case Key::Up:
      return scrollBy(-1);
    case Key::Down:
      return scrollBy(1);
    case Key::PageUp:
      return scrollBy(-lastHeight_);
    case Key::PageDown:
      return scrollBy(lastHeight_);
    case Key::Home:
      scrollTo(0);
      return true;
    case Key::End:
      scrollToEnd();
      return true;
    default:
      return false;
  }
}

bool TextView::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  (void)setFocus;
  if (mouse.action == MouseAction::WheelUp) return scrollBy(-1);
  if (mouse.action == MouseAction::WheelDown) return scrollBy(1);
  return false;
}

}  // namespace widgets
