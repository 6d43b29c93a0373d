#pragma once
/// A menu list: items with a main text, an optional secondary text and a shortcut character.

#include <functional>
#include <string>
#include <vector>

#include "widgets/widget.hpp"

namespace widgets {

/// Up and Down move the selection (wrapping around), Home, End, Page Up and Page Down jump,
/// Enter chooses the selected item, a shortcut character chooses its item at once, and a click
/// chooses the item under the mouse. Choosing runs the item's action, then the list's own.
/// Texts may hold colour tags.
class List : public Widget {
 public:
  using Action = std::function<void()>;
  using SelectedFn = std::function<void(int index, const std::string& main,
                                        const std::string& secondary, char32_t shortcut)>;

  /// `shortcut` 0 means none.
  List& addItem(std::string main, std::string secondary, char32_t shortcut, Action action);
  List& showSecondaryText(bool on);
  List& setSelectedFunc(SelectedFn fn);
  List& setCurrentItem(int index);
  List& clear();

  int currentItem() const { return current_; }
  int itemCount() const { return static_cast<int>(items_.size()); }
  const std::string& mainText(int index) const;
  const std::string& secondaryText(int index) const;
  char32_t shortcut(int index) const;

  /// Runs the actions of an item as Enter would.
  void select(int index);

  bool handleKey(const KeyEvent& key, const FocusFn& setFocus) override;
  bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) override;

 protected:
  void drawContent(Canvas& canvas, const Rect& inner) override;

 private:
  struct Item {
    std::string main;
    std::string secondary;
    char32_t shortcut;
    Action action;
  };
  int rowsPerItem() const { return showSecondary_ ? 2 : 1; }

  std::vector<Item> items_;
  bool showSecondary_ = true;
  SelectedFn selected_;
  int current_ = 0;
  int offset_ = 0;
  int lastHeight_ = 0;
};

}  // namespace widgets
