/*
 * Implements the form fields and the form that lays them out, routes input to them and moves focus
 * between them. Items and buttons share one index, current_, with the buttons numbered after the
 * items. A key goes to the current element; an item's Move answer tells the form to stay, step on
 * or report the key as unhandled. drawContent() records the rectangles that handleMouse() and
 * drawOverlay() use, so it must run before them and after elements change. Handlers may replace
 * the screen, so the form keeps itself alive while they run.
 */
#include "widgets/form.hpp"

#include <algorithm>

#include "widgets/theme.hpp"

namespace widgets {

namespace {

// Covers the half-open range from `from` up to but not including `to`; an end past the line is cut
// to its size.
std::string joinGlyphs(const GlyphLine& glyphs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < glyphs.size(); ++i) out += glyphs[i].text;
  return out;
}

Style fieldStyle(bool focused) {
  return Style{theme::FieldText, focused ? theme::FocusedFieldBackground : theme::FieldBackground,
               AttrNone};
}

}  // namespace

// ---- InputField

InputField::InputField(std::string label, std::string text, int width, AcceptFn accept)
    : FormItem(std::move(label)), width_(width), accept_(std::move(accept)) {
  setText(std::move(text));
}

// Joins the glyphs only when an edit has marked the cached string stale, so typing does not
// rebuild it at each key. The reference points at that cache, whose contents change with setText()
// or with the first call after an edit.
const std::string& InputField::text() const {
  if (textStale_) {
    text_ = joinGlyphs(glyphs_, 0, glyphs_.size());
    textStale_ = false;
  }
  return text_;
}

// Replaces the whole value and puts the cursor at its end. Neither accept_ nor maxLength_ is
// applied here; they govern what insert() adds.
InputField& InputField::setText(std::string text) {
  text_ = std::move(text);
  textStale_ = false;
  glyphs_ = toGlyphs(text_);
  cursor_ = static_cast<int>(glyphs_.size());
  return *this;
}

InputField& InputField::setMaxLength(std::size_t glyphs) {
  maxLength_ = glyphs;
  return *this;
}

int InputField::fieldWidth(int available) const {
  // A width of zero or less means the field takes all the room it is offered.
  if (width_ <= 0) return available;
  // Wider than asked while a number needs it: a 15-digit id in a field of 10 shows whole. A
  // longer text scrolls, so a field does not jump about while one types into it.
  constexpr int kLongestNumber = 21;  // a sign, 19 digits and the cursor
  int needed = 1;                     // the cursor's cell after the text
  // Counts cells, not glyphs, and stops early so that a long text costs no more than a number.
  // Fifteen digits need 16 cells, so a field of 10 becomes 16; forty letters stop at 21. A wide
  // glyph can carry the count from 20 to 22, which is why the result is capped again below.
  for (const Glyph& g : glyphs_) {
    if (needed >= kLongestNumber) break;
    needed += g.width;
  }
  return std::min(std::max(width_, std::min(needed, kLongestNumber)), available);
}

// glyphs_ holds the real value between edits and text_ is only a copy. An edit of glyphs_ that
// skips this call would leave text() returning the old string.
void InputField::changed() {
  textStale_ = true;
}

// Inserts at the cursor and returns nothing, or returns a message and leaves the text as it was.
// Characters with a negative width or turned down by accept_ are dropped without a message and do
// not count towards the limit.
std::optional<std::string> InputField::insert(std::u32string_view text) {
  // A line copied with its line break pastes as that line; lines joined into one would be a
  // value nobody typed.
  while (!text.empty() && (text.back() == U'\n' || text.back() == U'\r')) text.remove_suffix(1);
  if (text.find_first_of(U"\r\n") != std::u32string_view::npos)
    return label() + " takes one line: the text entered holds line breaks and was refused";
  std::string utf8;
  utf8.reserve(text.size());
  std::string marks;  // zero-width marks before the first glyph of the piece
  for (char32_t cp : text) {
    const int w = codepointWidth(cp);
    if (w < 0 || (accept_ && !accept_(cp))) continue;
    // A zero-width mark has no glyph of its own to sit on at the start of the piece, so it is set
    // aside. With "e" before the cursor and an accent followed by "b" entered, the accent is
    // appended to the "e", "b" becomes a new glyph, and the cursor advances by one.
    if (w == 0 && utf8.empty())
      appendUtf8(marks, cp);
    else
      appendUtf8(utf8, cp);
  }
  GlyphLine piece = toGlyphs(utf8);
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(glyphs_.size()));
  const auto at = static_cast<std::size_t>(cursor_);
  // Checked before the first change, so a piece that is too long is refused whole and not cut to
  // fit: with a limit of 5 and 4 glyphs present, entering 2 adds none.
  if (glyphs_.size() + piece.size() > maxLength_)
    return label() + " holds at most " + std::to_string(maxLength_) + " characters: the " +
           std::to_string(piece.size()) + " entered were refused (it has " +
           std::to_string(glyphs_.size()) + ")";
  // Marks at the start of the piece belong to the glyph before the cursor, as if typed there.
  if (!marks.empty() && at > 0) {
    glyphs_[at - 1].text += marks;
    changed();
  }
  glyphs_.insert(glyphs_.begin() + static_cast<std::ptrdiff_t>(at),
                 std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
  cursor_ += static_cast<int>(piece.size());
  changed();
  return std::nullopt;
}

// Edits the glyphs directly and tells the form how to go on. Backspace at the start and Delete at
// the end change nothing but still count as used, so the form does not report them as unhandled.
FormItem::Move InputField::key(const KeyEvent& key) {
  auto n = static_cast<int>(glyphs_.size());
  cursor_ = std::clamp(cursor_, 0, n);
  auto at = static_cast<std::ptrdiff_t>(cursor_);
  switch (key.key) {
    case Key::Rune:
      // A key alone, as tests and callers without a Form send it; a refusal has nowhere to go.
      (void)insert(std::u32string_view(&key.rune, 1));
      return Move::Used;
    case Key::Backspace:
      if (cursor_ > 0) {
        glyphs_.erase(glyphs_.begin() + at - 1);
        --cursor_;
        changed();
      }
      return Move::Used;
    case Key::Delete:
      if (cursor_ < n) {
        glyphs_.erase(glyphs_.begin() + at);
        changed();
      }
      return Move::Used;
    case Key::Left:
      cursor_ = std::max(0, cursor_ - 1);
      return Move::Used;
    case Key::Right:
      cursor_ = std::min(n, cursor_ + 1);
      return Move::Used;
    case Key::Home:
      cursor_ = 0;
      return Move::Used;
    case Key::End:
      cursor_ = n;
      return Move::Used;
    // Ctrl+A and Ctrl+E act as Home and End; other Ctrl letters are handed back as unhandled.
    case Key::Ctrl:
      if (key.rune == 'a')
        cursor_ = 0;
      else if (key.rune == 'e')
        cursor_ = n;
      else
        return Move::Ignored;
      return Move::Used;
    case Key::Enter:
    case Key::Down:
      return Move::Next;
    case Key::Up:
      return Move::Previous;
    default:
      return Move::Ignored;
  }
}

void InputField::drawField(Canvas& canvas, const Rect& field, bool focused) {
  Style style = fieldStyle(focused);
  canvas.fill(field, style);
  auto n = static_cast<int>(glyphs_.size());
  cursor_ = std::clamp(cursor_, 0, n);
  // Without focus the field shows the start of its text again, whatever part was being edited.
  if (!focused) {
    scroll_ = 0;
  } else {
    // Keep the cursor, and the cell it stands on, inside the field: walk back from the cursor
    // over at most a field's width of glyphs, never over the whole text.
    scroll_ = std::min(scroll_, cursor_);
    int first = cursor_;
    int used = 1;  // the cursor's own cell
    // With a field of 5 cells, ten narrow glyphs and the cursor at the end, the walk goes from 10
    // back to 6: four glyphs and the cursor's cell fill the field.
    while (first > scroll_ &&
           used + glyphs_[static_cast<std::size_t>(first - 1)].width <= field.w) {
      used += glyphs_[static_cast<std::size_t>(first - 1)].width;
      --first;
    }
    scroll_ = first;
  }
  // Only what can show is styled and printed.
  GlyphLine shown;
  int cells = 0;
  // The last glyph taken may be wide and pass the edge by one cell; the clipped canvas below then
  // draws it as a blank.
  for (int i = scroll_; i < n && cells < field.w; ++i) {
    Glyph g = glyphs_[static_cast<std::size_t>(i)];
    g.style = style;
    cells += g.width;
    shown.push_back(std::move(g));
  }
  Canvas inside = canvas.clipped(field);
  inside.print(field.x, field.y, shown);
  if (focused) {
    int x = field.x;
    // Adds up cell widths because glyph counts would be wrong for wide text: after two wide glyphs
    // the cursor stands 4 cells in.
    for (int i = scroll_; i < cursor_; ++i) x += glyphs_[static_cast<std::size_t>(i)].width;
    inside.setCursor(x, field.y);
  }
}

// Counts from scroll_, so the column matches what the last draw put on screen. A click on either
// half of a wide glyph puts the cursor before it: with two wide glyphs, column 3 passes the first
// and stops at index 1. A click beyond the text goes to its end, and a negative column, as on the
// label, leaves the cursor alone.
void InputField::click(int column, int row) {
  (void)row;
  if (column < 0) return;
  int x = 0;
  int i = scroll_;
  while (i < static_cast<int>(glyphs_.size()) &&
         x + glyphs_[static_cast<std::size_t>(i)].width <= column) {
    x += glyphs_[static_cast<std::size_t>(i)].width;
    ++i;
  }
  cursor_ = i;
}

// ---- Checkbox

Checkbox::Checkbox(std::string label, bool checked, ChangedFn changed)
    : FormItem(std::move(label)), checked_(checked), changed_(std::move(changed)) {}

// Sets the state without calling changed_; the handler runs when a key or click toggles the box.
Checkbox& Checkbox::setChecked(bool checked) {
  checked_ = checked;
  return *this;
}

int Checkbox::fieldWidth(int available) const {
  return std::min(3, available);
}

void Checkbox::drawField(Canvas& canvas, const Rect& field, bool focused) {
  // Drawn as a box either way: an unticked one is "[ ]", not a blank cell that looks like none.
  Style style = fieldStyle(focused);
  canvas.fill(field, style);
  canvas.clipped(field).print(field.x, field.y, checked_ ? "[X]" : "[ ]", style);
}

FormItem::Move Checkbox::key(const KeyEvent& key) {
  if (key.key == Key::Enter || key.isRune(' ')) {
    checked_ = !checked_;
    if (changed_) changed_(checked_);
    return Move::Used;
  }
  if (key.key == Key::Down) return Move::Next;
  if (key.key == Key::Up) return Move::Previous;
  return Move::Ignored;
}

// The position is ignored, so a click on the label toggles the box as well.
void Checkbox::click(int column, int row) {
  (void)column, (void)row;
  checked_ = !checked_;
  if (changed_) changed_(checked_);
}

// ---- DropDown

DropDown::DropDown(std::string label, std::vector<std::string> options, int initial,
                   SelectedFn selected)
    : FormItem(std::move(label)), options_(std::move(options)), selected_(std::move(selected)) {
  setCurrentOption(initial);
}

// An index outside the list becomes -1, meaning no choice, for which currentText() is empty. The
// selected_ handler is not called here.
DropDown& DropDown::setCurrentOption(int index) {
  current_ = index >= 0 && index < static_cast<int>(options_.size()) ? index : -1;
  return *this;
}

std::string DropDown::currentText() const {
  return current_ >= 0 ? options_[static_cast<std::size_t>(current_)] : std::string();
}

// Starts at 1 so that an empty list, or one of empty strings, still has a visible width.
int DropDown::optionsWidth() const {
  int w = 1;
  for (const auto& o : options_) w = std::max(w, displayWidth(o));
  return w;
}

// Sized for the widest option and not the current one, so the field keeps its width when the
// choice changes.
int DropDown::fieldWidth(int available) const {
  return std::min(optionsWidth() + 2, available);  // room for the arrow
}

void DropDown::drawField(Canvas& canvas, const Rect& field, bool focused) {
  Style style = fieldStyle(focused);
  canvas.fill(field, style);
  Canvas inside = canvas.clipped(field);
  inside.print(field.x, field.y, currentText(), style);
  // Drawn after the text so that the arrow stays visible when a narrow field makes the option run
  // into the last cell.
  if (field.w >= 2) inside.print(field.right() - 1, field.y, "▼", style);
}

// Closes the list and stores the choice before the handler runs, so the handler sees the new
// state. An index outside the list only closes it, and picking the current option again still
// calls the handler.
void DropDown::choose(int index) {
  open_ = false;
  if (index < 0 || index >= static_cast<int>(options_.size())) return;
  current_ = index;
  if (selected_) selected_(options_[static_cast<std::size_t>(index)], index);
}

FormItem::Move DropDown::key(const KeyEvent& key) {
  int n = static_cast<int>(options_.size());
  // The arrows move only highlight_; current_ changes through choose() on Enter, so Escape keeps
  // the earlier choice. Tab and Shift+Tab are taken by Form::handleKey() before they get here, and
  // moveFocus() closes the list.
  if (open_) {
    switch (key.key) {
      case Key::Up:
        highlight_ = std::max(0, highlight_ - 1);
        break;
      case Key::Down:
        highlight_ = std::min(n - 1, highlight_ + 1);
        break;
      case Key::Home:
        highlight_ = 0;
        break;
      case Key::End:
        highlight_ = n - 1;
        break;
      case Key::Enter:
        choose(highlight_);
        break;
      case Key::Escape:
        open_ = false;
        break;
      default:
        break;
    }
    return Move::Used;  // an open list takes every key
  }
  // A list without options does not open, which keeps n - 1 above from becoming -1.
  if ((key.key == Key::Enter || key.isRune(' ')) && n > 0) {
    open_ = true;
    // With no choice yet, current_ is -1 and the highlight starts on the first option.
    highlight_ = std::max(0, current_);
    return Move::Used;
  }
  if (key.key == Key::Down) return Move::Next;
  if (key.key == Key::Up) return Move::Previous;
  return Move::Ignored;
}

void DropDown::click(int column, int row) {
  (void)column, (void)row;
  if (options_.empty()) return;
  open_ = !open_;
  highlight_ = std::max(0, current_);
}

// ---- TextItem

TextItem::TextItem(std::string label, std::string text, int width, int height, bool dynamicColors,
                   bool scrollable)
    : FormItem(std::move(label)),
      text_(std::move(text)),
      width_(width),
      height_(std::max(1, height)),
      dynamicColors_(dynamicColors),
      scrollable_(scrollable) {}

TextItem& TextItem::setText(std::string text) {
  text_ = std::move(text);
  offset_ = 0;
  return *this;
}

int TextItem::fieldWidth(int available) const {
  return width_ > 0 ? std::min(width_, available) : available;
}

// Counts rows after wrapping at the width of the last draw. It must split and wrap as drawField()
// does, or key() would place the end of the text elsewhere than the screen shows.
int TextItem::lineCount() const {
  int count = 0;
  for (const auto& line : parseText(text_, Style{}, dynamicColors_))
    count += static_cast<int>(wrapLine(line, lastWidth_, false).size());
  return count;
}

void TextItem::drawField(Canvas& canvas, const Rect& field, bool focused) {
  (void)focused;
  lastWidth_ = field.w;
  Style base{theme::Text, theme::Background, AttrNone};
  std::vector<GlyphLine> lines;
  for (const auto& line : parseText(text_, base, dynamicColors_)) {
    auto pieces = wrapLine(line, field.w, false);
    lines.insert(lines.end(), pieces.begin(), pieces.end());
  }
  // A wider field or a shorter text leaves fewer rows, so an old offset may lie too far down. Ten
  // rows in a field of 4 allow offsets 0 to 6.
  offset_ = std::clamp(offset_, 0, std::max(0, static_cast<int>(lines.size()) - field.h));
  Canvas inside = canvas.clipped(field);
  inside.fill(field, base);
  for (int row = 0; row < field.h && offset_ + row < static_cast<int>(lines.size()); ++row)
    inside.print(field.x, field.y + row, lines[static_cast<std::size_t>(offset_ + row)]);
}

// The arrows scroll while there is more to see and leave the item at either end, so one key can
// carry the user through a long text and on to the next element. Enter moves on at once, as does
// Down when the item does not scroll.
FormItem::Move TextItem::key(const KeyEvent& key) {
  int maxOffset = std::max(0, lineCount() - height_);
  switch (key.key) {
    case Key::Up:
      if (!scrollable_ || offset_ == 0) return Move::Previous;
      --offset_;
      return Move::Used;
    case Key::Down:
    case Key::Enter:
      if (!scrollable_ || offset_ >= maxOffset || key.key == Key::Enter) return Move::Next;
      ++offset_;
      return Move::Used;
    case Key::Home:
      offset_ = 0;
      return Move::Used;
    case Key::End:
      offset_ = maxOffset;
      return Move::Used;
    default:
      return Move::Ignored;
  }
}

// ---- Form

Form& Form::addInputField(std::string label, std::string value, int fieldWidth,
                          InputField::AcceptFn accept) {
  items_.push_back(std::make_shared<InputField>(std::move(label), std::move(value), fieldWidth,
                                                std::move(accept)));
  return *this;
}

Form& Form::setRefusedHandler(std::function<void(const InputField&, const std::string&)> refused) {
  refused_ = std::move(refused);
  return *this;
}

Form& Form::addCheckbox(std::string label, bool checked, Checkbox::ChangedFn changed) {
  items_.push_back(std::make_shared<Checkbox>(std::move(label), checked, std::move(changed)));
  return *this;
}

Form& Form::addDropDown(std::string label, std::vector<std::string> options, int initialOption,
                        DropDown::SelectedFn selected) {
  items_.push_back(std::make_shared<DropDown>(std::move(label), std::move(options), initialOption,
                                              std::move(selected)));
  return *this;
}

Form& Form::addTextView(std::string label, std::string text, int fieldWidth, int fieldHeight,
                        bool dynamicColors, bool scrollable) {
  items_.push_back(std::make_shared<TextItem>(std::move(label), std::move(text), fieldWidth,
                                              fieldHeight, dynamicColors, scrollable));
  return *this;
}

Form& Form::addButton(std::string label, std::function<void()> action) {
  buttons_.push_back(std::make_shared<Button>(std::move(label), std::move(action)));
  return *this;
}

// The padding is counted in blank rows after each item; a negative value counts as 0.
Form& Form::setItemPadding(int rows) {
  padding_ = std::max(0, rows);
  return *this;
}

// When the buttons are kept, index 0 means the first button until items are added again. If the
// element that ends up at 0 cannot take focus, focus() looks for another.
Form& Form::clear(bool includeButtons) {
  items_.clear();
  if (includeButtons) buttons_.clear();
  current_ = 0;
  offset_ = 0;
  return *this;
}

// Returns null for an index out of range. The form keeps ownership, so the pointer must not be
// relied on after clear().
FormItem* Form::getFormItem(int index) const {
  if (index < 0 || index >= getFormItemCount()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

// With duplicate labels the first item added wins; with no match the result is null.
FormItem* Form::getFormItemByLabel(std::string_view label) const {
  for (const auto& item : items_)
    if (item->label() == label) return item.get();
  return nullptr;
}

Button* Form::getButton(int index) const {
  if (index < 0 || index >= getButtonCount()) return nullptr;
  return buttons_[static_cast<std::size_t>(index)].get();
}

// Takes the shared index: with 3 items and 2 buttons, 0 to 2 are items and 3 to 4 are buttons.
// Items decide for themselves, buttons can always take focus.
bool Form::elementFocusable(int index) const {
  if (index < 0 || index >= elementCount()) return false;
  if (index < getFormItemCount()) return items_[static_cast<std::size_t>(index)]->focusable();
  return true;
}

Form& Form::setFocusedElement(int index) {
  // The list must be closed before current_ changes, because openDropDown() looks only at the
  // current element and would no longer find it.
  if (auto* d = openDropDown()) d->open_ = false;
  if (index >= 0 && index < elementCount()) current_ = index;
  keepFocusInView_ = true;
  return *this;
}

// Steps in a circle past elements that cannot take focus. It makes at most one full round, so the
// loop ends, with current_ unchanged, when no element is focusable.
void Form::moveFocus(int step) {
  int n = elementCount();
  if (n == 0) return;
  if (auto* d = openDropDown()) d->open_ = false;
  int next = current_;
  for (int i = 0; i < n; ++i) {
    // The remainder of a negative number is negative in C++, hence the added n: from 0 with step
    // -1 and 5 elements, -1 + 5 gives 4.
    next = ((next + step) % n + n) % n;
    if (elementFocusable(next)) {
      current_ = next;
      break;
    }
  }
  keepFocusInView_ = true;
}

DropDown* Form::openDropDown() const {
  if (current_ < 0 || current_ >= getFormItemCount()) return nullptr;
  auto* d = items_[static_cast<std::size_t>(current_)]->as<DropDown>();
  return d && d->isOpen() ? d : nullptr;
}

InputField* Form::focusedInput() const {
  if (current_ < 0 || current_ >= getFormItemCount()) return nullptr;
  return items_[static_cast<std::size_t>(current_)]->as<InputField>();
}

// Passes typed or pasted text to the focused input field as one piece. True means a field received
// it, even if the field refused it; the reason then goes to the refused_ handler if one is set.
// False means the current element is not an input field.
bool Form::handleText(std::u32string_view text, bool pasted) {
  (void)pasted;
  InputField* field = focusedInput();
  if (field == nullptr) return false;
  auto self = shared_from_this();  // the handler may replace the screen
  if (auto refused = field->insert(text); refused && refused_) refused_(*field, *refused);
  keepFocusInView_ = true;
  return true;
}

void Form::focus(const FocusFn& setFocus) {
  Widget::focus(setFocus);
  if (!elementFocusable(current_)) {
    // Starting from -1 makes the first step land on element 0. If the search finds nothing,
    // current_ returns to 0 and handleKey() uses the keys for scrolling.
    current_ = -1;
    moveFocus(1);
    if (!elementFocusable(current_)) current_ = 0;
  }
  keepFocusInView_ = true;
}

bool Form::handleKey(const KeyEvent& key, const FocusFn& setFocus) {
  (void)setFocus;
  if (elementCount() == 0) return false;
  // An item or button action may replace the screen and drop this form.
  auto self = shared_from_this();
  // Tab is handled before the element sees any key, so no item can hold the focus, not even one
  // with an open list.
  if (key.key == Key::Tab) {
    moveFocus(1);
    return true;
  }
  if (key.key == Key::Backtab) {
    moveFocus(-1);
    return true;
  }
  // Read-only rows only (a run's details): the keys scroll them, as the hint says there is more.
  if (!elementFocusable(current_)) {
    int step = 0;
    if (key.key == Key::Down) step = 1;
    if (key.key == Key::Up) step = -1;
    // A page is one row less than the view, so a row stays in sight for orientation: a view of 10
    // rows moves by 9. The step is at least 1 even in a tiny view.
    if (key.key == Key::PageDown) step = std::max(1, lastViewH_ - 1);
    if (key.key == Key::PageUp) step = -std::max(1, lastViewH_ - 1);
    if (step == 0) return false;
    // Only the upper end is limited here; drawContent() knows the total height and limits the
    // lower end.
    offset_ = std::max(0, offset_ + step);
    // Otherwise the next draw could pull the view back to the current element and undo the
    // scrolling.
    keepFocusInView_ = false;
    return true;
  }
  if (current_ < getFormItemCount()) {
    // A copy of the shared_ptr, because the item's handler may clear the form while the item's own
    // method is still running.
    auto item = items_[static_cast<std::size_t>(current_)];
    switch (item->key(key)) {
      case FormItem::Move::Next:
        moveFocus(1);
        return true;
      case FormItem::Move::Previous:
        moveFocus(-1);
        return true;
      case FormItem::Move::Used:
        keepFocusInView_ = true;
        return true;
      case FormItem::Move::Ignored:
        return false;
    }
    return false;
  }
  // Button numbers start after the items, so the item count is taken off: with 3 items, element 4
  // is button 1.
  auto button = buttons_[static_cast<std::size_t>(current_ - getFormItemCount())];
  switch (key.key) {
    case Key::Enter:
      button->press();
      return true;
    case Key::Rune:
      if (key.rune != ' ') return false;
      button->press();
      return true;
    case Key::Left:
    case Key::Up:
      moveFocus(-1);
      return true;
    case Key::Right:
    case Key::Down:
      moveFocus(1);
      return true;
    default:
      return false;
  }
}

bool Form::capturesMouse() const {
  return openDropDown() != nullptr;
}

bool Form::handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) {
  auto self = shared_from_this();
  // An open list takes every mouse event. A click inside the popup picks the option on that row, a
  // click elsewhere closes the list without reaching what lies under it, and the wheel does
  // nothing.
  if (auto* open = openDropDown()) {
    if (mouse.action == MouseAction::LeftDown && popupRect_.contains(mouse.x, mouse.y))
      open->choose(mouse.y - popupRect_.y);
    else if (mouse.action == MouseAction::LeftDown)
      open->open_ = false;
    return true;
  }
  if (mouse.action == MouseAction::WheelUp || mouse.action == MouseAction::WheelDown) {
    offset_ = std::max(0, offset_ + (mouse.action == MouseAction::WheelUp ? -1 : 1));
    keepFocusInView_ = false;
    return true;
  }
  if (!hasFocus()) setFocus(self);
  // The rectangles date from the last draw, so both sizes bound the loop in case items were added
  // or removed since. Rows out of view have empty rectangles and cannot be hit.
  for (std::size_t i = 0; i < rowRects_.size() && i < items_.size(); ++i) {
    if (!rowRects_[i].contains(mouse.x, mouse.y)) continue;
    // A click on a read-only row is used up without moving the focus.
    if (!items_[i]->focusable()) return true;
    setFocusedElement(static_cast<int>(i));
    auto item = items_[i];
    // The field's own corner is the origin, so a click on the label gives a negative column.
    item->click(mouse.x - fieldRects_[i].x, mouse.y - fieldRects_[i].y);
    return true;
  }
  for (std::size_t i = 0; i < buttonRects_.size() && i < buttons_.size(); ++i) {
    if (!buttonRects_[i].contains(mouse.x, mouse.y)) continue;
    setFocusedElement(getFormItemCount() + static_cast<int>(i));
    auto button = buttons_[i];
    button->press();
    return true;
  }
  return true;
}

// Works in three steps: it stacks the elements in form coordinates, settles the scroll offset,
// then draws what shows and records where it went. The offset must be final before the second
// half, since both the drawing and the click rectangles depend on it.
void Form::drawContent(Canvas& canvas, const Rect& inner) {
  int labelWidth = 0;
  for (const auto& item : items_) labelWidth = std::max(labelWidth, displayWidth(item->label()));
  // Fields line up one cell after the longest label: a longest label of 8 puts them 9 cells in.
  // Without labels there is no gap.
  int fieldX = inner.x + labelWidth + (labelWidth > 0 ? 1 : 0);
  int available = std::max(0, inner.right() - fieldX);

  // Rows of each element in the form's own coordinates, before scrolling.
  std::vector<int> tops;
  int y = 0;
  for (const auto& item : items_) {
    tops.push_back(y);
    y += item->height() + padding_;
  }
  int buttonsTop = y;
  // Each item adds its padding, but the last padding counts only when buttons follow. Two one-row
  // items with padding 1 give y = 4, so the total is 5 with buttons and 3 without.
  int total = buttons_.empty() ? std::max(0, y - padding_) : y + 1;
  // A form taller than its area gives its last line to a hint that more lies below (or above),
  // so that fields and buttons out of sight are not taken for missing.
  const bool hinted = total > inner.h && inner.h >= 2;
  const int viewH = hinted ? inner.h - 1 : inner.h;
  lastViewH_ = viewH;

  if (keepFocusInView_ && hasFocus() && current_ >= 0 && current_ < elementCount()) {
    int top = current_ < getFormItemCount() ? tops[static_cast<std::size_t>(current_)] : buttonsTop;
    int bottom = current_ < getFormItemCount()
                     ? top + items_[static_cast<std::size_t>(current_)]->height()
                     : buttonsTop + 1;
    // Scrolls no further than needed: with a view of 5 rows at offset 0, an element on row 7 has
    // bottom 8 and moves the offset to 3, which puts it on the last visible row.
    if (top < offset_) offset_ = top;
    if (bottom > offset_ + viewH) offset_ = bottom - viewH;
  }
  offset_ = std::clamp(offset_, 0, std::max(0, total - viewH));

  // Emptied first, so that elements skipped below as out of view cannot be clicked at their old
  // places.
  rowRects_.assign(items_.size(), Rect{});
  fieldRects_.assign(items_.size(), Rect{});
  buttonRects_.assign(buttons_.size(), Rect{});
  const Rect view{inner.x, inner.y, inner.w, viewH};
  Canvas shown = canvas.clipped(view);
  bool formFocused = hasFocus();
  constexpr int kAnyWidth = 1 << 20;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto& item = *items_[i];
    int rowY = view.y + tops[i] - offset_;
    int h = item.height();
    if (rowY + h <= view.y || rowY >= view.bottom()) continue;
    bool focused = formFocused && static_cast<int>(i) == current_;
    shown.print(inner.x, rowY, item.label(),
                Style{theme::Label, colors::Default, focused ? AttrBold : AttrNone});
    // A field too wide for the column after the longest label starts after its own label.
    int x = fieldX;
    // Asking with a huge width separates items that fill whatever they get, which return that same
    // number and stay in the column, from items with a width of their own.
    const int wanted = item.fieldWidth(kAnyWidth);
    if (wanted < kAnyWidth && wanted > available) {
      const int own = displayWidth(item.label());
      // With 40 cells inside, a longest label of 20 leaves 19 for fields. A field of 30 whose own
      // label has 5 cells starts at 6 instead of 21 and fits whole.
      x = std::min(fieldX, inner.x + own + (own > 0 ? 1 : 0));
    }
    Rect field{x, rowY, item.fieldWidth(std::max(0, inner.right() - x)), h};
    // Kept unclipped so that clicks are measured from the field's true corner even when its top
    // rows are scrolled away. The row rectangle decides what is hit and is therefore cut to the
    // view.
    fieldRects_[i] = field;
    rowRects_[i] = Rect{inner.x, rowY, field.right() - inner.x, h}.intersect(view);
    item.drawField(shown, field, focused);
  }
  int buttonY = view.y + buttonsTop - offset_;
  if (buttonY >= view.y && buttonY < view.bottom()) {
    int x = inner.x;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      // The label gets 4 extra cells and faces stand one cell apart: a label of 2 cells makes a
      // face of 6, and the next begins 7 cells further on.
      Rect r{x, buttonY, displayWidth(buttons_[i]->label()) + 4, 1};
      bool focused = formFocused && current_ == getFormItemCount() + static_cast<int>(i);
      Button::drawFace(shown, r, buttons_[i]->label(), focused);
      buttonRects_[i] = r.intersect(view);
      x += r.w + 1;
    }
  }
  if (hinted) {
    // When rows are hidden on both sides, the hint for those below wins.
    const bool below = offset_ + viewH < total;
    const std::string hint = below ? "↓ more" : "↑ more";
    const int w = displayWidth(hint);
    // Uses the outer canvas because this line lies just under the view, where `shown` would clip
    // it away.
    canvas.print(std::max(inner.x, inner.right() - w), view.bottom(), hint,
                 Style{theme::Hint, colors::Default, AttrNone});
  }
}

// Draws the open list over the rest, placed by the field rectangle of the last drawContent().
// popupRect_ is emptied first, so it stays empty when no list is open.
void Form::drawOverlay(Canvas& canvas) {
  popupRect_ = Rect{};
  DropDown* open = openDropDown();
  if (!open) return;
  const Rect& field = fieldRects_[static_cast<std::size_t>(current_)];
  int n = static_cast<int>(open->options().size());
  Rect screen = canvas.clip();
  int w = std::max(field.w, open->optionsWidth());
  int h = std::min(n, screen.h);
  int y = field.bottom();
  // Opens upwards only when the list does not fit below and there is more room above. On a screen
  // of 24 rows, a field on row 20 with 6 options would end at 27, so the list starts at row 14.
  if (y + h > screen.bottom() && field.y - screen.y > screen.bottom() - y)
    y = std::max(screen.y, field.y - h);
  popupRect_ = Rect{field.x, y, w, h}.intersect(screen);
  // Option i stands on row i of the popup, with no scrolling, and handleMouse() relies on this
  // when it turns a clicked row into an index.
  for (int i = 0; i < n && i < h; ++i) {
    bool lit = i == open->highlight_;
    Style style = lit ? Style{theme::ButtonText, theme::ButtonBackground, AttrNone}
                      : Style{theme::PopupText, theme::PopupBackground, AttrNone};
    Rect line{popupRect_.x, y + i, w, 1};
    canvas.fill(line, style);
    canvas.clipped(line).print(line.x, line.y, open->options()[static_cast<std::size_t>(i)], style);
  }
}

}  // namespace widgets
