/*
 * Draws the frame shared by widgets and leaves the inside to each subclass's drawContent.
 * Rendering narrows the canvas twice, first to the widget's rectangle and then to the part inside
 * the border. The input hooks here use nothing, so a subclass overrides those it needs.
 */
#include "widgets/widget.hpp"

#include <algorithm>

#include "widgets/theme.hpp"

namespace widgets {

Widget& Widget::setBorder(bool on) {
  border_ = on;
  return *this;
}

Widget& Widget::setTitle(std::string title) {
  title_ = std::move(title);
  return *this;
}

Rect Widget::innerRect() const {
  if (!border_) return rect_;
  // Clamped at zero: a bordered widget one cell wide has an inner width of 0, not -1.
  return Rect{rect_.x + 1, rect_.y + 1, std::max(0, rect_.w - 2), std::max(0, rect_.h - 2)};
}

void Widget::render(Canvas& canvas) {
  Canvas own = canvas.clipped(rect_);
  if (own.clip().empty()) return;
  if (border_) {
    // The virtual hasFocus() picks the line style, so an override that also reports a focused
    // child gets double lines.
    drawBox(own, rect_, Style{theme::Border, colors::Default, AttrNone}, hasFocus());
    if (!title_.empty() && rect_.w > 4) {
      GlyphLine title =
          toGlyphs(" " + title_ + " ", Style{theme::Title, colors::Default, AttrNone});
      // Capping the width keeps a long title from starting left of the border's inside. With a
      // width of 12, " Log " takes 5 of 10 cells and starts (10 - 5) / 2 = 2 cells in.
      int w = std::min(lineWidth(title), rect_.w - 2);
      Canvas line = own.clipped(Rect{rect_.x + 1, rect_.y, rect_.w - 2, 1});
      line.print(rect_.x + 1 + (rect_.w - 2 - w) / 2, rect_.y, title);
    }
  }
  Rect inner = innerRect();
  Canvas in = own.clipped(inner);
  drawContent(in, inner);
}

bool Widget::handleKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)key, (void)setFocus;
  return false;
}

bool Widget::handleChildKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)key, (void)setFocus;
  return false;
}

bool Widget::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  (void)mouse, (void)setFocus;
  return false;
}

void Widget::focus(const FocusFn& setFocus) {
  (void)setFocus;
  focused_ = true;
}

void drawBox(Canvas& canvas, const Rect& r, Style style, bool strong) {
  // Below two cells either way, opposite edges would fall on the same cells, so nothing is drawn.
  if (r.w < 2 || r.h < 2) return;
  const char* h = strong ? "═" : "─";
  const char* v = strong ? "║" : "│";
  auto put = [&](int x, int y, const char* s) { canvas.set(x, y, Glyph{s, 1, style}); };
  for (int x = r.x + 1; x < r.right() - 1; ++x) {
    put(x, r.y, h);
    put(x, r.bottom() - 1, h);
  }
  for (int y = r.y + 1; y < r.bottom() - 1; ++y) {
    put(r.x, y, v);
    put(r.right() - 1, y, v);
  }
  put(r.x, r.y, strong ? "╔" : "┌");
  put(r.right() - 1, r.y, strong ? "╗" : "┐");
  put(r.x, r.bottom() - 1, strong ? "╚" : "└");
  put(r.right() - 1, r.bottom() - 1, strong ? "╝" : "┘");
}

}  // namespace widgets
