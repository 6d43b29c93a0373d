#pragma once
/// Text handling of the widget layer: UTF-8, cell widths, colour tags and line wrapping.
//
// Cell widths come from the C library's wcwidth() under the C.UTF-8 locale, so CJK takes two
// cells whatever locale the process runs in. The UTF-8 decoder is ours: the standard library
// has no non-deprecated one, and we need invalid bytes replaced rather than an error.
//
// Colour tags (read only where a widget has them switched on):
//
//   tag    = "[" fg [ ":" bg [ ":" attrs ] ] "]"
//   fg, bg = ""          leave as it is
//          | "-"         back to the widget's own colour
//          | name        black maroon green olive navy purple teal silver gray red lime yellow
//                        blue fuchsia aqua white pink default
//          | "#rrggbb"
//   attrs  = ""          leave as they are
//          | "-"         none
//          | letters     the set to use from now on: b bold, d dim, i italic, l blink,
//                        r reverse, u underline
//
// Examples: "[red]", "[#ffc0cb]", "[-]", "[yellow:navy]", "[::b]", "[-:-:-]". A tag needs at least
// one non-empty field. "[[" writes a single literal "[". Anything in brackets that does not match
// the grammar (JSON lists, "[1,2]", "[]", "[abc]") is shown as it is, brackets included.

#include <string>
#include <string_view>
#include <vector>

#include "widgets/color.hpp"

namespace widgets {

/// What fills one cell (or two, for wide characters): a code point and any zero-width marks
/// that follow it, with its style.
struct Glyph {
  std::string text;
  int width = 1;
  Style style;

  bool operator==(const Glyph&) const = default;
};

using GlyphLine = std::vector<Glyph>;

/// Decodes UTF-8; every invalid or truncated sequence becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);

/// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

/// Cells taken by a code point: 0 (combining marks), 1, 2 (wide, e.g. CJK), or -1 (control).
int codepointWidth(char32_t cp);

/// Cells taken by plain text (no tags, no line breaks expected).
int displayWidth(std::string_view text);

/// Splits plain text into glyphs of the given style; control characters are dropped.
GlyphLine toGlyphs(std::string_view text, Style style = {});

/// Splits text into lines at '\n' and into glyphs, reading colour tags when `tags` is true.
/// `base` is the style that "-" goes back to; tabs advance to the next multiple of `tabWidth`.
std::vector<GlyphLine> parseText(std::string_view text, Style base, bool tags, int tabWidth = 4);

/// The text without its colour tags ("[[" becomes "[").
std::string stripTags(std::string_view text);

/// Makes text show as it is under tag reading (every "[" doubled).
std::string escapeTags(std::string_view text);

/// `text` cut to at most `maxChars` characters (UTF-8 code points, never split), with "…" in place
/// of what was cut. For texts from outside that must not reach a widget whole.
std::string clipText(std::string_view text, std::size_t maxChars);

/// Breaks one line into lines at most `width` cells wide. With `wordWrap` a line is broken
/// after the last blank that fits, and that blank is dropped; a word longer than the width is
/// broken inside. `width` ≤ 0 leaves the line whole.
std::vector<GlyphLine> wrapLine(const GlyphLine& line, int width, bool wordWrap);

/// Cells taken by a line of glyphs.
int lineWidth(const GlyphLine& line);

/// The text of a line of glyphs.
std::string lineText(const GlyphLine& line);

}  // namespace widgets
