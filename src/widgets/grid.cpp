/*
 * Splits an area into rows and columns, gives the widgets placed there their rectangles and draws
 * them, with joined border lines when asked. Layout happens while drawing: drawContent decides
 * which items are visible, sizes the tracks through trackSizes and sets the widgets' rectangles.
 * Mouse handling and overlays rely on that result, so an item takes no part in them before its
 * first draw. Focus and Tab go by the items' focus flags and the order they were added in, not by
 * position.
 */
#include "widgets/grid.hpp"

#include <algorithm>

#include "widgets/theme.hpp"

namespace widgets {

namespace {

// A bit stands for a side towards which a line leaves the cell, so lines that meet are joined with
// OR. The corner ┐ (2 | 4 = 6) meeting ┌ (2 | 8 = 10) gives 14, the tee ┬.
enum : unsigned { Up = 1, Down = 2, Left = 4, Right = 8 };

const char* lineGlyph(unsigned mask) {
  switch (mask) {
    case Left | Right:
      return "─";
    case Up | Down:
      return "│";
    case Down | Right:
      return "┌";
    case Down | Left:
      return "┐";
    case Up | Right:
      return "└";
    case Up | Left:
      return "┘";
    case Up | Down | Right:
      return "├";
    case Up | Down | Left:
      return "┤";
    case Down | Left | Right:
      return "┬";
    case Up | Left | Right:
      return "┴";
    case Up | Down | Left | Right:
      return "┼";
    case Left:
    case Right:
      return "─";
    case Up:
    case Down:
      return "│";
    default:
      return " ";
  }
}

}  // namespace

Grid& Grid::setRows(std::vector<int> heights) {
  rows_ = std::move(heights);
  return *this;
}

Grid& Grid::setColumns(std::vector<int> widths) {
  columns_ = std::move(widths);
  return *this;
}

Grid& Grid::setBorders(bool on) {
  borders_ = on;
  return *this;
}

Grid& Grid::addItem(WidgetPtr widget, int row, int column, int rowSpan, int colSpan, int minHeight,
                    int minWidth, bool focus) {
  if (!widget) return *this;
  // The parent link stays empty unless a shared_ptr already owns this grid, as weak_from_this has
  // nothing to refer to before that.
  widget->setParent(weak_from_this());
  // Positions of at least 0 and spans of at least 1 are what drawContent needs to index its arrays
  // of track starts.
  items_.push_back(Item{std::move(widget), std::max(0, row), std::max(0, column),
                        std::max(1, rowSpan), std::max(1, colSpan), minHeight, minWidth, focus});
  return *this;
}

Grid& Grid::removeItem(const WidgetPtr& widget) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->widget == widget) {
      // A widget that has since been given another parent keeps it.
      if (widget->parent().get() == this) widget->setParent({});
      // The base of a reverse iterator lies one element further on, so it is advanced first to
      // make erase hit the item just matched.
      items_.erase(std::next(it).base());
      break;
    }
  }
  return *this;
}

Grid& Grid::clear() {
  items_.clear();
  return *this;
}

std::vector<WidgetPtr> Grid::widgets() const {
  std::vector<WidgetPtr> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.widget);
  return out;
}

bool Grid::contains(const WidgetPtr& widget) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const Item& i) { return i.widget == widget; });
}

// Fixed tracks keep their full size even when they exceed the total; flexible ones divide what is
// left. With tracks {3, 0, -2}, count 3, total 10 and no borders, 7 cells remain for 3 shares and
// the sizes are 3, 2 and 5.
std::vector<int> Grid::trackSizes(const std::vector<int>& tracks, int count, int total,
                                  bool borders) {
  std::vector<int> sizes(static_cast<std::size_t>(count), 0);
  int available = total - (borders ? count + 1 : 0);
  long fixed = 0;
  long shares = 0;
  for (int i = 0; i < count; ++i) {
    int s = i < static_cast<int>(tracks.size()) ? tracks[static_cast<std::size_t>(i)] : 0;
    if (s > 0)
      fixed += s;
    else
      shares += s == 0 ? 1 : -static_cast<long>(s);
  }
  long rest = std::max(0L, available - fixed);
  // Cumulative rounding spreads the leftover cells over the flexible tracks.
  long sharesSoFar = 0;
  long given = 0;
  for (int i = 0; i < count; ++i) {
    int s = i < static_cast<int>(tracks.size()) ? tracks[static_cast<std::size_t>(i)] : 0;
    if (s > 0) {
      sizes[static_cast<std::size_t>(i)] = s;
      continue;
    }
    sharesSoFar += s == 0 ? 1 : -static_cast<long>(s);
    // Rounds the running total to the nearest cell; each track gets the difference from what was
    // given before, so the flexible tracks add up to exactly rest. Ten cells over three equal
    // shares give totals of 3, 7 and 10, hence sizes 3, 4 and 3.
    long upTo = shares > 0 ? (rest * sharesSoFar * 2 + shares) / (shares * 2) : 0;
    sizes[static_cast<std::size_t>(i)] = static_cast<int>(upTo - given);
    given = upTo;
  }
  return sizes;
}

void Grid::drawContent(Canvas& canvas, const Rect& inner) {
  int rowCount = static_cast<int>(rows_.size());
  int colCount = static_cast<int>(columns_.size());
  for (auto& item : items_) {
    item.visible = inner.h >= item.minHeight && inner.w >= item.minWidth;
    if (!item.visible) continue;
    // The counts grow so that the end index of a visible item exists in ys and xs; hidden items
    // add no tracks.
    rowCount = std::max(rowCount, item.row + item.rowSpan);
    colCount = std::max(colCount, item.column + item.colSpan);
  }
  if (rowCount == 0 || colCount == 0) return;

  auto heights = trackSizes(rows_, rowCount, inner.h, borders_);
  auto widths = trackSizes(columns_, colCount, inner.w, borders_);
  int line = borders_ ? 1 : 0;
  std::vector<int> ys(static_cast<std::size_t>(rowCount) + 1);
  std::vector<int> xs(static_cast<std::size_t>(colCount) + 1);
  // An entry is the first cell inside its track, and the extra last one lets a span end after the
  // final track. With borders, inner.y 0 and heights 3 and 3, ys is 1, 5, 9, so an item over both
  // rows is 9 - 1 - 1 = 7 high, including the line between them.
  ys[0] = inner.y + line;
  for (std::size_t i = 0; i < heights.size(); ++i) ys[i + 1] = ys[i] + heights[i] + line;
  xs[0] = inner.x + line;
  for (std::size_t i = 0; i < widths.size(); ++i) xs[i + 1] = xs[i] + widths[i] + line;

  auto cellRect = [&](const Item& item) {
    auto r0 = static_cast<std::size_t>(item.row);
    auto c0 = static_cast<std::size_t>(item.column);
    auto r1 = static_cast<std::size_t>(item.row + item.rowSpan);
    auto c1 = static_cast<std::size_t>(item.column + item.colSpan);
    return Rect{xs[c0], ys[r0], xs[c1] - line - xs[c0], ys[r1] - line - ys[r0]};
  };

  if (borders_) {
    // Each item gets a box; where boxes meet, the line glyph joins all the lines at that cell.
    std::vector<unsigned> mask(static_cast<std::size_t>(std::max(0, inner.w * inner.h)), 0);
    // Tracks can run past the inner area; points out there have no place in mask and must be
    // dropped.
    auto mark = [&](int x, int y, unsigned bits) {
      if (!inner.contains(x, y)) return;
      mask[static_cast<std::size_t>((y - inner.y) * inner.w + (x - inner.x))] |= bits;
    };
    for (const auto& item : items_) {
      if (!item.visible) continue;
      Rect r = cellRect(item);
      int left = r.x - 1, top = r.y - 1, right = r.right(), bottom = r.bottom();
      for (int x = left; x <= right; ++x) {
        // The ends of an edge get only the bit pointing inwards; the vertical pass below adds the
        // other half of each corner.
        unsigned bits = (x > left ? Left : 0u) | (x < right ? Right : 0u);
        mark(x, top, bits);
        mark(x, bottom, bits);
      }
      for (int y = top; y <= bottom; ++y) {
        unsigned bits = (y > top ? Up : 0u) | (y < bottom ? Down : 0u);
        mark(left, y, bits);
        mark(right, y, bits);
      }
    }
    Style style{theme::Border, colors::Default, AttrNone};
    for (int y = inner.y; y < inner.bottom(); ++y)
      for (int x = inner.x; x < inner.right(); ++x) {
        unsigned bits = mask[static_cast<std::size_t>((y - inner.y) * inner.w + (x - inner.x))];
        if (bits) canvas.set(x, y, Glyph{lineGlyph(bits), 1, style});
      }
  }

  // Copy first: drawing must not be disturbed by a widget changing this grid.
  auto items = items_;
  for (auto& item : items) {
    if (!item.visible) continue;
    item.widget->setRect(cellRect(item).intersect(inner));
    item.widget->render(canvas);
  }
}

void Grid::focus(const FocusFn& setFocus) {
  for (const auto& item : items_) {
    if (item.focus) {
      setFocus(item.widget);
      return;
    }
  }
  Widget::focus(setFocus);
}

bool Grid::hasFocus() const {
  if (Widget::hasFocus()) return true;
  return std::any_of(items_.begin(), items_.end(),
                     [](const Item& i) { return i.widget->hasFocus(); });
}

bool Grid::handleChildKey(const KeyEvent& key, const FocusFn& setFocus) {
  if (key.key != Key::Tab && key.key != Key::Backtab) return false;
  std::vector<WidgetPtr> stops;
  int current = -1;
  for (const auto& item : items_) {
    if (!item.focus) continue;
    if (item.widget->hasFocus()) current = static_cast<int>(stops.size());
    stops.push_back(item.widget);
  }
  if (stops.size() < 2 || current < 0) return false;
  int n = static_cast<int>(stops.size());
  // Adding n before subtracting keeps the remainder from going negative: with n = 3 and current =
  // 0, Backtab gives 2, the last stop.
  int next = key.key == Key::Tab ? (current + 1) % n : (current + n - 1) % n;
  setFocus(stops[static_cast<std::size_t>(next)]);
  return true;
}

bool Grid::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  // The copy keeps the widgets alive and the iterators valid if a handler changes this grid. The
  // topmost item is asked first and its answer is final, even when false.
  auto items = items_;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->visible && it->widget->rect().contains(mouse.x, mouse.y))
      return it->widget->handleMouse(mouse, setFocus);
  }
  return false;
}

void Grid::drawOverlay(Canvas& canvas) {
  auto items = items_;
  for (auto& item : items)
    if (item.visible) item.widget->drawOverlay(canvas);
}

}  // namespace widgets
