#include <gtest/gtest.h>

#include <memory>

#include "widgets/grid.hpp"
#include "widgets/text_view.hpp"

namespace widgets {
namespace {

CellBuffer renderAt(const WidgetPtr& w, int width, int height) {
  CellBuffer buffer(width, height);
  w->setRect(Rect{0, 0, width, height});
  Canvas canvas(buffer);
  w->render(canvas);
  return buffer;
}

std::shared_ptr<TextView> centred(std::string text) {
  auto v = std::make_shared<TextView>();
  v->setText(std::move(text)).setTextAlign(Align::Center);
  return v;
}

TEST(WidgetsGrid, TrackSizes) {
  struct Case {
    std::vector<int> tracks;
    int count;
    int total;
    bool borders;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {{3, 0, 1}, 3, 40, true, {3, 32, 1}},  // the frame: header, content, footer
      {{0, 0, 0, 0, 0}, 5, 120, false, {24, 24, 24, 24, 24}},
      {{0, 0, 0, 0, 0}, 5, 47, false, {9, 10, 9, 10, 9}},  // leftovers spread, not piled up
      {{2, 0}, 2, 40, false, {2, 38}},
      {{-2, 0}, 2, 30, false, {20, 10}},  // −2 is two shares
      {{}, 3, 10, false, {3, 4, 3}},      // tracks not given are one share each
      {{30, 0}, 2, 20, false, {30, 0}},   // fixed sizes win; the rest is cut
      {{0, 0}, 2, 2, true, {0, 0}},       // nothing left after the lines
  };
  for (const auto& c : cases)
    EXPECT_EQ(Grid::trackSizes(c.tracks, c.count, c.total, c.borders), c.sizes)
        << "total " << c.total;
}

// The program's frame: a bordered grid of header (3 rows, five equal columns), content and a
// one-row footer of four columns.
std::shared_ptr<Grid> frameGrid() {
  auto header = std::make_shared<Grid>();
  header->setRows({0}).setColumns({0, 0, 0, 0, 0});
  for (int i = 0; i < 5; ++i) header->addItem(centred("\nH" + std::to_string(i)), 0, i);
  auto footer = std::make_shared<Grid>();
  footer->setRows({0}).setColumns({0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) footer->addItem(centred("F" + std::to_string(i)), 0, i);
  auto root = std::make_shared<Grid>();
  root->setRows({3, 0, 1}).setColumns({0}).setBorders(true);
  root->addItem(header, 0, 0).addItem(centred("content"), 1, 0).addItem(footer, 2, 0);
  return root;
}

TEST(WidgetsGrid, FrameAtFullAndNarrowWidth) {
  struct Case {
    int width, height;
    std::vector<int> headerX;  // where H0..H4 start
    std::vector<int> footerX;  // where F0..F3 start
  };
  // Inner width w−2; five columns of (w−2)/5 with the leftovers spread; text centred in each.
  const Case cases[] = {
      {120, 40, {12, 35, 59, 82, 106}, {15, 44, 74, 103}},
      {40, 12, {4, 11, 19, 26, 34}, {5, 14, 24, 33}},
  };
  for (const auto& c : cases) {
    auto buf = renderAt(frameGrid(), c.width, c.height);
    const int w = c.width, h = c.height;
    EXPECT_EQ(
        buf.rowText(0), "┌" + [&] {
          std::string s;
          for (int i = 0; i < w - 2; ++i) s += "─";
          return s;
        }() + "┐");
    EXPECT_EQ(buf.at(0, 4).text, "├");
    EXPECT_EQ(buf.at(w - 1, 4).text, "┤");
    EXPECT_EQ(buf.at(0, h - 3).text, "├");
    EXPECT_EQ(buf.at(0, h - 1).text, "└");
    EXPECT_EQ(buf.at(w - 1, h - 1).text, "┘");
    EXPECT_EQ(buf.at(0, 1).text, "│");
    for (int i = 0; i < 5; ++i) {
      auto at = buf.find("H" + std::to_string(i));
      ASSERT_TRUE(at) << w;
      EXPECT_EQ(*at, (Point{c.headerX[static_cast<std::size_t>(i)], 2})) << "H" << i << " at " << w;
    }
    for (int i = 0; i < 4; ++i) {
      auto at = buf.find("F" + std::to_string(i));
      ASSERT_TRUE(at) << w;
      EXPECT_EQ(*at, (Point{c.footerX[static_cast<std::size_t>(i)], h - 2}))
          << "F" << i << " at " << w;
    }
    // Content gets every row between the two inner lines, and is centred on its first one.
    EXPECT_EQ(buf.find("content")->y, 5);
  }
}

TEST(WidgetsGrid, SpansAndJoinedBorderLines) {
  auto grid = std::make_shared<Grid>();
  grid->setRows({0, 0}).setColumns({0, 0}).setBorders(true);
  auto a = std::make_shared<TextView>();
  a->setText("A");
  auto b = std::make_shared<TextView>();
  b->setText("B");
  auto c = std::make_shared<TextView>();
  c->setText("C");
  grid->addItem(a, 0, 0, 1, 2).addItem(b, 1, 0).addItem(c, 1, 1);
  auto buf = renderAt(grid, 11, 5);
  EXPECT_EQ(buf.text(),
            "┌─────────┐\n"
            "│A        │\n"
            "├────┬────┤\n"
            "│B   │C   │\n"
            "└────┴────┘");
  EXPECT_EQ(a->rect(), (Rect{1, 1, 9, 1}));
  EXPECT_EQ(c->rect(), (Rect{6, 3, 4, 1}));
}

TEST(WidgetsGrid, ContentLayoutSpansThreeOfFiveColumns) {
  // Two rows (2, flexible), five equal columns, the screen in row 1 over columns 1 to 3.
  auto grid = std::make_shared<Grid>();
  grid->setRows({2, 0}).setColumns({0, 0, 0, 0, 0});
  auto screen = std::make_shared<TextView>();
  grid->addItem(screen, 1, 1, 1, 3);
  renderAt(grid, 100, 30);
  EXPECT_EQ(screen->rect(), (Rect{20, 2, 60, 28}));
  renderAt(grid, 33, 10);  // narrow: columns 7,6,7,6,7
  EXPECT_EQ(screen->rect(), (Rect{7, 2, 19, 8}));
}

TEST(WidgetsGrid, ItemsBelowTheirMinimumSizeAreHidden) {
  auto grid = std::make_shared<Grid>();
  auto wide = std::make_shared<TextView>();
  wide->setText("wide layout");
  auto narrow = std::make_shared<TextView>();
  narrow->setText("narrow layout");
  grid->addItem(narrow, 0, 0).addItem(wide, 0, 0, 1, 1, 0, 100);
  EXPECT_TRUE(renderAt(grid, 120, 3).find("wide layout"));
  auto small = renderAt(grid, 60, 3);
  EXPECT_FALSE(small.find("wide layout"));
  EXPECT_TRUE(small.find("narrow layout"));
}

TEST(WidgetsGrid, RemoveItemTakesOutTheLastMatchOnly) {
  auto grid = std::make_shared<Grid>();
  auto v = std::make_shared<TextView>();
  auto other = std::make_shared<TextView>();
  grid->addItem(v, 0, 0).addItem(other, 0, 1).addItem(v, 1, 0);
  grid->removeItem(v);
  EXPECT_EQ(grid->itemCount(), 2u);
  EXPECT_TRUE(grid->contains(v));
  grid->removeItem(v);
  EXPECT_FALSE(grid->contains(v));
  grid->removeItem(v);  // no longer there: nothing happens
  EXPECT_EQ(grid->itemCount(), 1u);
}

}  // namespace
}  // namespace widgets
