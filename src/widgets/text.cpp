/*
 * Turns UTF-8 text into lines of styled glyphs measured in terminal cells, and wraps, clips or
 * flattens such text. parseText() walks the bytes, lets applyTag() change the running style and
 * sends each decoded code point through pushCodepoint(), which asks codepointWidth() how many
 * cells it takes. decodeUtf8() replaces invalid bytes instead of failing, so later steps need no
 * error path. stripTags() follows the same tag rules as parseText(), and the two must stay in
 * step. The only lasting state is the shared locale object.
 */
#include "widgets/text.hpp"

#include <locale.h>
#include <clocale>
#include <cwchar>

namespace widgets {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One C.UTF-8 locale object for the whole process; wcwidth() reads the calling thread's locale,
// which uselocale() switches for the duration of the call only.
locale_t utf8Locale() {
  // A local static is initialised once even when threads race here. It stays null if neither
  // spelling of the name exists, which codepointWidth() checks for.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr))
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Applies a tag body of up to three fields, foreground:background:attributes, and returns false if
// it is not a valid tag, so that the caller can keep it as plain text. An empty field leaves its
// part alone: "red::b" sets the foreground and bold but keeps the background.
bool applyTag(std::string_view body, Style base, Style& style) {
  std::string_view fields[3];
  int count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ':') {
      if (count == 3) return false;
      fields[count++] = body.substr(start, i - start);
      start = i + 1;
    }
  }
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || !fields[i].empty();
  // A body with nothing in it, such as "" or "::", is not a tag.
  if (!any) return false;

  // Changes are made on a copy, so a bad later field leaves the caller's style untouched.
  Style next = style;
  for (int i = 0; i < count && i < 2; ++i) {
    std::string_view f = fields[i];
    if (f.empty()) continue;
    Color& target = i == 0 ? next.fg : next.bg;
    if (f == "-") {
      target = i == 0 ? base.fg : base.bg;
      continue;
    }
    auto color = colorByName(f);
    if (!color) return false;
    target = *color;
  }
  if (count == 3 && !fields[2].empty()) {
    std::string_view f = fields[2];
    if (f == "-") {
      next.attrs = base.attrs;
    } else {
      // The letters replace the whole attribute set: "u" after "b" gives underline without bold.
      std::uint8_t attrs = AttrNone;
      for (char c : f) {
        switch (c) {
          case 'b':
            attrs |= AttrBold;
            break;
          case 'd':
            attrs |= AttrDim;
            break;
          case 'i':
            attrs |= AttrItalic;
            break;
          case 'l':
            attrs |= AttrBlink;
            break;
          case 'r':
            attrs |= AttrReverse;
            break;
          case 'u':
            attrs |= AttrUnderline;
            break;
          default:
            return false;
        }
      }
      next.attrs = attrs;
    }
  }
  style = next;
  return true;
}

// Appends one code point to a line, joining zero-width marks to the glyph before them.
void pushCodepoint(GlyphLine& line, char32_t cp, const Style& style) {
  int w = codepointWidth(cp);
  // Control characters have a negative width and are dropped.
  if (w < 0) return;
  if (w == 0) {
    // A mark at the start of a line has no glyph to join and is dropped.
    if (!line.empty()) appendUtf8(line.back().text, cp);
    return;
  }
  Glyph g;
  appendUtf8(g.text, cp);
  g.width = w;
  g.style = style;
  line.push_back(std::move(g));
}

}  // namespace

std::u32string decodeUtf8(std::string_view text) {
  // Invalid input becomes one U+FFFD per maximal invalid subpart, as Unicode recommends.
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. The narrowed cases below reject overlong forms (E0, F0),
    // surrogates (ED) and values above 0x10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Takes the payload bits of the lead byte, then six more from each following byte: E2 82 AC
    // goes 0x2, 0x82, 0x20AC.
    char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    std::size_t got = 1;
    while (got < len && i + got < text.size()) {
      auto c = static_cast<unsigned char>(text[i + got]);
      if (got == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
      ++got;
    }
    if (got < len) {
      out.push_back(kReplacement);
      // Skips only the bytes that fitted, so the one that broke the sequence is decoded afresh: E2
      // 82 41 gives one U+FFFD and then "A".
      i += got;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Picks the shortest form by range: 0xE9 becomes C3 A9. There is no range check here, so cp must
// be a valid code point.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int codepointWidth(char32_t cp) {
  // ASCII is answered without switching locales.
  if (cp >= 0x20 && cp < 0x7F) return 1;
  if (cp < 0x20 || cp == 0x7F) return -1;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return 1;
  locale_t old = uselocale(loc);
  int w = wcwidth(static_cast<wchar_t>(cp));
  uselocale(old);
  if (w < 0 && cp >= 0xA0) return 1;  // unassigned but printable: one cell, as terminals do
  return w;
}

int displayWidth(std::string_view text) {
  int width = 0;
  for (char32_t cp : decodeUtf8(text)) {
    int w = codepointWidth(cp);
    // Zero-width marks and control characters add nothing.
    if (w > 0) width += w;
  }
  return width;
}

// Makes a single line without reading tags; line breaks and tabs are dropped as control
// characters, so use parseText() where they matter.
GlyphLine toGlyphs(std::string_view text, Style style) {
  GlyphLine line;
  for (char32_t cp : decodeUtf8(text)) pushCodepoint(line, cp, style);
  return line;
}

std::vector<GlyphLine> parseText(std::string_view text, Style base, bool tags, int tabWidth) {
  // Starts with one line, so empty text still yields one empty line and callers may use front().
  // The style carries over line breaks.
  std::vector<GlyphLine> lines(1);
  Style style = base;
  int column = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
      ++i;
      continue;
    }
    if (c == '\t') {
      // Fills up to the next tab stop: at column 5 with a tab width of 4 this is 4 - 1 = 3 spaces.
      int spaces = tabWidth > 0 ? tabWidth - column % tabWidth : 1;
      for (int s = 0; s < spaces; ++s) lines.back().push_back(Glyph{" ", 1, style});
      column += spaces;
      ++i;
      continue;
    }
    if (tags && c == '[') {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        lines.back().push_back(Glyph{"[", 1, style});
        ++column;
        i += 2;
        continue;
      }
      // A line break or another "[" before the "]" rules out a tag here. In "[a [red]" the first
      // bracket stays text and "[red]" is still tried.
      std::size_t close = text.find_first_of("]\n[", i + 1);
      if (close != std::string_view::npos && text[close] == ']' &&
          applyTag(text.substr(i + 1, close - i - 1), base, style)) {
        i = close + 1;
        continue;
      }
    }
    // Decode one code point starting here.
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    // The slice ends early at a byte that does not continue the character, and it holds at least
    // one byte, so the loop always advances.
    std::size_t end = i + 1;
    while (end < text.size() && end < i + len &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
    for (char32_t cp : decodeUtf8(text.substr(i, end - i))) {
      std::size_t before = lines.back().size();
      pushCodepoint(lines.back(), cp, style);
      // A joined mark or a dropped character adds no glyph and must not move the tab column.
      if (lines.back().size() > before) column += lines.back().back().width;
    }
    i = end;
  }
  return lines;
}

std::string stripTags(std::string_view text) {
  std::string out;
  Style style;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        out.push_back('[');
        i += 2;
        continue;
      }
      std::size_t close = text.find_first_of("]\n[", i + 1);
      if (close != std::string_view::npos && text[close] == ']' &&
          applyTag(text.substr(i + 1, close - i - 1), Style{}, style)) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string escapeTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // Doubling "[" is enough, since "]" has no meaning without it: "a[b]" becomes "a[[b]".
    if (c == '[') out.push_back('[');
  }
  return out;
}

std::string clipText(std::string_view text, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Counts code points, not cells, and the ellipsis comes on top: "abcd" with a limit of 3 gives
    // "abc…". Text of exactly maxChars is returned whole.
    if (chars == maxChars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::vector<GlyphLine> wrapLine(const GlyphLine& line, int width, bool wordWrap) {
  std::vector<GlyphLine> out;
  // A width of zero or less means no wrapping.
  if (width <= 0 || lineWidth(line) <= width) {
    out.push_back(line);
    return out;
  }
  std::size_t start = 0;
  while (start < line.size()) {
    int used = 0;
    std::size_t end = start;
    std::size_t lastBlank = std::string::npos;
    while (end < line.size() && used + line[end].width <= width) {
      if (line[end].text == " ") lastBlank = end;
      used += line[end].width;
      ++end;
    }
    if (end == start) end = start + 1;  // a glyph wider than the line still gets a line
    std::size_t next = end;
    if (end < line.size() && wordWrap) {
      if (line[end].text == " ") {
        next = end + 1;  // the break falls on a blank: drop it
      } else if (lastBlank != std::string::npos && lastBlank > start) {
        // Goes back to the last blank that fitted: "hello world" at width 8 fits "hello wo", then
        // breaks into "hello" and "world". A blank at the very start is not used, as it would give
        // an empty line.
        end = lastBlank;
        next = lastBlank + 1;
      }
    }
    out.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(start),
                     line.begin() + static_cast<std::ptrdiff_t>(end));
    start = next;
  }
  return out;
}

int lineWidth(const GlyphLine& line) {
  int w = 0;
  for (const auto& g : line) w += g.width;
  return w;
}

std::string lineText(const GlyphLine& line) {
  std::string out;
  for (const auto& g : line) out += g.text;
  return out;
}

}  // namespace widgets
