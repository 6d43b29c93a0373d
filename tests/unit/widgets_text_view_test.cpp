/*
 * Renders a TextView into an in-memory cell buffer and checks where its text lands, how its cells
 * are styled and which part of a long text shows. The view outlives each buffer, so its settings
 * and scroll position carry over from one render to the next, and several tests change one setting
 * at a time and render again. Keys and wheel events go straight to the view's handlers, without an
 * application.
 */
#include <gtest/gtest.h>

#include <memory>

#include "widgets/text_view.hpp"

namespace widgets {
namespace {

// The rect must be set before rendering, since it tells the widget how much room it has. Each call
// draws into a new buffer, so nothing from an earlier frame can satisfy a check.
CellBuffer renderAt(const WidgetPtr& w, int width, int height) {
  CellBuffer buffer(width, height);
  w->setRect(Rect{0, 0, width, height});
  Canvas canvas(buffer);
  w->render(canvas);
  return buffer;
}

TEST(WidgetsTextView, AlignmentPlacesEachLine) {
  struct Case {
    Align align;
    int xShort;  // "ab" on a 10-cell line
    int xWide;   // "中文" (4 cells)
  };
  // Centring halves the free cells and right alignment uses all of them: "ab" starts at (10 - 2) /
  // 2 = 4 or 10 - 2 = 8, the four-cell text at 3 or 6.
  const Case cases[] = {{Align::Left, 0, 0}, {Align::Center, 4, 3}, {Align::Right, 8, 6}};
  for (const auto& c : cases) {
    auto v = std::make_shared<TextView>();
    v->setText("ab\n中文").setTextAlign(c.align);
    auto buf = renderAt(v, 10, 2);
    EXPECT_EQ(buf.find("ab")->x, c.xShort);
    EXPECT_EQ(buf.find("中文")->x, c.xWide);
  }
}

TEST(WidgetsTextView, TextAndBackgroundColoursFillTheView) {
  auto v = std::make_shared<TextView>();
  v->setText("ok").setTextColor(colors::Red).setBackgroundColor(colors::Navy);
  auto buf = renderAt(v, 6, 2);
  EXPECT_EQ(buf.at(0, 0).style.fg, colors::Red);
  EXPECT_EQ(buf.at(0, 0).style.bg, colors::Navy);
  EXPECT_EQ(buf.at(5, 1).style.bg, colors::Navy);  // blank cells too
}

TEST(WidgetsTextView, ColourTagsGivePerCellColours) {
  auto v = std::make_shared<TextView>();
  v->setDynamicColors(true)
      .setTextColor(colors::White)
      .setText("[red]R[yellow]Y[#ffc0cb]P[-]W[::b]B[green:navy]G [[x]");
  auto buf = renderAt(v, 20, 1);
  EXPECT_EQ(buf.rowText(0).substr(0, 10), "RYPWBG [x]");
  struct Expect {
    int x;
    Color fg;
    Color bg;
    std::uint8_t attrs;
  };
  // The index is a cell column, counted after the tags are removed. Bold is still on at column 5
  // because [green:navy] has no attribute field and so leaves it alone.
  const Expect cells[] = {
      {0, colors::Red, colors::Default, AttrNone},
      {1, colors::Yellow, colors::Default, AttrNone},
      {2, colors::Pink, colors::Default, AttrNone},
      {3, colors::White, colors::Default, AttrNone},  // [-] back to the view's colour
      {4, colors::White, colors::Default, AttrBold},
      {5, colors::Green, colors::Navy, AttrBold},
  };
  for (const auto& e : cells) {
    EXPECT_EQ(buf.at(e.x, 0).style.fg, e.fg) << e.x;
    EXPECT_EQ(buf.at(e.x, 0).style.bg, e.bg) << e.x;
    EXPECT_EQ(buf.at(e.x, 0).style.attrs, e.attrs) << e.x;
  }
  // Without dynamic colours the tags are plain text; the raw text is kept either way.
  v->setDynamicColors(false);
  EXPECT_TRUE(renderAt(v, 60, 1).find("[red]R"));
  EXPECT_EQ(v->text(), "[red]R[yellow]Y[#ffc0cb]P[-]W[::b]B[green:navy]G [[x]");
}

TEST(WidgetsTextView, HeaderTextStandsOnTheMiddleLine) {
  auto v = std::make_shared<TextView>();
  v->setText("\n状态: 未登录").setTextAlign(Align::Center).setTextColor(colors::Red);
  auto buf = renderAt(v, 24, 3);
  EXPECT_EQ(buf.find("状态: 未登录"), (Point{6, 1}));  // 12 cells wide, centred in 24
  // A wide glyph fills two cells: the first holds the text with width 2, the second has width 0
  // and only marks the space as taken.
  EXPECT_EQ(buf.at(6, 1).width, 2);
  EXPECT_EQ(buf.at(7, 1).width, 0);
  EXPECT_EQ(buf.at(6, 1).style.fg, colors::Red);
}

TEST(WidgetsTextView, WrapWordWrapAndCut) {
  auto v = std::make_shared<TextView>();
  v->setText("alpha beta gamma");
  EXPECT_EQ(renderAt(v, 8, 3).text(), "alpha be\nta gamma\n        ");
  v->setWordWrap(true);
  // "alpha beta" and "beta gamma" both need 10 cells, so at width 8 each word gets its own line.
  EXPECT_EQ(renderAt(v, 8, 3).text(), "alpha   \nbeta    \ngamma   ");
  // Turning wrap off wins over the word wrap set above: the text stays on one line, cut at the
  // edge.
  v->setWrap(false);
  EXPECT_EQ(renderAt(v, 8, 2).text(), "alpha be\n        ");
  // A wide glyph that would be cut by the edge is left out rather than split.
  v->setText("ab中");
  EXPECT_EQ(renderAt(v, 3, 1).rowText(0), "ab ");
}

TEST(WidgetsTextView, ScrollsWithKeysAndWheelWithinTheText) {
  auto v = std::make_shared<TextView>();
  v->setText("l0\nl1\nl2\nl3\nl4\nl5");
  // The handlers need a callback for moving focus; scrolling has no use for it, so it does
  // nothing.
  FocusFn none = [](const WidgetPtr&) {};
  renderAt(v, 4, 3);
  EXPECT_TRUE(v->handleKey(KeyEvent::of(Key::Down), none));
  EXPECT_EQ(renderAt(v, 4, 3).rowText(0), "l1  ");
  v->handleKey(KeyEvent::of(Key::PageDown), none);
  v->handleKey(KeyEvent::of(Key::PageDown), none);
  // Six lines on three rows allow a top line of at most 6 - 3 = 3, where both page steps stop. The
  // wheel step below then shows l2 at once, so no surplus scrolling was stored.
  EXPECT_EQ(renderAt(v, 4, 3).rowText(0), "l3  ");  // never past the last full page
  v->handleMouse(MouseEvent{MouseAction::WheelUp, 0, 0}, none);
  EXPECT_EQ(renderAt(v, 4, 3).rowText(0), "l2  ");
  v->handleKey(KeyEvent::of(Key::Home), none);
  EXPECT_EQ(renderAt(v, 4, 3).rowText(0), "l0  ");
  // This holds for later text too: the seven lines set next are shown from e to g without another
  // call.
  v->scrollToEnd();
  v->setText("a\nb\nc\nd\ne\nf\ng");  // stays at the end as the text grows
  EXPECT_EQ(renderAt(v, 4, 3).rowText(2), "g   ");
  v->setScrollable(false);
  // False reports the key as not handled.
  EXPECT_FALSE(v->handleKey(KeyEvent::of(Key::Down), none));
}

}  // namespace
}  // namespace widgets
