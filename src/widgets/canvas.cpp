/*
 * Stores a frame as a flat, row-by-row array of cells and lets widgets write to it through clipped
 * views. Glyphs drawn on a Canvas end in CellBuffer::set(), which keeps the two halves of wide
 * glyphs consistent. A Canvas holds a plain pointer, so the buffer must outlive it, and its clip
 * is not updated when the buffer is resized.
 */
#include "widgets/canvas.hpp"

#include <algorithm>

namespace widgets {

Rect Rect::intersect(const Rect& o) const {
  int nx = std::max(x, o.x);
  int ny = std::max(y, o.y);
  int nr = std::min(right(), o.right());
  int nb = std::min(bottom(), o.bottom());
  // Rectangles that do not meet give a size of 0, not a negative one: columns 0 to 4 and 8 to 11
  // give x 8 and width max(0, 5 - 8) = 0.
  return Rect{nx, ny, std::max(0, nr - nx), std::max(0, nb - ny)};
}

CellBuffer::CellBuffer(int width, int height) {
  resize(width, height);
}

void CellBuffer::resize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  cells_.assign(static_cast<std::size_t>(width_ * height_), Cell{});
  cursor.reset();
}

void CellBuffer::clear() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
  cursor.reset();
}

const Cell& CellBuffer::at(int x, int y) const {
  // Reads outside the buffer share this one blank cell, so callers need no bounds check.
  static const Cell outside;
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return outside;
  return cells_[static_cast<std::size_t>(y * width_ + x)];
}

void CellBuffer::set(int x, int y, const Glyph& glyph) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || glyph.width <= 0) return;
  Glyph g = glyph;
  if (g.width == 2 && x + 1 >= width_) g = Glyph{" ", 1, glyph.style};

  auto blank = [this](int bx, int by) {
    Cell& c = cell(bx, by);
    c.text = " ";
    c.width = 1;
  };
  Cell& target = cell(x, y);
  // Width 0 marks the right half of a wide glyph, whose left half is at x - 1; width 2 means the
  // right half is at x + 1. Both tests need the old width, so they come before the cell is
  // overwritten.
  if (target.width == 0 && x > 0) blank(x - 1, y);
  if (target.width == 2 && x + 1 < width_) blank(x + 1, y);
  target.text = g.text;
  target.style = g.style;
  target.width = g.width;
  if (g.width == 2) {
    Cell& next = cell(x + 1, y);
    // The right half may land on the start of another wide glyph: writing at column 3 over one
    // that starts at 4 would leave a stray half at 5.
    if (next.width == 2 && x + 2 < width_) blank(x + 2, y);
    next.text.clear();
    next.style = g.style;
    next.width = 0;
  }
}

std::string CellBuffer::rowText(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) out += at(x, y).text;
  return out;
}

std::string CellBuffer::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out.push_back('\n');
    out += rowText(y);
  }
  return out;
}

std::optional<Point> CellBuffer::find(std::string_view needle) const {
  if (needle.empty()) return std::nullopt;
  for (int y = 0; y < height_; ++y) {
    std::string row;
    // The search yields a byte offset, but a cell can hold several bytes. With a two-byte "é" in
    // column 0, a match at byte 2 maps back to column 1.
    std::vector<int> columnOfByte;
    for (int x = 0; x < width_; ++x) {
      const Cell& c = at(x, y);
      for (std::size_t i = 0; i < c.text.size(); ++i) columnOfByte.push_back(x);
      row += c.text;
    }
    auto pos = row.find(needle);
    if (pos != std::string::npos) return Point{columnOfByte[pos], y};
  }
  return std::nullopt;
}

Canvas::Canvas(CellBuffer& buffer, Rect clip)
    : buffer_(&buffer), clip_(clip.intersect(Rect{0, 0, buffer.width(), buffer.height()})) {}

Canvas::Canvas(CellBuffer& buffer) : Canvas(buffer, Rect{0, 0, buffer.width(), buffer.height()}) {}

Canvas Canvas::clipped(const Rect& r) const {
  return Canvas(*buffer_, clip_.intersect(r));
}

void Canvas::set(int x, int y, const Glyph& glyph) {
  if (!clip_.contains(x, y)) return;
  // The right half would fall outside the clip, on cells this canvas must not touch, even where
  // the buffer itself has room.
  if (glyph.width == 2 && x + 1 >= clip_.right()) {
    buffer_->set(x, y, Glyph{" ", 1, glyph.style});
    return;
  }
  buffer_->set(x, y, glyph);
}

int Canvas::print(int x, int y, const GlyphLine& line) {
  int used = 0;
  for (const auto& g : line) {
    if (x + used >= clip_.right()) break;
    set(x + used, y, g);
    used += g.width;
  }
  // A wide glyph at the edge can overshoot: with 3 cells left, two wide glyphs make used 4, and 3
  // is returned.
  return std::min(used, std::max(0, clip_.right() - x));
}

int Canvas::print(int x, int y, std::string_view plain, Style style) {
  return print(x, y, toGlyphs(plain, style));
}

void Canvas::fill(const Rect& r, Style style) {
  Rect area = clip_.intersect(r);
  for (int y = area.y; y < area.bottom(); ++y)
    for (int x = area.x; x < area.right(); ++x) buffer_->set(x, y, Glyph{" ", 1, style});
}

void Canvas::setCursor(int x, int y) {
  if (clip_.contains(x, y)) buffer_->cursor = Point{x, y};
}

}  // namespace widgets
