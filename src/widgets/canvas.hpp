#pragma once
/// The cell buffer every frame is drawn into, and the clipped canvas widgets draw through.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "widgets/color.hpp"
#include "widgets/text.hpp"

namespace widgets {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  bool empty() const { return w <= 0 || h <= 0; }
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  Rect intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

/// One terminal cell. A wide glyph fills its first cell (width 2) and leaves the next one as a
/// continuation (width 0, empty text) that is never drawn by itself.
struct Cell {
  std::string text = " ";
  Style style;
  int width = 1;

  bool operator==(const Cell&) const = default;
};

/// A frame: width × height cells and where the cursor stands, if it is shown.
class CellBuffer {
 public:
  CellBuffer(int width = 0, int height = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  void resize(int width, int height);
  /// Blanks every cell and hides the cursor.
  void clear();

  const Cell& at(int x, int y) const;
  /// Writes a glyph; keeps wide glyphs whole: writing over either half blanks the other, and a
  /// wide glyph that does not fit before the right edge becomes a blank. Out of range: ignored.
  void set(int x, int y, const Glyph& glyph);

  std::optional<Point> cursor;

  /// The row as text, every wide glyph once (its continuation cell adds nothing).
  std::string rowText(int y) const;
  /// All rows joined with '\n'.
  std::string text() const;
  /// The cell position where `needle` first appears (rows searched top to bottom; a match does not
  /// cross rows), or none.
  std::optional<Point> find(std::string_view needle) const;

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

/// A view of a cell buffer that clips every write to a rectangle.
class Canvas {
 public:
  Canvas(CellBuffer& buffer, Rect clip);
  explicit Canvas(CellBuffer& buffer);

  /// The same buffer, clipped further to `r`.
  Canvas clipped(const Rect& r) const;
  const Rect& clip() const { return clip_; }
  CellBuffer& buffer() const { return *buffer_; }

  void set(int x, int y, const Glyph& glyph);
  /// Draws glyphs from (x, y) to the clip's right edge; returns the cells used. A wide glyph
  /// cut by the edge is drawn as a blank.
  int print(int x, int y, const GlyphLine& line);
  int print(int x, int y, std::string_view plain, Style style);
  /// Fills a rectangle with blanks of the given style.
  void fill(const Rect& r, Style style);
  /// Shows the terminal cursor at (x, y) when it lies inside the clip.
  void setCursor(int x, int y);

 private:
  CellBuffer* buffer_;
  Rect clip_;
};

}  // namespace widgets
