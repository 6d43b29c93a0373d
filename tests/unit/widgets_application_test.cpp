/*
 * Drives the application loop against an in-memory terminal: input is injected into the backend,
 * the loop takes a turn, and the drawn cells, the focus or a log of callbacks is checked. Some
 * tests call run() on a second thread and wait for a frame before acting on it; the others call
 * step() themselves, so each turn happens on the test thread and needs no waiting. The selection
 * tests share a fixture that builds the screen and runs its first turn before the test body
 * starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "widgets/application.hpp"
#include "widgets/button.hpp"
#include "widgets/grid.hpp"
#include "widgets/headless.hpp"
#include "widgets/list.hpp"
#include "widgets/text_view.hpp"

namespace widgets {
namespace {

using namespace std::chrono_literals;

// A bounded wait so that a broken loop fails the test instead of hanging it.
constexpr auto kPatience = 10s;

bool shows(const CellBuffer& frame, std::string_view text) {
  return frame.find(text).has_value();
}

TEST(WidgetsApplication, QueuedUpdatesFromAnotherThreadRunOnTheLoopThread) {
  auto term = std::make_shared<HeadlessBackend>(40, 5);
  Application app{term};
  auto view = std::make_shared<TextView>();
  view->setText("waiting");
  app.setRoot(view, true);

  // Fulfilled before run() is entered, because run() blocks until the loop ends and the id is
  // needed while it is still going.
  std::promise<std::thread::id> loopThread;
  std::thread ui([&] {
    loopThread.set_value(std::this_thread::get_id());
    auto result = app.run();
    EXPECT_TRUE(result.ok());
  });
  const auto uiId = loopThread.get_future().get();
  ASSERT_TRUE(
      term->waitForFrame([](const CellBuffer& f) { return shows(f, "waiting"); }, kPatience));

  // Plain variables are enough here: the loop thread writes them and the test reads them only
  // after ui.join(), which orders the two.
  std::thread::id ranOn;
  bool onUi = false;
  std::thread worker([&] {
    app.queueUpdateDraw([&] {
      ranOn = std::this_thread::get_id();
      onUi = app.onUiThread();
      view->setText("updated from a task");
    });
  });
  worker.join();
  EXPECT_TRUE(term->waitForFrame(
      [](const CellBuffer& f) { return shows(f, "updated from a task"); }, kPatience));

  // Ctrl+C makes run() return; without it the join below would wait forever.
  term->injectKey(KeyEvent::ctrl('c'));
  ui.join();
  EXPECT_EQ(ranOn, uiId);
  EXPECT_TRUE(onUi);
  EXPECT_FALSE(term->started());  // the terminal was given back
}

TEST(WidgetsApplication, QueueUpdateAloneDoesNotRedraw) {
  auto term = std::make_shared<HeadlessBackend>(20, 2);
  Application app{term};
  auto view = std::make_shared<TextView>();
  app.setRoot(view, true);
  app.step();
  int frames = term->frameCount();
  // The text changes in this turn but no frame is drawn. The empty queueUpdateDraw below then adds
  // exactly one frame, and that frame shows the earlier change.
  app.queueUpdate([&] { view->setText("quiet"); });
  app.step();
  EXPECT_EQ(term->frameCount(), frames);
  app.queueUpdateDraw([] {});
  app.step();
  EXPECT_EQ(term->frameCount(), frames + 1);
  EXPECT_TRUE(term->find("quiet"));
}

TEST(WidgetsApplication, StopFromAnotherThreadEndsTheLoop) {
  auto term = std::make_shared<HeadlessBackend>(10, 2);
  Application app{term};
  app.setRoot(std::make_shared<TextView>(), true);
  std::thread ui([&] { EXPECT_TRUE(app.run().ok()); });
  // Any frame will do: it proves the loop is running, so stop() reaches a live loop rather than
  // one that has yet to start.
  ASSERT_TRUE(term->waitForFrame([](const CellBuffer&) { return true; }, kPatience));
  app.stop();
  ui.join();
}

TEST(WidgetsApplication, RunReturnsAnErrorWhenThereIsNoTerminal) {
  auto term = std::make_shared<HeadlessBackend>();
  term->failStartWith("no terminal here");
  Application app{term};
  auto result = app.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "terminal: no terminal here");
}

TEST(WidgetsApplication, TerminalBackendRefusesAnUnknownTerminalType) {
  // Whether or not the tests run in a terminal, an unknown TERM must give an error value, not
  // end the process as initscr() would.
  const char* old = std::getenv("TERM");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `old` only tells
  // whether TERM was set at all. TERM is put back before the assertions, so a failing one cannot
  // leave the bad value to later tests.
  std::string saved = old ? old : "";
  setenv("TERM", "salvo-no-such-terminal", 1);
  Application app;
  auto result = app.run();
  if (old)
    setenv("TERM", saved.c_str(), 1);
  else
    unsetenv("TERM");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().origin, "terminal");
  EXPECT_FALSE(result.error().message.empty());
  app.restoreTerminal();  // never taken: nothing to do
  restoreActiveTerminal();
}

// The content layout of the screens: a bordered box with a title, a list and a Back button.
struct SelectionScreen : ::testing::Test {
  std::shared_ptr<HeadlessBackend> term = std::make_shared<HeadlessBackend>(80, 24);
  // Must stay below `term`: members are initialised in declaration order and this one takes the
  // backend.
  Application app{term};
  std::shared_ptr<List> list = std::make_shared<List>();
  std::shared_ptr<Button> back = std::make_shared<Button>("Back");
  std::shared_ptr<Grid> root = std::make_shared<Grid>();
  std::string events;

  void SetUp() override {
    list->addItem("first", "2024-05-01 18:00:00", '0', [this] { events += "first;"; })
        .addItem("second", "2024-05-01 19:00:00", '1', [this] { events += "second;"; });
    back->setSelectedFunc([this] { events += "back;"; });
    back->setBorder(true);
    auto box = std::make_shared<Grid>();
    // The button row is 3 high because the button's own border uses two rows and leaves one for
    // the label.
    box->setRows({1, 0, 3}).setBorders(true);
    auto title = std::make_shared<TextView>();
    title->setText("Activity Selection").setTextAlign(Align::Center);
    box->addItem(title, 0, 0)
        .addItem(list, 1, 0, 1, 1, 0, 0, true)
        .addItem(back, 2, 0, 1, 1, 0, 0, true);
    auto spacer = std::make_shared<TextView>();
    // Five equal columns of an 80-cell screen are 16 wide each, so the box, spanning the middle
    // three, is 48 wide and starts at x = 16.
    root->setRows({2, 0}).setColumns({0, 0, 0, 0, 0});
    root->addItem(spacer, 0, 0, 1, 5).addItem(box, 1, 1, 1, 3, 0, 0, true);
    app.setRoot(root, true).setFocus(root).enableMouse(true);
    app.step();
  }
  void press(KeyEvent key) {
    term->injectKey(key);
    app.step();
  }
};

TEST_F(SelectionScreen, FocusGoesDownToTheFirstFocusItem) {
  EXPECT_EQ(app.focus(), list);
  EXPECT_TRUE(root->hasFocus());
  EXPECT_TRUE(term->mouseEnabled());
  EXPECT_TRUE(term->find("Activity Selection"));
}

TEST_F(SelectionScreen, KeysGoToTheFocusedWidgetOnly) {
  press(KeyEvent::ofRune('1'));
  EXPECT_EQ(events, "second;");
  press(KeyEvent::of(Key::Tab));  // the list does not use Tab: the box moves on to Back
  EXPECT_EQ(app.focus(), back);
  // '0' is the shortcut of the list's first item, so a key leaking past the focused button would
  // add "first;" to the log.
  press(KeyEvent::ofRune('0'));  // not a key of the button
  press(KeyEvent::of(Key::Enter));
  EXPECT_EQ(events, "second;back;");
  press(KeyEvent::of(Key::Backtab));
  EXPECT_EQ(app.focus(), list);
}

TEST_F(SelectionScreen, BorderedButtonIsDrawnAndClicked) {
  auto label = term->find("Back");
  ASSERT_TRUE(label);
  EXPECT_EQ(term->cellAt(label->x - 1, label->y).style.bg, colors::Blue);
  const Rect r = back->rect();  // its own box, inside the grid's lines
  EXPECT_EQ(term->cellAt(r.x, r.y).text, "┌");
  // right() and bottom() lie one past the last cell, hence the - 1.
  EXPECT_EQ(term->cellAt(r.right() - 1, r.bottom() - 1).text, "┘");
  EXPECT_EQ(term->cellAt(r.x - 1, r.y).text, "│");
  term->injectClick(label->x, label->y);
  app.step();
  EXPECT_EQ(events, "back;");
  EXPECT_EQ(app.focus(), back);
}

TEST_F(SelectionScreen, ResizeLaysTheScreenOutAgain) {
  term->resize(50, 20);
  app.step();
  EXPECT_EQ(term->frame().width(), 50);
  EXPECT_TRUE(term->find("second"));
}

TEST_F(SelectionScreen, CtrlCEndsTheLoop) {
  term->injectKey(KeyEvent::ctrl('c'));
  // step() returns false once the loop is to end; the empty log shows that no item or button
  // callback ran on the key.
  EXPECT_FALSE(app.step());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace widgets
