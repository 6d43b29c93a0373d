/*
 * Turns Enter, Space or a left click into a call of the stored action, with both input handlers
 * going through press(). The static drawFace() needs no Button object, so a form can paint its
 * buttons in rectangles it works out itself. press() calls shared_from_this(), so a shared_ptr
 * must already own the button.
 */
#include "widgets/button.hpp"

#include <algorithm>

#include "widgets/text.hpp"
#include "widgets/theme.hpp"

namespace widgets {

Button::Button(std::string label, std::function<void()> action)
    : label_(std::move(label)), action_(std::move(action)) {}

Button& Button::setLabel(std::string label) {
  label_ = std::move(label);
  return *this;
}

Button& Button::setSelectedFunc(std::function<void()> action) {
  action_ = std::move(action);
  return *this;
}

void Button::press() {
  // The action may replace the screen and drop this button: keep both alive while it runs.
  auto self = shared_from_this();
  auto action = action_;
  if (action) action();
}

bool Button::handleKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)setFocus;
  if (key.key == Key::Enter || key.isRune(' ')) {
    press();
    return true;
  }
  return false;
}

bool Button::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  if (mouse.action != MouseAction::LeftDown) return false;
  // Focus moves before the action runs, so a focus change made by the action is not overwritten
  // afterwards.
  setFocus(shared_from_this());
  press();
  return true;
}

void Button::drawFace(Canvas& canvas, const Rect& r, const std::string& label, bool focused) {
  Style style = focused ? Style{theme::FocusedButtonText, theme::FocusedButtonBackground, AttrNone}
                        : Style{theme::ButtonText, theme::ButtonBackground, AttrNone};
  canvas.fill(r, style);
  if (r.h <= 0) return;
  GlyphLine text = toGlyphs(label, style);
  // Half the spare width goes to the left, rounded down: a 5-cell label in a 10-cell face starts 2
  // cells in. A label wider than the face starts at its left edge.
  int w = lineWidth(text);
  canvas.print(r.x + std::max(0, (r.w - w) / 2), r.y + (r.h - 1) / 2, text);
}

void Button::drawContent(Canvas& canvas, const Rect& inner) {
  drawFace(canvas, inner, label_, hasFocus());
}

}  // namespace widgets
