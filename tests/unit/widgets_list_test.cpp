/*
 * Drives a List inside an Application on a headless terminal, then checks the drawn cells and the
 * callbacks that ran. Input goes in through the backend's inject calls and has no effect until
 * app.step() handles it, so each check follows a step. The item actions record what was chosen,
 * which lets a test tell moving the selection from choosing an item.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "widgets/application.hpp"
#include "widgets/grid.hpp"
#include "widgets/headless.hpp"
#include "widgets/list.hpp"
#include "widgets/text_view.hpp"
#include "widgets/theme.hpp"

namespace widgets {
namespace {

struct ListScreen : ::testing::Test {
  // Must stay declared before app: members are initialised in declaration order, and app is built
  // from this pointer.
  std::shared_ptr<HeadlessBackend> term = std::make_shared<HeadlessBackend>(40, 12);
  Application app{term};
  std::shared_ptr<List> list = std::make_shared<List>();
  std::vector<std::string> chosen;

  void SetUp() override {
    list->addItem("purchase", "卡片购买", '0', [this] { chosen.push_back("purchase"); })
        .addItem("login", "登录操作", '1', [this] { chosen.push_back("login"); })
        .addItem("recharge", "b 币充值", '2', [this] { chosen.push_back("recharge"); });
    app.setRoot(list, true).setFocus(list).enableMouse(true);
    app.step();
  }
  void press(KeyEvent key) {
    term->injectKey(key);
    app.step();
  }
};

TEST_F(ListScreen, DrawsShortcutsMainAndSecondaryTexts) {
  EXPECT_EQ(term->rowText(0).substr(0, 12), "(0) purchase");
  EXPECT_EQ(term->find("卡片购买"), (Point{4, 1}));
  // An item takes two rows while secondary texts show, so item i has its main line on row 2i and
  // its secondary line on 2i + 1: "recharge" is item 2, with its secondary text on row 5.
  EXPECT_EQ(term->find("(1) login"), (Point{0, 2}));
  EXPECT_EQ(term->find("b 币充值"), (Point{4, 5}));
  EXPECT_EQ(term->cellAt(0, 0).style.fg, theme::ListShortcut);
  EXPECT_EQ(term->cellAt(4, 1).style.fg, theme::ListSecondary);
  // The selected item's main line is highlighted across the list, the others are not.
  EXPECT_EQ(term->cellAt(4, 0).style.bg, theme::SelectedBackground);
  EXPECT_EQ(term->cellAt(39, 0).style.bg, theme::SelectedBackground);
  EXPECT_EQ(term->cellAt(4, 2).style.bg, colors::Default);
}

TEST_F(ListScreen, ShortcutKeyChoosesItsItemAtOnce) {
  int listIndex = -1;
  list->setSelectedFunc(
      [&](int i, const std::string&, const std::string&, char32_t) { listIndex = i; });
  // One shortcut press moves the selection and runs both the item's own action and the list-wide
  // callback, which gets the zero-based index.
  press(KeyEvent::ofRune('2'));
  EXPECT_EQ(chosen, std::vector<std::string>{"recharge"});
  EXPECT_EQ(listIndex, 2);
  EXPECT_EQ(list->currentItem(), 2);
  press(KeyEvent::ofRune('9'));  // no such shortcut
  EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(ListScreen, ArrowsWrapAndEnterChooses) {
  // Up from item 0 wraps to 2; the two Downs then go 2 to 0 to 1. None of them may run an action,
  // or chosen would hold more than "login" after Enter.
  press(KeyEvent::of(Key::Up));
  EXPECT_EQ(list->currentItem(), 2);
  press(KeyEvent::of(Key::Down));
  press(KeyEvent::of(Key::Down));
  EXPECT_EQ(list->currentItem(), 1);
  press(KeyEvent::of(Key::Enter));
  EXPECT_EQ(chosen, std::vector<std::string>{"login"});
  EXPECT_EQ(term->cellAt(4, 2).style.bg, theme::SelectedBackground);
}

TEST_F(ListScreen, ClickChoosesTheItemUnderTheMouse) {
  term->injectClick(10, 3);  // secondary line of "login"
  app.step();
  EXPECT_EQ(chosen, std::vector<std::string>{"login"});
}

TEST_F(ListScreen, ActionMayReplaceTheScreenThatHoldsTheList) {
  auto holder = std::make_shared<Grid>();
  holder->addItem(list, 0, 0, 1, 1, 0, 0, true);
  app.setRoot(holder, true).setFocus(holder);
  list.reset();  // only the grid holds the list now
  auto next = std::make_shared<TextView>();
  next->setText("next screen");
  // The cast is unchecked, so focus must have passed from the grid to the list, which the last
  // argument of addItem asks for.
  auto* raw = static_cast<List*>(app.focus().get());
  raw->addItem("go", "", 'g', [&] { app.setRoot(next, true).setFocus(next); });
  holder.reset();
  press(KeyEvent::ofRune('g'));
  EXPECT_TRUE(term->find("next screen"));
}

TEST(WidgetsList, ShortcutsPastNineAndScrollingToTheSelection) {
  auto term = std::make_shared<HeadlessBackend>(30, 6);
  Application app{term};
  auto list = std::make_shared<List>();
  int chosen = -1;
  // The shortcuts are consecutive characters from '0' (48), so item 10 gets 58, ':', and item 11
  // gets 59, ';'. Each action copies i because the loop variable is gone by the time a key
  // arrives.
  for (int i = 0; i < 12; ++i)
    list->addItem("item " + std::to_string(i), "", static_cast<char32_t>(48 + i),
                  [&chosen, i] { chosen = i; });
  app.setRoot(list, true).setFocus(list);
  app.step();
  EXPECT_TRUE(term->find("(:) item 10").has_value() == false);  // below the fold
  term->injectRune(':');
  app.step();
  EXPECT_EQ(chosen, 10);
  EXPECT_TRUE(term->find("(:) item 10"));  // scrolled into view
  list->showSecondaryText(false);
  app.draw();
  app.step();
  EXPECT_TRUE(term->find("(;) item 11"));
}

}  // namespace
}  // namespace widgets
