#pragma once
/// A button: a label that runs an action on Enter, Space or a click.

#include <functional>
#include <string>

#include "widgets/widget.hpp"

namespace widgets {

class Button : public Widget {
 public:
  explicit Button(std::string label = {}, std::function<void()> action = {});

  Button& setLabel(std::string label);
  const std::string& label() const { return label_; }
  Button& setSelectedFunc(std::function<void()> action);
  /// Runs the action, as Enter would.
  void press();

  bool handleKey(const KeyEvent& key, const FocusFn& setFocus) override;
  bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) override;

  /// Draws a button face: the label centred on its background (for forms too).
  static void drawFace(Canvas& canvas, const Rect& r, const std::string& label, bool focused);

 protected:
  void drawContent(Canvas& canvas, const Rect& inner) override;

 private:
  std::string label_;
  std::function<void()> action_;
};

}  // namespace widgets
