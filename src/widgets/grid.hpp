#pragma once
/// A grid of rows and columns holding widgets, with spans and optional border lines.

#include <vector>

#include "widgets/widget.hpp"

namespace widgets {

/// Row heights and column widths: a value > 0 is that many cells; 0 is one share and −n is n
/// shares of what the fixed sizes leave. Rows or columns used by items but not given are one
/// share each. When the fixed sizes do not fit, the flexible ones get nothing and the far end is
/// cut off.
class Grid : public Widget {
 public:
  Grid& setRows(std::vector<int> heights);
  Grid& setColumns(std::vector<int> widths);
  /// Lines around and between the items; each line takes one cell.
  Grid& setBorders(bool on);

  /// Places a widget over rowSpan × colSpan cells. The item is shown only while the grid is at
  /// least minHeight × minWidth cells; where shown items overlap, the later one is on top. When
  /// the grid receives the focus it hands it to the first item added with `focus` true; Tab and
  /// Shift+Tab keys that the focused item does not use move between such items.
  Grid& addItem(WidgetPtr widget, int row, int column, int rowSpan = 1, int colSpan = 1,
                int minHeight = 0, int minWidth = 0, bool focus = false);
  /// Removes the last item that holds this widget.
  Grid& removeItem(const WidgetPtr& widget);
  Grid& clear();
  std::size_t itemCount() const { return items_.size(); }
  bool contains(const WidgetPtr& widget) const;
  /// The items' widgets, in the order they were added.
  std::vector<WidgetPtr> widgets() const;

  void focus(const FocusFn& setFocus) override;
  bool hasFocus() const override;
  bool handleChildKey(const KeyEvent& key, const FocusFn& setFocus) override;
  bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) override;
  void drawOverlay(Canvas& canvas) override;

  /// Cell sizes for `total` cells: the sizes of `tracks` and `count` tracks, `borders` lines.
  static std::vector<int> trackSizes(const std::vector<int>& tracks, int count, int total,
                                     bool borders);

 protected:
  void drawContent(Canvas& canvas, const Rect& inner) override;

 private:
  struct Item {
    WidgetPtr widget;
    int row, column, rowSpan, colSpan, minHeight, minWidth;
    bool focus;
    bool visible = false;
  };
  std::vector<int> rows_;
  std::vector<int> columns_;
  bool borders_ = false;
  std::vector<Item> items_;
};

}  // namespace widgets
