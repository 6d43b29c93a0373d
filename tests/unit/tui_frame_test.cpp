// The screen frame, the menus and the switch of screens, drawn on the headless backend.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_tz.hpp"
#include "tui_test_screen.hpp"

namespace {

using namespace std::chrono_literals;
using tui_test::Screen;
using widgets::Color;
namespace c = widgets::colors;

constexpr auto kPatience = 10s;

struct Span {
  int x, width;
};

// Where the columns of an equal-width grid of `n` columns fall inside [x, x + width).
std::vector<Span> equalColumns(int x, int width, int n) {
  std::vector<Span> out;
  for (int size : widgets::Grid::trackSizes(std::vector<int>(static_cast<std::size_t>(n), 0), n,
                                            width, false)) {
    out.push_back({x, size});
    x += size;
  }
  return out;
}

// The root grid: borders around and between header (3 rows), content and footer (1 row).
struct Frame {
  int width, height;
  int headerMiddleRow() const { return 2; }
  int contentTop() const { return 5; }
  int contentBottom() const { return height - 4; }  // last row of the content area
  int footerRow() const { return height - 2; }
  // The content layout's centre cell: below a two-row gap, the middle three of five columns.
  Span centre() const {
    auto cols = equalColumns(1, width - 2, 5);
    return {cols[1].x, cols[1].width + cols[2].width + cols[3].width};
  }
};

struct ViewCase {
  const char* text;  // as shown (without the leading line feed or tab)
  bool header;
  int column;
  Color color;
};

const ViewCase kDefaultViews[] = {
    {"状态: 未登录", true, 0, c::Red},          {"UID: 不知道喵~", true, 1, c::Red},
    {"VIP: 不知道喵~", true, 2, c::Red},        {"钱包余额: 不知道喵~", true, 3, c::Red},
    {"通兑券: 不知道喵~", true, 4, c::Red},     {"Offset: NULL", false, 0, c::Red},
    {"Best Avg Delay: NULL", false, 1, c::Red}, {"Address: NULL", false, 2, c::Red},
    {"Time: ", false, 3, c::Default},
};

TEST(TuiFrame, DefaultViewsStandCentredInEqualColumnsWithTheirColours) {
  Screen s(120, 40);
  const Frame f{120, 40};
  const auto header = equalColumns(1, 118, 5);
  const auto footer = equalColumns(1, 118, 4);
  for (const auto& v : kDefaultViews) {
    SCOPED_TRACE(v.text);
    const int row = v.header ? f.headerMiddleRow() : f.footerRow();
    const auto at = s.backend->find(v.text);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->y, row);
    const Span col = (v.header ? header : footer)[static_cast<std::size_t>(v.column)];
    EXPECT_GE(at->x, col.x);
    EXPECT_LT(at->x, col.x + col.width);
    EXPECT_EQ(s.backend->cellAt(at->x, at->y).style.fg, v.color);
    if (v.header) {
      // Centred: the same room (give or take the odd cell) on both sides.
      const int w = widgets::displayWidth(v.text);
      const int left = at->x - col.x;
      const int right = col.x + col.width - (at->x + w);
      EXPECT_LE(std::abs(left - right), 1) << left << " / " << right;
    }
  }
  // The header's first and last lines are empty: the texts stand on its middle line.
  for (int x = 1; x < 119; ++x) {
    EXPECT_EQ(s.backend->cellAt(x, 1).text, " ");
    EXPECT_EQ(s.backend->cellAt(x, 3).text, " ");
  }
  // Border lines around and between the three rows.
  EXPECT_EQ(s.backend->cellAt(0, 0).text, "┌");
  EXPECT_EQ(s.backend->cellAt(0, 4).text, "├");
  EXPECT_EQ(s.backend->cellAt(0, f.contentBottom() + 1).text, "├");
  EXPECT_EQ(s.backend->cellAt(0, 39).text, "└");
}

TEST(TuiFrame, HomeMenuSitsInTheMiddleThreeFifthsBelowATwoRowGap) {
  for (auto [width, height] : {std::pair{120, 40}, std::pair{60, 24}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Screen s(width, height);
    const Frame f{width, height};
    const Span box = f.centre();
    const int boxTop = f.contentTop() + 2;
    EXPECT_EQ(s.backend->cellAt(box.x, boxTop).text, "┌");
    EXPECT_EQ(s.backend->cellAt(box.x + box.width - 1, boxTop).text, "┐");
    EXPECT_EQ(s.backend->cellAt(box.x, f.contentBottom()).text, "└");

    const auto title = s.backend->find("Home");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->y, boxTop + 1);
    const int left = title->x - (box.x + 1);
    const int right = box.x + box.width - 1 - (title->x + 4);
    EXPECT_LE(std::abs(left - right), 1);

    struct Entry {
      const char* shortcut;
      const char* main;
      const char* secondary;
    };
    const Entry entries[] = {{"(0)", "purchase", "卡片购买"},
                             {"(1)", "login", "登录操作"},
                             {"(2)", "recharge", "b 币充值"}};
    int row = boxTop + 3;  // under the title and the line below it
    for (const auto& e : entries) {
      SCOPED_TRACE(e.main);
      const auto key = s.backend->find(e.shortcut);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, (widgets::Point{box.x + 1, row}));
      EXPECT_EQ(s.backend->find(e.main), (widgets::Point{box.x + 5, row}));
      EXPECT_EQ(s.backend->find(e.secondary), (widgets::Point{box.x + 5, row + 1}));
      row += 2;
    }

    // The mode menu takes the same place.
    s.press(U'0');
    const auto modeTitle = s.backend->find("Mode Guide");
    ASSERT_TRUE(modeTitle.has_value());
    EXPECT_EQ(modeTitle->y, boxTop + 1);
    EXPECT_LE(
        std::abs((modeTitle->x - (box.x + 1)) - (box.x + box.width - 1 - (modeTitle->x + 10))), 1);
    EXPECT_EQ(s.backend->find("(0)"), (widgets::Point{box.x + 1, boxTop + 3}));
    EXPECT_EQ(s.backend->find("flexible Mode"), (widgets::Point{box.x + 5, boxTop + 3}));
    EXPECT_EQ(s.backend->find("通兑券下单"), (widgets::Point{box.x + 5, boxTop + 4}));
  }
}

// The text of row `y` inside [x, x + width), every wide glyph once.
std::string cellsText(const widgets::HeadlessBackend& b, int x, int width, int y) {
  std::string out;
  for (int i = x; i < x + width; ++i) out += b.cellAt(i, y).text;
  return out;
}

TEST(TuiFrame, NarrowTerminalKeepsFiveAndFourEqualColumnsAndShortensTheirTexts) {
  Screen s(60, 24);
  const Frame f{60, 24};
  const auto header = equalColumns(1, 58, 5);
  const auto footer = equalColumns(1, 58, 4);
  // A text wider than its column drops its label rather than split its value over two lines.
  const std::pair<const char*, int> heads[] = {
      {"未登录", 0}, {"不知道喵~", 1}, {"不知道喵~", 2}, {"不知道喵~", 3}, {"不知道喵~", 4}};
  for (auto [text, col] : heads) {
    SCOPED_TRACE(col);
    const Span span = header[static_cast<std::size_t>(col)];
    EXPECT_NE(cellsText(*s.backend, span.x, span.width, f.headerMiddleRow()).find(text),
              std::string::npos)
        << cellsText(*s.backend, span.x, span.width, f.headerMiddleRow());
    EXPECT_EQ(
        cellsText(*s.backend, span.x, span.width, f.headerMiddleRow() + 1).find_first_not_of(' '),
        std::string::npos)
        << "a value split onto the next line";
  }
  // The footer: "Offset: NULL" is "NULL", the clock its time of day.
  EXPECT_NE(cellsText(*s.backend, footer[0].x, footer[0].width, f.footerRow()).find("NULL"),
            std::string::npos);
  const std::string clock = cellsText(*s.backend, footer[3].x, footer[3].width, f.footerRow());
  EXPECT_EQ(clock.find("Time"), std::string::npos) << clock;
  EXPECT_NE(clock.find(':'), std::string::npos) << clock;
  // Nothing of the header runs into the content or the footer.
  EXPECT_EQ(s.backend->cellAt(0, 4).text, "├");
}

TEST(TuiFrame, KeyLineOnTheBottomBorderNamesTheKeysOfTheScreen) {
  Screen s(120, 40);
  const int bottom = 39;
  EXPECT_NE(s.backend->rowText(bottom).find("↑/↓ move · Enter or its key choose · Ctrl+C quit"),
            std::string::npos)
      << s.backend->rowText(bottom);
  EXPECT_EQ(s.backend->rowText(bottom).find("Esc"), std::string::npos) << "home has no way back";
  s.press(U'2');
  EXPECT_NE(
      s.backend->rowText(bottom).find("Tab/Shift+Tab move · Enter choose · Esc back · Ctrl+C quit"),
      std::string::npos)
      << s.backend->rowText(bottom);
  // On a narrow terminal the moves go first; quitting always stays.
  Screen narrow(40, 24);
  narrow.press(U'2');
  EXPECT_NE(narrow.backend->rowText(23).find("Esc back · Ctrl+C quit"), std::string::npos)
      << narrow.backend->rowText(23);
}

TEST(TuiFrame, EscGoesBackWhereTheScreensWayBackLeads) {
  Screen s(120, 40);
  s.press(widgets::Key::Escape);  // home: nothing
  EXPECT_TRUE(s.backend->find("(2) recharge").has_value());
  s.press(U'0');
  s.press(widgets::Key::Escape);  // the mode menu has no button: home
  EXPECT_TRUE(s.backend->find("(2) recharge").has_value());
  EXPECT_FALSE(s.backend->find("Mode Guide").has_value());

  s.press(U'0');
  s.press(U'1');  // the B-coin form: Esc is its Cancel, to the mode menu
  ASSERT_TRUE(s.backend->find("BCoin Mode Option").has_value());
  s.press(widgets::Key::Escape);
  EXPECT_TRUE(s.backend->find("Mode Guide").has_value());

  // An open drop-down takes Esc first: the form stays; the next Esc is the form's Cancel.
  s.press(U'0');
  ASSERT_TRUE(s.backend->find("Flexible Mode Option").has_value());
  for (int i = 0; i < 15; ++i) s.press(widgets::Key::Tab);  // to "Collection Mode"
  s.press(widgets::Key::Enter);
  ASSERT_TRUE(s.backend->find("force").has_value()) << "the option list is not open";
  s.press(widgets::Key::Escape);
  EXPECT_TRUE(s.backend->find("Flexible Mode Option").has_value());
  EXPECT_FALSE(s.backend->find("force").has_value());
  s.press(widgets::Key::Escape);
  EXPECT_TRUE(s.backend->find("Mode Guide").has_value());
}

TEST(TuiFrame, MenusLeadToTheirScreensAndBackWithAFreshModeMenu) {
  Screen s(120, 40);
  s.press(U'0');
  ASSERT_TRUE(s.backend->find("Mode Guide").has_value());
  const char* modes[] = {"flexible Mode",
                         "basic Mode",
                         "item Collection",
                         "item Collection target",
                         "test Order",
                         "test Draw",
                         "Card Activity",
                         "Card Activity Monitor B-coin",
                         "Card Activity Monitor Coupon",
                         "Monopoly Activity",
                         "Monitoring Mode",
                         "Health Check"};
  for (const char* m : modes) EXPECT_TRUE(s.backend->find(m).has_value()) << m;
  EXPECT_TRUE(s.backend->find("(a)").has_value());
  EXPECT_TRUE(s.backend->find("小会蹲号(积分)").has_value());

  // The focus is on the mode list: its shortcut keys work at once.
  s.press(U'a');
  EXPECT_TRUE(s.backend->find("Monitor Mode Option").has_value());
  EXPECT_FALSE(s.backend->find("Mode Guide").has_value());
  for (int i = 0; i < 7; ++i) s.press(widgets::Key::Tab);  // past six fields and Save
  s.press(widgets::Key::Enter);                            // Cancel
  ASSERT_TRUE(s.backend->find("Mode Guide").has_value());
  // Every entry opens its own screen now; none says it is not there yet.
  s.press(U'9');
  EXPECT_TRUE(s.backend->find("Monopoly Option").has_value());
  EXPECT_FALSE(s.backend->find("not available yet").has_value());
  for (int i = 0; i < 11; ++i) s.press(widgets::Key::Tab);  // past ten fields and Save
  s.press(widgets::Key::Enter);                             // Cancel
  ASSERT_TRUE(s.backend->find("Mode Guide").has_value());

  // A fresh mode menu each time: the selection starts on the first entry again.
  s.press(widgets::Key::Down);
  s.press(widgets::Key::Down);
  s.press(U'6');
  EXPECT_TRUE(s.backend->find("Card Activity Option").has_value());
  for (int i = 0; i < 7; ++i) s.press(widgets::Key::Tab);  // past six fields and Save
  s.press(widgets::Key::Enter);                            // Cancel
  const auto first = s.backend->find("flexible Mode");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(s.backend->cellAt(first->x, first->y).style.bg, c::Default);
}

TEST(TuiFrame, RechargeFormCancelsToHome) {
  Screen s(120, 40);
  s.press(U'2');
  ASSERT_TRUE(s.backend->find("Recharge").has_value());
  ASSERT_TRUE(s.backend->find("CNY").has_value());
  s.press(widgets::Key::Tab);  // Save
  s.press(widgets::Key::Tab);  // Cancel
  s.press(widgets::Key::Enter);
  EXPECT_TRUE(s.backend->find("Home").has_value());
  EXPECT_FALSE(s.backend->find("CNY").has_value());
}

TEST(TuiFrame, RechargeRefusesAnAmountThatIsNotAPositiveIntegerOnTheForm) {
  const char* bad[] = {"0", "-5", "1.5", "abc", ""};
  for (const char* amount : bad) {
    SCOPED_TRACE(amount);
    Screen s(120, 40);
    s.press(U'2');
    s.press(widgets::Key::End);
    for (int i = 0; i < 3; ++i) s.press(widgets::Key::Backspace);
    s.backend->injectText(amount);
    s.press(widgets::Key::Tab);    // Save
    s.press(widgets::Key::Enter);  // nothing may be sent: the client has nowhere to send to
    const auto line = s.backend->find("\"CNY\"");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(s.backend->cellAt(line->x, line->y).style.fg, c::Red);
    EXPECT_TRUE(s.backend->find("Recharge").has_value());
  }
}

// ---- updateContent from other threads

TEST(TuiFrame, UpdateContentFromAnotherThreadReturnsOnceTheScreenIsDrawn) {
  Screen s(120, 40);
  std::promise<void> running;
  std::thread uiThread([&] {
    running.set_value();
    s.ui->app->run();
  });
  running.get_future().wait();
  // The fixture drew a first frame already; a queued round trip proves the loop itself runs, so
  // this thread is no longer the one the application counts as its interface thread.
  std::promise<void> looping;
  s.ui->app->queueUpdate([&] { looping.set_value(); });
  looping.get_future().wait();
  ASSERT_TRUE(s.backend->waitForFrame(
      [](const widgets::CellBuffer& f) { return f.find("Home").has_value(); }, kPatience));

  for (int i = 0; i < 20; ++i) {
    const std::string text = "screen number " + std::to_string(i);
    s.ui->updateContent(s.ui->messageScreen("T", text, c::Yellow, [] {}));
    // No waiting here: the call came back only once the frame showed it.
    ASSERT_TRUE(s.backend->find(text).has_value()) << text;
  }

  // From a coroutine on the loop, through showContent.
  s.ui->loop
      ->submit([](tui::UI* ui) -> asio::awaitable<void> {
        auto screen = ui->messageScreen("T", "from the loop", c::Yellow, [] {});
        co_await ui->showContent(screen);
      }(s.ui.get()))
      .get();
  EXPECT_TRUE(s.backend->find("from the loop").has_value());

  // updateContent on the loop thread only queues (the loop never waits for the interface).
  s.ui->loop
      ->submit([](tui::UI* ui) -> asio::awaitable<void> {
        ui->updateContent(ui->messageScreen("T", "queued by the loop", c::Yellow, [] {}));
        co_return;
      }(s.ui.get()))
      .get();
  EXPECT_TRUE(s.backend->waitForFrame(
      [](const widgets::CellBuffer& f) { return f.find("queued by the loop").has_value(); },
      kPatience));

  s.backend->injectKey(widgets::KeyEvent::ctrl('c'));
  uiThread.join();
}

// ---- the clock

TEST(TuiClock, CurrentTimeIsLocalWithTwoDigitParts) {
  struct Case {
    const char* tz;
    int64_t unix;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1'700'000'000, "Time: 2023-11-14 22:13:20\t"},
      {"UTC", 1'704'164'645, "Time: 2024-01-02 03:04:05\t"},
      {"UTC", 0, "Time: 1970-01-01 00:00:00\t"},
      {"Asia/Shanghai", 1'700'000'000, "Time: 2023-11-15 06:13:20\t"},
  };
  for (const auto& cs : cases) {
    ScopedTz tz(cs.tz);
    EXPECT_EQ(tui::currentTime(runtime::TimePoint(std::chrono::seconds(cs.unix))), cs.text)
        << cs.tz << " " << cs.unix;
  }
}

TEST(TuiClock, FooterAdvancesOncePerSecond) {
  ScopedTz tz("UTC");
  auto clock = std::make_shared<runtime::FakeClock>();
  Screen s(120, 40, clock);
  s.ui->flashTimer();
  for (int tick = 1; tick <= 3; ++tick) {
    const std::string want = "Time: 2023-11-14 22:13:2" + std::to_string(tick) + "\t";
    // The task arms its timer on the loop; move time only once it waits.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (clock->armedAlarms() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    clock->advance(999ms);
    s.settle();
    EXPECT_NE(s.ui->footerRight->text(), want) << "ticked early";
    clock->advance(1ms);
    while (s.ui->footerRight->text() != want && std::chrono::steady_clock::now() < until) {
      s.ui->app->step();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(s.ui->footerRight->text(), want);
  }
  s.settle();
  EXPECT_TRUE(s.backend->find("Time: 2023-11-14 22:13:23").has_value());
}

}  // namespace
