#pragma once
/// The base of every widget: its rectangle, optional border and title, focus and input hooks.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "widgets/canvas.hpp"
#include "widgets/event.hpp"

namespace widgets {

class Widget;
using WidgetPtr = std::shared_ptr<Widget>;

/// Moves the application's focus to a widget; containers use it to hand the focus to a child.
using FocusFn = std::function<void(const WidgetPtr&)>;

/// Widgets are made with std::make_shared, live in a tree of containers and are touched only on
/// the interface thread.
class Widget : public std::enable_shared_from_this<Widget> {
 public:
  Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;
  virtual ~Widget() = default;

  const Rect& rect() const { return rect_; }
  void setRect(const Rect& r) { rect_ = r; }

  /// A box line around the widget (double lines while it has the focus), with an optional title
  /// centred in the top line.
  Widget& setBorder(bool on);
  Widget& setTitle(std::string title);
  bool border() const { return border_; }
  /// The rectangle inside the border.
  Rect innerRect() const;

  /// Draws the widget into its rectangle: border and title, then the contents.
  void render(Canvas& canvas);
  /// Draws what must lie above every other widget (an open drop-down list); after the whole tree.
  virtual void drawOverlay(Canvas& canvas) { (void)canvas; }

  /// A key for the focused widget; true when it was used.
  virtual bool handleKey(const KeyEvent& key, const FocusFn& setFocus);
  /// Characters read in one turn (`pasted`: one paste of the terminal's) for the focused
  /// widget, as one piece; false when it takes no text, and typed characters then come as keys.
  virtual bool handleText(std::u32string_view text, bool pasted) {
    (void)text, (void)pasted;
    return false;
  }
  /// A key the focused widget inside this container did not use, on its way up to the root.
  virtual bool handleChildKey(const KeyEvent& key, const FocusFn& setFocus);
  /// A mouse action inside the widget's rectangle (or anywhere, while it captures the mouse).
  virtual bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus);
  /// True while the widget wants every mouse action first, wherever it falls.
  virtual bool capturesMouse() const { return false; }

  /// Takes the focus, or hands it on to a child through `setFocus`.
  virtual void focus(const FocusFn& setFocus);
  virtual void blur() { focused_ = false; }
  /// True when this widget or one inside it has the focus.
  virtual bool hasFocus() const { return focused_; }

  /// The container this widget was last added to.
  WidgetPtr parent() const { return parent_.lock(); }
  void setParent(const std::weak_ptr<Widget>& p) { parent_ = p; }

 protected:
  virtual void drawContent(Canvas& canvas, const Rect& inner) = 0;

 private:
  Rect rect_;
  bool border_ = false;
  std::string title_;
  bool focused_ = false;
  std::weak_ptr<Widget> parent_;
};

/// Draws a box line along the edge of `r` (double lines when `strong`).
void drawBox(Canvas& canvas, const Rect& r, Style style, bool strong);

}  // namespace widgets
