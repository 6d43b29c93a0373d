#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "widgets/application.hpp"
#include "widgets/form.hpp"
#include "widgets/headless.hpp"
#include "widgets/theme.hpp"

namespace widgets {
namespace {

struct FormScreen : ::testing::Test {
  std::shared_ptr<HeadlessBackend> term = std::make_shared<HeadlessBackend>(60, 30);
  Application app{term};
  std::shared_ptr<Form> form = std::make_shared<Form>();
  std::vector<std::string> pressed;

  void SetUp() override {
    form->addInputField("Count", "1", 5)
        .addCheckbox("Lock Normal Draw", true)
        .addTextView("Act ID", "[yellow]102319", 30, 1, true, false)
        .addDropDown("Collection Mode", {"none", "some", "all"}, 1)
        .addTextView("Notes", "line one\nline two\nline three", 20, 1, false, true)
        .addDropDown("Mode", {"sale", "hour", "now"}, 7)  // preset outside the options
        .addButton("Save", [this] { pressed.push_back("Save"); })
        .addButton("Cancel", [this] { pressed.push_back("Cancel"); });
    app.setRoot(form, true).setFocus(form).enableMouse(true);
    app.step();
  }
  void press(KeyEvent key) {
    term->injectKey(key);
    app.step();
  }
  void type(std::string_view text) {
    term->injectText(text);
    app.step();
  }
  FormValue valueOf(std::string_view label) { return form->getFormItemByLabel(label)->value(); }
};

TEST_F(FormScreen, ValuesByLabelForEveryKind) {
  struct Expect {
    std::string label;
    FormItemKind kind;
    FormValue value;
  };
  const std::vector<Expect> expected = {
      {"Count", FormItemKind::InputField, std::string("1")},
      {"Lock Normal Draw", FormItemKind::Checkbox, true},
      {"Act ID", FormItemKind::TextView, std::string("[yellow]102319")},  // tags included
      {"Collection Mode", FormItemKind::DropDown, 1},
      {"Notes", FormItemKind::TextView, std::string("line one\nline two\nline three")},
      {"Mode", FormItemKind::DropDown, -1},  // nothing chosen
  };
  ASSERT_EQ(form->getFormItemCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < form->getFormItemCount(); ++i) {
    const FormItem* item = form->getFormItem(i);
    const auto& e = expected[static_cast<std::size_t>(i)];
    EXPECT_EQ(item->label(), e.label);
    EXPECT_EQ(item->kind(), e.kind) << e.label;
    EXPECT_EQ(item->value(), e.value) << e.label;
  }
  EXPECT_EQ(form->getFormItem(6), nullptr);
  EXPECT_EQ(form->getFormItem(-1), nullptr);
  EXPECT_EQ(form->getFormItemByLabel("Nope"), nullptr);
  EXPECT_EQ(form->getButtonCount(), 2);
  EXPECT_EQ(form->getButton(1)->label(), "Cancel");
  EXPECT_EQ(form->getFormItemByLabel("Mode")->as<DropDown>()->currentText(), "");
}

TEST_F(FormScreen, LayoutPutsFieldsAfterTheLongestLabel) {
  // Labels in one column 16 wide ("Lock Normal Draw"), fields from column 17, a blank row between.
  EXPECT_EQ(term->find("Count"), (Point{0, 0}));
  EXPECT_EQ(term->find("Lock Normal Draw")->y, 2);
  EXPECT_EQ(term->find("1    "), (Point{17, 0}));
  EXPECT_EQ(term->cellAt(17, 0).style.bg, theme::FocusedFieldBackground);
  EXPECT_EQ(term->find("[X]"), (Point{17, 2}));
  EXPECT_EQ(term->find("102319"), (Point{17, 4}));
  EXPECT_EQ(term->cellAt(17, 4).style.fg, colors::Yellow);
  EXPECT_EQ(term->find("some"), (Point{17, 6}));
  EXPECT_EQ(term->find("Save")->y, 12);
  EXPECT_EQ(term->cellAt(0, 0).style.fg, theme::Label);
}

TEST_F(FormScreen, TabAndShiftTabCycleThroughFocusableElements) {
  // "Act ID" is read-only and not scrollable: Tab passes over it.
  const std::vector<int> forward = {1, 3, 4, 5, 6, 7, 0, 1};
  for (int expected : forward) {
    press(KeyEvent::of(Key::Tab));
    EXPECT_EQ(form->focusedElement(), expected);
  }
  const std::vector<int> back = {0, 7, 6, 5, 4, 3, 1};
  for (int expected : back) {
    press(KeyEvent::of(Key::Backtab));
    EXPECT_EQ(form->focusedElement(), expected);
  }
  // The focused button is drawn in the focused colours.
  form->setFocusedElement(7);
  app.draw();
  app.step();
  auto cancel = term->find("Cancel");
  EXPECT_EQ(term->cellAt(cancel->x, cancel->y).style.bg, theme::FocusedButtonBackground);
}

TEST_F(FormScreen, TypingEditsTheInputAtTheCursor) {
  struct Step {
    std::vector<KeyEvent> keys;
    std::string text;
    int cursor;
  };
  const std::vector<Step> steps = {
      {{KeyEvent::ofRune('2'), KeyEvent::ofRune('3')}, "123", 3},
      {{KeyEvent::of(Key::Home), KeyEvent::of(Key::Delete)}, "23", 0},
      {{KeyEvent::of(Key::End), KeyEvent::of(Key::Backspace)}, "2", 1},
      {{KeyEvent::of(Key::Left), KeyEvent::ofRune(U'中')}, "中2", 1},
      {{KeyEvent::of(Key::Right), KeyEvent::of(Key::Right)}, "中2", 2},
      {{KeyEvent::of(Key::Backspace), KeyEvent::of(Key::Backspace), KeyEvent::of(Key::Backspace)},
       "",
       0},
      {{KeyEvent::ofRune('-'), KeyEvent::ofRune('3'), KeyEvent::ctrl('a')}, "-3", 0},
  };
  auto* count = form->getFormItemByLabel("Count")->as<InputField>();
  for (const auto& s : steps) {
    for (const auto& k : s.keys) press(k);
    EXPECT_EQ(count->text(), s.text);
    EXPECT_EQ(count->cursor(), s.cursor) << s.text;
  }
  // The wide glyph takes two cells and the cursor stands after them.
  count->setText("中2");
  press(KeyEvent::of(Key::Left));
  EXPECT_EQ(term->find("中2"), (Point{17, 0}));
  EXPECT_EQ(term->cursor(), (Point{19, 0}));
}

// A field asked for 5 cells grows to hold a number of any length (the longest 64-bit one and
// the cursor: 21 cells); a longer text scrolls to keep the cursor in view.
TEST_F(FormScreen, LongInputGrowsThenScrollsToKeepTheCursorInTheField) {
  auto* count = form->getFormItemByLabel("Count")->as<InputField>();
  type("234567");
  EXPECT_EQ(count->text(), "1234567");
  EXPECT_EQ(term->rowText(0).substr(17, 8), "1234567 ");  // seven glyphs and the cursor
  EXPECT_EQ(term->cellAt(24, 0).style.bg, theme::FocusedFieldBackground);
  EXPECT_EQ(term->cursor(), (Point{24, 0}));
  type(std::string(20, '8') + "9");
  EXPECT_EQ(term->rowText(0).substr(17, 22), std::string(19, '8') + "9  ");
  EXPECT_EQ(term->cellAt(37, 0).style.bg, theme::FocusedFieldBackground);
  EXPECT_NE(term->cellAt(38, 0).style.bg, theme::FocusedFieldBackground);
  EXPECT_EQ(term->cursor(), (Point{37, 0}));
  press(KeyEvent::of(Key::Tab));  // unfocused, the field shows the start again
  EXPECT_EQ(term->rowText(0).substr(17, 8), "12345678");
}

TEST_F(FormScreen, AcceptFunctionRefusesCharacters) {
  auto digits = std::make_shared<Form>();
  digits->addInputField("CNY", "1", 10, [](char32_t rune) { return rune >= '0' && rune <= '9'; });
  app.setRoot(digits, true).setFocus(digits);
  type("2x3");
  EXPECT_EQ(digits->getFormItem(0)->value(), FormValue(std::string("123")));
}

TEST_F(FormScreen, CheckboxAndDropDownByKeys) {
  press(KeyEvent::of(Key::Tab));
  press(KeyEvent::ofRune(' '));
  EXPECT_EQ(valueOf("Lock Normal Draw"), FormValue(false));

  press(KeyEvent::of(Key::Tab));  // Collection Mode
  press(KeyEvent::of(Key::Enter));
  EXPECT_TRUE(form->getFormItemByLabel("Collection Mode")->as<DropDown>()->isOpen());
  EXPECT_TRUE(term->find("none"));  // the option list is drawn over the form
  press(KeyEvent::of(Key::Down));
  press(KeyEvent::of(Key::Enter));
  EXPECT_EQ(valueOf("Collection Mode"), FormValue(2));
  EXPECT_EQ(form->focusedElement(), 3);  // still on the drop-down

  press(KeyEvent::of(Key::Enter));
  press(KeyEvent::of(Key::Up));
  press(KeyEvent::of(Key::Escape));  // closing without choosing changes nothing
  EXPECT_EQ(valueOf("Collection Mode"), FormValue(2));
  EXPECT_FALSE(term->find("none"));
}

TEST_F(FormScreen, DropDownWithNothingChosenCanBeChosen) {
  form->setFocusedElement(5);
  press(KeyEvent::of(Key::Enter));
  press(KeyEvent::of(Key::Enter));  // the list opens on the first option
  EXPECT_EQ(valueOf("Mode"), FormValue(0));
  EXPECT_TRUE(term->find("sale"));
}

TEST_F(FormScreen, MouseFocusesTogglesChoosesAndPresses) {
  auto lock = term->find("Lock Normal Draw");
  term->injectClick(lock->x, lock->y);
  app.step();
  EXPECT_EQ(form->focusedElement(), 1);
  EXPECT_EQ(valueOf("Lock Normal Draw"), FormValue(false));

  auto mode = term->find("some");
  term->injectClick(mode->x, mode->y);  // opens the list below the field
  app.step();
  auto all = term->find("all");
  ASSERT_TRUE(all);
  term->injectClick(all->x, all->y);
  app.step();
  EXPECT_EQ(valueOf("Collection Mode"), FormValue(2));

  auto cancel = term->find("Cancel");
  term->injectClick(cancel->x, cancel->y);
  app.step();
  EXPECT_EQ(pressed, std::vector<std::string>{"Cancel"});
  EXPECT_EQ(form->focusedElement(), 7);

  auto count = term->find("Count");
  term->injectClick(count->x + 18, count->y);  // on the field, right of its text
  app.step();
  EXPECT_EQ(form->focusedElement(), 0);
}

TEST_F(FormScreen, EnterOnAButtonPressesIt) {
  form->setFocusedElement(6);
  press(KeyEvent::of(Key::Enter));
  EXPECT_EQ(pressed, std::vector<std::string>{"Save"});
}

TEST_F(FormScreen, ScrollableTextScrollsBeforeMovingOn) {
  form->setFocusedElement(4);
  press(KeyEvent::of(Key::Down));
  EXPECT_EQ(form->focusedElement(), 4);
  EXPECT_TRUE(term->find("line two"));
  press(KeyEvent::of(Key::Down));
  press(KeyEvent::of(Key::Down));  // at the end: on to the next item
  EXPECT_EQ(form->focusedElement(), 5);
}

TEST(WidgetsForm, TallFormScrollsToTheFocusedItem) {
  auto term = std::make_shared<HeadlessBackend>(40, 10);
  Application app{term};
  auto form = std::make_shared<Form>();
  for (int i = 0; i < 16; ++i) form->addInputField("Field " + std::to_string(i), "", 5);
  form->addButton("Save", [] {});
  app.setRoot(form, true).setFocus(form);
  app.step();
  EXPECT_FALSE(term->find("Field 9"));
  for (int i = 0; i < 9; ++i) term->injectKey(Key::Tab);
  app.step();
  EXPECT_TRUE(term->find("Field 9"));
  for (int i = 0; i < 7; ++i) term->injectKey(Key::Tab);
  app.step();
  EXPECT_TRUE(term->find("Save"));
  term->injectKey(Key::Tab);  // wraps to the first field, which comes back into view
  app.step();
  EXPECT_EQ(term->find("Field 0"), (Point{0, 0}));
}

// On a terminal of 80 x 24 a form longer than its area says that more lies below on its last
// line, and once scrolled to its end, that more lies above; a form that fits says nothing.
TEST(WidgetsForm, AFormTallerThanItsAreaSaysMoreLiesBelow) {
  auto term = std::make_shared<HeadlessBackend>(80, 24);
  Application app{term};
  auto form = std::make_shared<Form>();
  form->setItemPadding(0);
  for (int i = 0; i < 30; ++i) form->addInputField("Field " + std::to_string(i), "1", 5);
  form->addButton("Save", [] {});
  app.setRoot(form, true).setFocus(form);
  app.step();
  EXPECT_FALSE(term->find("Save")) << term->text();
  EXPECT_EQ(term->find("↓ more"), (Point{74, 23}));
  EXPECT_EQ(term->cellAt(74, 23).style.fg, theme::Hint);
  // The hint has its own line: no field is drawn under it.
  EXPECT_EQ(term->find("Field 22"), (Point{0, 22}));
  EXPECT_FALSE(term->find("Field 23"));

  for (int i = 0; i < 30; ++i) term->injectKey(Key::Tab);
  app.step();
  EXPECT_TRUE(term->find("Save"));
  EXPECT_FALSE(term->find("↓ more"));
  EXPECT_EQ(term->find("↑ more"), (Point{74, 23}));

  auto small = std::make_shared<Form>();
  small->addInputField("Count", "1", 5).addButton("Save", [] {});
  app.setRoot(small, true).setFocus(small);
  app.step();
  EXPECT_FALSE(term->find("more"));
}

// A run's details are read-only rows: taller than the screen, they say so and scroll with the
// keys, down to the last row and back.
TEST(WidgetsForm, ReadOnlyRowsScrollWithTheKeysAndSaySo) {
  auto term = std::make_shared<HeadlessBackend>(80, 24);
  Application app{term};
  auto form = std::make_shared<Form>();
  form->setItemPadding(0);
  for (int i = 0; i < 30; ++i)
    form->addTextView("Row " + std::to_string(i), "value", 30, 1, false, false);
  app.setRoot(form, true).setFocus(form);
  app.step();
  EXPECT_TRUE(term->find("↓ more"));
  EXPECT_FALSE(term->find("Row 29"));
  term->injectKey(Key::PageDown);
  for (int i = 0; i < 10; ++i) term->injectKey(Key::Down);
  app.step();
  EXPECT_EQ(term->find("Row 29"), (Point{0, 22}));
  EXPECT_EQ(term->find("↑ more"), (Point{74, 23}));
  term->injectKey(Key::PageUp);
  term->injectKey(Key::PageUp);
  app.step();
  EXPECT_EQ(term->find("Row 0"), (Point{0, 0}));
  EXPECT_TRUE(term->find("↓ more"));
}

// A check box is drawn as a box whether ticked or not, so an unticked one is still seen.
TEST(WidgetsForm, ACheckBoxIsABoxTickedOrNot) {
  auto term = std::make_shared<HeadlessBackend>(80, 24);
  Application app{term};
  auto form = std::make_shared<Form>();
  form->addCheckbox("Ticked", true).addCheckbox("Unticked", false).addButton("Save", [] {});
  app.setRoot(form, true).setFocus(form);
  app.step();
  EXPECT_EQ(term->find("[X]"), (Point{9, 0}));
  EXPECT_EQ(term->find("[ ]"), (Point{9, 2}));
  // The whole box is the field: it takes the field's colours.
  EXPECT_EQ(term->cellAt(11, 2).style.bg, theme::FieldBackground);
  term->injectKey(Key::Tab);
  term->injectKey(KeyEvent::ofRune(' '));
  app.step();
  EXPECT_EQ(term->rowText(2).substr(9, 3), "[X]");
}

// A 15-digit id shows whole in a field asked for 10 cells; when the column after the longest
// label has no room for it, the field starts after its own label.
TEST(WidgetsForm, AFifteenDigitIdFitsItsField) {
  const std::string id = "434200710217808";
  struct Case {
    int width;
    int fieldX;  // where the id starts
  };
  // 80: room after the longest label; 46 (a form's box at 80 x 24): only after its own.
  for (const Case c : {Case{80, 34}, Case{46, 12}}) {
    SCOPED_TRACE(c.width);
    auto term = std::make_shared<HeadlessBackend>(c.width, 24);
    Application app{term};
    auto form = std::make_shared<Form>();
    form->addInputField("Activity ID", id, 10)
        .addInputField("Card Activity Order Period Thread", "1", 10);
    app.setRoot(form, true).setFocus(form);
    app.step();
    EXPECT_EQ(term->find(id), (Point{c.fieldX, 0})) << term->text();
    // The short field keeps to the label column.
    EXPECT_EQ(term->find("1         "), (Point{34, 2})) << term->text();
  }
}

// A paste reaches the field as one piece at the cursor, whatever turns it spans; what the field
// cannot hold is refused whole, with the reason handed to the form's handler and the text kept.
TEST(WidgetsForm, APasteIsOneInsertionOrOneRefusal) {
  struct Case {
    const char* what;
    std::vector<std::string> turns;  // what each turn reads, between the paste's markers
    std::string text;                // the field afterwards (it held "ab|cd", cursor at |)
    bool refused;
  };
  const Case cases[] = {
      {"in one turn", {"xyz"}, "abxyzcd", false},
      {"over three turns", {"x", "y", "z"}, "abxyzcd", false},
      {"a copied line's break dropped", {"xy\n"}, "abxycd", false},
      {"exactly full", {"123456"}, "ab123456cd", false},
      {"one too many, split over turns", {"1234", "567"}, "abcd", true},
      {"lines joined would be a value nobody typed", {"1\n2"}, "abcd", true},
      // Keys inside a paste are text: Ctrl+C does not quit, Tab does not move on.
      {"a Tab inside is left out", {"x\ty"}, "abxycd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto term = std::make_shared<HeadlessBackend>(40, 5);
    Application app{term};
    auto form = std::make_shared<Form>();
    form->addInputField("Ids", "abcd", 20).addButton("Save", [] {});
    auto* field = form->getFormItem(0)->as<InputField>();
    field->setMaxLength(10);
    std::vector<std::string> refusals;
    form->setRefusedHandler(
        [&](const InputField&, const std::string& why) { refusals.push_back(why); });
    app.setRoot(form, true).setFocus(form);
    app.step();
    term->injectKey(Key::Left);
    term->injectKey(Key::Left);
    term->injectKey(Key::PasteStart);
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      term->injectText(c.turns[i]);
      if (i + 1 == c.turns.size()) term->injectKey(Key::PasteEnd);
      ASSERT_TRUE(app.step());
    }
    EXPECT_EQ(field->text(), c.text);
    EXPECT_EQ(form->focusedElement(), 0);
    ASSERT_EQ(refusals.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_NE(refusals[0].find("Ids"), std::string::npos) << refusals[0];
    }
  }
}

// The end marker split over two reads reaches the application as Escape and runes: the paste
// still ends there, and the keys after it are keys again.
TEST(WidgetsForm, APasteEndsAtAnEndMarkerSplitIntoKeys) {
  auto term = std::make_shared<HeadlessBackend>(40, 5);
  Application app{term};
  auto form = std::make_shared<Form>();
  form->addInputField("Ids", "", 20).addInputField("Next", "", 20);
  app.setRoot(form, true).setFocus(form);
  app.step();
  term->injectKey(Key::PasteStart);
  term->injectText("12");
  term->injectKey(Key::Escape);
  term->injectText("[201~");
  term->injectKey(Key::Tab);
  term->injectText("3");
  app.step();
  EXPECT_EQ(form->getFormItem(0)->value(), FormValue(std::string("12")));
  EXPECT_EQ(form->getFormItem(1)->value(), FormValue(std::string("3")));
}

TEST(WidgetsForm, CtrlCInsideAPasteIsTextNotQuit) {
  auto term = std::make_shared<HeadlessBackend>(40, 5);
  Application app{term};
  auto form = std::make_shared<Form>();
  form->addInputField("Ids", "", 20);
  app.setRoot(form, true).setFocus(form);
  app.step();
  term->injectKey(Key::PasteStart);
  term->injectText("1");
  term->injectKey(KeyEvent::ctrl('c'));
  term->injectText("2");
  term->injectKey(Key::PasteEnd);
  EXPECT_TRUE(app.step());
  EXPECT_EQ(form->getFormItem(0)->value(), FormValue(std::string("12")));
}

// Where no field has the focus a paste does nothing: its characters are no menu shortcuts.
TEST(WidgetsForm, APasteOnAButtonPressesNothing) {
  auto term = std::make_shared<HeadlessBackend>(40, 5);
  Application app{term};
  int presses = 0;
  auto form = std::make_shared<Form>();
  form->addButton("Save", [&presses] { ++presses; });
  app.setRoot(form, true).setFocus(form);
  app.step();
  term->injectPaste("  ");
  app.step();
  EXPECT_EQ(presses, 0);
  term->injectText(" ");  // typed, a blank presses it
  app.step();
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace widgets
