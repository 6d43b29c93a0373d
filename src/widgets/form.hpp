#pragma once
/// A form: labelled input fields, checkboxes, drop-downs and read-only text, then buttons.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "widgets/button.hpp"
#include "widgets/text.hpp"
#include "widgets/widget.hpp"

namespace widgets {

enum class FormItemKind { InputField, Checkbox, DropDown, TextView };

/// The value of an item of a kind that has none to give.
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};

/// What an item holds: text (input field; read-only text with its tags), a flag (checkbox), or
/// an option index (drop-down, −1 when none is chosen).
using FormValue = std::variant<std::string, bool, int, Unsupported>;

/// One labelled row of a form. Read it with label(), kind() and value(); as<T>() reaches the
/// item's own operations.
class FormItem {
 public:
  explicit FormItem(std::string label) : label_(std::move(label)) {}
  FormItem(const FormItem&) = delete;
  FormItem& operator=(const FormItem&) = delete;
  virtual ~FormItem() = default;

  const std::string& label() const { return label_; }
  virtual FormItemKind kind() const = 0;
  virtual FormValue value() const = 0;

  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }

 protected:
  friend class Form;
  enum class Move { Ignored, Used, Next, Previous };

  virtual int height() const { return 1; }
  /// Cells of the field on a line that has `available` cells after the labels.
  virtual int fieldWidth(int available) const = 0;
  virtual bool focusable() const { return true; }
  virtual void drawField(Canvas& canvas, const Rect& field, bool focused) = 0;
  virtual Move key(const KeyEvent& key) = 0;
  /// A click at (column, row) of the row; column < 0 is on the label.
  virtual void click(int column, int row) { (void)column, (void)row; }

 private:
  std::string label_;
};

/// A one-line text entry. Typing inserts at the cursor; Backspace, Delete, Left, Right,
/// Home (Ctrl+A) and End (Ctrl+E) edit; Enter and Down go to the next item, Up to the one before.
/// The text is kept as glyphs, so that inserting k characters at the cursor costs O(k) plus one
/// move of the glyphs after it, and a frame costs the cells it shows: a paste of 100 000
/// characters is one insertion, not 100 000 rebuilds of the whole text. The field is wider than
/// asked while its text is a number that needs it (up to 21 cells); a longer text scrolls.
class InputField : public FormItem {
 public:
  /// Called for each character before it goes in; false leaves that character out.
  using AcceptFn = std::function<bool(char32_t rune)>;

  /// What a field holds unless told otherwise: ample for a number, an id or an address, and
  /// small enough that a message can quote the whole text.
  static constexpr std::size_t kDefaultMaxLength = 256;

  InputField(std::string label, std::string text, int width, AcceptFn accept = {});

  FormItemKind kind() const override { return FormItemKind::InputField; }
  FormValue value() const override { return text(); }
  const std::string& text() const;
  /// Replaces the text and puts the cursor at its end.
  InputField& setText(std::string text);
  /// The cursor position, in glyphs from the start.
  int cursor() const { return cursor_; }
  int width() const { return width_; }
  /// The most glyphs the field holds; an insertion that would go beyond is refused whole.
  InputField& setMaxLength(std::size_t glyphs);
  std::size_t maxLength() const { return maxLength_; }
  std::size_t length() const { return glyphs_.size(); }

  /// Inserts `text` at the cursor as one edit (a paste, or the characters typed in one turn).
  /// Line breaks at its end and other control characters are left out. Returns why it was
  /// refused, when the result would not fit or it holds line breaks; the field is then unchanged.
  std::optional<std::string> insert(std::u32string_view text);

 protected:
  int fieldWidth(int available) const override;
  void drawField(Canvas& canvas, const Rect& field, bool focused) override;
  Move key(const KeyEvent& key) override;
  void click(int column, int row) override;

 private:
  void changed();

  GlyphLine glyphs_;          // the text, one entry per cursor step
  mutable std::string text_;  // its UTF-8 form, rebuilt when asked for after a change
  mutable bool textStale_ = false;
  int width_;
  std::size_t maxLength_ = kDefaultMaxLength;
  int cursor_ = 0;
  int scroll_ = 0;
  AcceptFn accept_;
};

/// A flag, toggled with Space, Enter or a click; drawn "[X]" or "[ ]".
class Checkbox : public FormItem {
 public:
  using ChangedFn = std::function<void(bool checked)>;
  Checkbox(std::string label, bool checked, ChangedFn changed = {});

  FormItemKind kind() const override { return FormItemKind::Checkbox; }
  FormValue value() const override { return checked_; }
  bool checked() const { return checked_; }
  Checkbox& setChecked(bool checked);

 protected:
  int fieldWidth(int available) const override;
  void drawField(Canvas& canvas, const Rect& field, bool focused) override;
  Move key(const KeyEvent& key) override;
  void click(int column, int row) override;

 private:
  bool checked_;
  ChangedFn changed_;
};

/// A choice among options. Enter, Space or a click opens the option list; there Up and Down
/// move, Enter or a click chooses, Escape closes.
class DropDown : public FormItem {
 public:
  using SelectedFn = std::function<void(const std::string& option, int index)>;
  /// An `initial` index outside the options leaves nothing chosen.
  DropDown(std::string label, std::vector<std::string> options, int initial,
           SelectedFn selected = {});

  FormItemKind kind() const override { return FormItemKind::DropDown; }
  FormValue value() const override { return current_; }
  /// The chosen index, −1 when none is chosen.
  int currentOption() const { return current_; }
  /// The chosen option's text, empty when none is chosen.
  std::string currentText() const;
  /// An index outside the options leaves nothing chosen.
  DropDown& setCurrentOption(int index);
  const std::vector<std::string>& options() const { return options_; }
  bool isOpen() const { return open_; }

 protected:
  friend class Form;
  int fieldWidth(int available) const override;
  void drawField(Canvas& canvas, const Rect& field, bool focused) override;
  Move key(const KeyEvent& key) override;
  void click(int column, int row) override;
  void choose(int index);
  int optionsWidth() const;

 private:
  std::vector<std::string> options_;
  int current_;
  bool open_ = false;
  int highlight_ = 0;
  SelectedFn selected_;
};

/// Read-only text of a given width and height, with colour tags when asked; when scrollable it
/// takes the focus and Up and Down scroll it before moving on.
class TextItem : public FormItem {
 public:
  TextItem(std::string label, std::string text, int width, int height, bool dynamicColors,
           bool scrollable);

  FormItemKind kind() const override { return FormItemKind::TextView; }
  FormValue value() const override { return text_; }
  /// The text as set, tags included.
  const std::string& text() const { return text_; }
  TextItem& setText(std::string text);
  int scrollOffset() const { return offset_; }

 protected:
  int height() const override { return height_; }
  int fieldWidth(int available) const override;
  bool focusable() const override { return scrollable_; }
  void drawField(Canvas& canvas, const Rect& field, bool focused) override;
  Move key(const KeyEvent& key) override;

 private:
  int lineCount() const;

  std::string text_;
  int width_;
  int height_;
  bool dynamicColors_;
  bool scrollable_;
  int offset_ = 0;
  int lastWidth_ = 0;
};

/// Items stand one per row (a blank row between them by default) with their labels in one
/// column; a field too wide for the column after the longest label starts after its own. The
/// buttons follow in a row. Tab and Shift+Tab cycle through the items that take the focus and the
/// buttons, wrapping around inside the form; a click focuses what it falls on. A form taller than
/// its area scrolls to keep the focused element in view, and says on its last line that more lies
/// below ("↓ more") or above ("↑ more"); a form of read-only rows only scrolls with Up, Down,
/// Page Up and Page Down.
class Form : public Widget {
 public:
  Form& addInputField(std::string label, std::string value, int fieldWidth,
                      InputField::AcceptFn accept = {});
  Form& addCheckbox(std::string label, bool checked, Checkbox::ChangedFn changed = {});
  Form& addDropDown(std::string label, std::vector<std::string> options, int initialOption,
                    DropDown::SelectedFn selected = {});
  /// `fieldWidth` 0 takes the rest of the line; `fieldHeight` 0 is one line.
  Form& addTextView(std::string label, std::string text, int fieldWidth, int fieldHeight,
                    bool dynamicColors, bool scrollable);
  Form& addButton(std::string label, std::function<void()> action);
  /// Called with the field and the reason when an input field refuses what was typed or pasted.
  Form& setRefusedHandler(std::function<void(const InputField&, const std::string&)> refused);
  /// Blank rows between items.
  Form& setItemPadding(int rows);
  /// Removes every item, and the buttons too when asked.
  Form& clear(bool includeButtons);

  int getFormItemCount() const { return static_cast<int>(items_.size()); }
  /// The item at `index`, null outside the items.
  FormItem* getFormItem(int index) const;
  /// The first item with this label, null when there is none.
  FormItem* getFormItemByLabel(std::string_view label) const;
  int getButtonCount() const { return static_cast<int>(buttons_.size()); }
  Button* getButton(int index) const;

  /// Focuses an element: items are 0 … count−1, then come the buttons.
  Form& setFocusedElement(int index);
  int focusedElement() const { return current_; }

  void focus(const FocusFn& setFocus) override;
  bool handleKey(const KeyEvent& key, const FocusFn& setFocus) override;
  /// Text for the focused input field, in one insertion; false when no input field has the focus.
  bool handleText(std::u32string_view text, bool pasted) override;
  bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) override;
  bool capturesMouse() const override;
  void drawOverlay(Canvas& canvas) override;

 protected:
  void drawContent(Canvas& canvas, const Rect& inner) override;

 private:
  int elementCount() const { return static_cast<int>(items_.size() + buttons_.size()); }
  bool elementFocusable(int index) const;
  void moveFocus(int step);
  DropDown* openDropDown() const;
  InputField* focusedInput() const;

  std::vector<std::shared_ptr<FormItem>> items_;
  std::vector<std::shared_ptr<Button>> buttons_;
  int padding_ = 1;
  int current_ = 0;
  int offset_ = 0;
  int lastViewH_ = 1;  // rows shown, without the hint's
  bool keepFocusInView_ = true;
  std::vector<Rect> rowRects_;    // per item, as last drawn
  std::vector<Rect> fieldRects_;  // per item, as last drawn
  std::vector<Rect> buttonRects_;
  Rect popupRect_;
  std::function<void(const InputField&, const std::string&)> refused_;
};

}  // namespace widgets
