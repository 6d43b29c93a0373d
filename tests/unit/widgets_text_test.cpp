/*
 * Checks the text layer below the widgets, from raw bytes to styled, wrapped lines. UTF-8 is
 * decoded to code points, these are grouped into glyphs with a cell width, and colour tags and
 * tabs are resolved as a string is parsed into lines. The functions are called directly, with no
 * terminal or widget, and mostly run over tables whose failure messages carry the input. The
 * colour lookups that tags and limited palettes need are checked at the end.
 */
#include <gtest/gtest.h>

#include "widgets/text.hpp"

namespace widgets {
namespace {

TEST(WidgetsUtf8, DecodesAndReplacesInvalidSequences) {
  struct Case {
    const char* name;
    std::string input;
    std::u32string expected;
  };
  // A broken sequence gives one U+FFFD for the longest prefix that could still have been valid,
  // and decoding resumes at the next byte. E4 B8 is such a prefix and gives one mark. In ED A0 80
  // the A0 can't follow ED, so each of the three bytes gives its own. Some literals are split
  // because a following a or b would be read as another digit of the \x escape.
  const Case cases[] = {
      {"ascii", "ab", U"ab"},
      {"two-byte", "\xC3\xA9", U"\u00E9"},
      {"three-byte CJK", "\xE4\xB8\xAD", U"\u4E2D"},
      {"four-byte", "\xF0\x9F\x98\x80", U"\U0001F600"},
      {"lone continuation",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"truncated at end", "a\xE4\xB8", U"a\uFFFD"},
      {"truncated before ascii", "\xE4\xB8x", U"\uFFFDx"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F5",
       "\xF5"
       "a",
       U"\uFFFDa"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.input), c.expected) << c.name;

  // One code point for each encoded length, from one byte to four, so every branch of the encoder
  // is compared with known bytes.
  std::string round;
  for (char32_t cp : std::u32string(U"a\u00E9\u4E2D\U0001F600")) appendUtf8(round, cp);
  EXPECT_EQ(round, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(WidgetsUtf8, CellWidths) {
  struct Case {
    std::string text;
    int width;
  };
  // Widths count terminal cells, not bytes or code points: "状态: 未登录" is five wide glyphs plus a
  // colon and a space, 5 * 2 + 2 = 12. A combining mark adds nothing.
  const Case cases[] = {
      {"abc", 3},           {"中文", 4},
      {"状态: 未登录", 12}, {"e\xCC\x81", 1},  // e + combining acute accent
      {"ｶﾀｶﾅ", 4},                             // half-width katakana stay narrow
      {"ＡＢ", 4},                             // full-width Latin is wide
      {"█▀▄", 3},           {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;

  // The accent joins the glyph before it, so three code points make two glyphs and x has index 1.
  GlyphLine accented = toGlyphs("e\xCC\x81x");
  ASSERT_EQ(accented.size(), 2u);
  EXPECT_EQ(accented[0].text, "e\xCC\x81");
  EXPECT_EQ(accented[1].text, "x");
}

TEST(WidgetsTags, ColourTagsChangeTheStyleAndBadTagsStayAsText) {
  const Style base{colors::White, colors::Default, AttrNone};
  struct Case {
    const char* text;
    std::string shown;
    Color firstFg;  // style of the first shown glyph
    Color lastFg;   // style of the last shown glyph
    Color lastBg;
    std::uint8_t lastAttrs;
  };
  // A tag has up to three fields, foreground:background:attributes. An empty field leaves that
  // part as it was and "-" returns it to the base style. If any part is not understood, such as an
  // unknown name, five hex digits, a fourth field or no closing bracket, the whole tag is shown as
  // text, which lets JSON through unharmed. "[[" stands for a single literal bracket.
  const Case cases[] = {
      {"[red]a[-]b", "ab", colors::Red, colors::White, colors::Default, AttrNone},
      {"a[yellow]b", "ab", colors::White, colors::Yellow, colors::Default, AttrNone},
      {"[#ffc0cb]p", "p", colors::Pink, colors::Pink, colors::Default, AttrNone},
      {"[green:navy]a", "a", colors::Green, colors::Green, colors::Navy, AttrNone},
      {"[::b]a[::-]b", "ab", colors::White, colors::White, colors::Default, AttrNone},
      {"[red::bu]a", "a", colors::Red, colors::Red, colors::Default, AttrBold | AttrUnderline},
      {"[red:navy:b]a[-:-:-]b", "ab", colors::Red, colors::White, colors::Default, AttrNone},
      {"[[red]x", "[red]x", colors::White, colors::White, colors::Default, AttrNone},
      {"{\"list\":[]}", "{\"list\":[]}", colors::White, colors::White, colors::Default, AttrNone},
      {"[1,2]", "[1,2]", colors::White, colors::White, colors::Default, AttrNone},
      {"[abc]", "[abc]", colors::White, colors::White, colors::Default, AttrNone},
      {"[#12345]", "[#12345]", colors::White, colors::White, colors::Default, AttrNone},
      {"[::x]", "[::x]", colors::White, colors::White, colors::Default, AttrNone},
      {"[red", "[red", colors::White, colors::White, colors::Default, AttrNone},
      {"[a:b:c:d]", "[a:b:c:d]", colors::White, colors::White, colors::Default, AttrNone},
  };
  for (const auto& c : cases) {
    auto lines = parseText(c.text, base, true);
    // These have to be ASSERTs: lines[0], front() and back() are undefined on empty containers, so
    // the case must stop here.
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lineText(lines[0]), c.shown) << c.text;
    ASSERT_FALSE(lines[0].empty()) << c.text;
    EXPECT_EQ(lines[0].front().style.fg, c.firstFg) << c.text;
    EXPECT_EQ(lines[0].back().style.fg, c.lastFg) << c.text;
    EXPECT_EQ(lines[0].back().style.bg, c.lastBg) << c.text;
    EXPECT_EQ(lines[0].back().style.attrs, c.lastAttrs) << c.text;
  }
  // With tags off everything is text.
  EXPECT_EQ(lineText(parseText("[red]a", base, false)[0]), "[red]a");
}

TEST(WidgetsTags, StripAndEscapeAreInverse) {
  EXPECT_EQ(stripTags("[red]状态[-]: [::b]ok"), "状态: ok");
  EXPECT_EQ(stripTags("[[x] [1,2]"), "[x] [1,2]");
  // Escaping and then parsing with tags on must return the exact input, both for "[red]", which
  // would otherwise vanish as a tag, and for "[1]", which is plain text anyway.
  for (std::string raw : {"[red]", "a[b]c", "[[", "{\"a\":[1]}"}) {
    auto lines = parseText(escapeTags(raw), Style{}, true);
    EXPECT_EQ(lineText(lines[0]), raw);
  }
}

TEST(WidgetsText, LinesAndTabs) {
  auto lines = parseText("\n状态: 未登录", Style{}, false);
  // A leading newline yields an empty first line rather than being dropped; callers use this to
  // move text down a row.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].empty());
  EXPECT_EQ(lineText(lines[1]), "状态: 未登录");

  // Tabs go to the next multiple of four columns, counting wide glyphs as two.
  EXPECT_EQ(lineText(parseText("\tX", Style{}, false)[0]), "    X");
  EXPECT_EQ(lineText(parseText("ab\tX", Style{}, false)[0]), "ab  X");
  EXPECT_EQ(lineText(parseText("中\tX", Style{}, false)[0]), "中  X");
  // At column 4, already a multiple of four, the tab still advances a full stop to column 8.
  EXPECT_EQ(lineText(parseText("abcd\tX", Style{}, false)[0]), "abcd    X");
}

TEST(WidgetsText, Wrapping) {
  struct Case {
    const char* text;
    int width;
    bool word;
    std::vector<std::string> lines;
  };
  // In word mode the space at a break is dropped, and a word longer than the line is cut by cells:
  // "abcdefgh" at 4 gives "abcd" and "efgh". A width of 0 could never hold a glyph, so the line
  // comes back unwrapped.
  const Case cases[] = {
      {"abcdef", 4, false, {"abcd", "ef"}},     {"abc def", 4, true, {"abc", "def"}},
      {"ab cd ef", 5, true, {"ab cd", "ef"}},   {"abcdefgh ij", 4, true, {"abcd", "efgh", "ij"}},
      {"中文中文", 5, false, {"中文", "中文"}},  // a wide glyph never splits
      {"short", 10, true, {"short"}},           {"abc", 0, false, {"abc"}},
  };
  for (const auto& c : cases) {
    auto glyphs = toGlyphs(c.text);
    std::vector<std::string> got;
    for (const auto& line : wrapLine(glyphs, c.width, c.word)) got.push_back(lineText(line));
    EXPECT_EQ(got, c.lines) << c.text << " at " << c.width;
  }
}

TEST(WidgetsColor, NamesAndNearestPaletteEntries) {
  EXPECT_EQ(colorByName("red"), colors::Red);
  EXPECT_EQ(colorByName("green"), Color::palette(2));
  EXPECT_EQ(colorByName("purple"), Color::palette(5));
  EXPECT_EQ(colorByName("#FFC0CB"), colors::Pink);
  // Names are matched by exact case, while hex digits may be upper or lower.
  EXPECT_EQ(colorByName("Red"), std::nullopt);
  EXPECT_EQ(colorByName("#ffc0c"), std::nullopt);
  // Pink has no exact entry in the 256-colour cube: the closest is #ffafd7.
  EXPECT_EQ(nearest256(0xFFC0CB), 218);
  // Cube levels are 0, 95, 135, 175, 215 and 255. Pink's 255, 192, 203 rounds to levels 5, 3, 4,
  // and 16 + 36 * 5 + 6 * 3 + 4 = 218.
  EXPECT_EQ(paletteRgb(218), 0xFFAFD7u);
  // Black maps to the cube's own black at 16, not to palette entry 0.
  EXPECT_EQ(nearest256(0x000000), 16);
  // The grey ramp starts at 232 with value 8 and rises by 10, so 128 is an exact match at 232 +
  // 12.
  EXPECT_EQ(nearest256(0x808080), 244);
  EXPECT_EQ(nearest16(0xFFC0CB), 7);  // silver is closer than white
  EXPECT_EQ(nearest16(0xEE1111), 9);
}

}  // namespace
}  // namespace widgets
