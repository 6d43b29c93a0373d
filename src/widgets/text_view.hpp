#pragma once
/// A block of text: alignment, colours, colour tags, wrapping and scrolling.

#include <string>
#include <vector>

#include "widgets/text.hpp"
#include "widgets/widget.hpp"

namespace widgets {

enum class Align { Left, Center, Right };

/// Shows text line by line ('\n' breaks, tabs to every fourth column). With dynamic colours on,
/// colour tags (see text.hpp) change the colour as the text goes. Lines wider than the view wrap
/// (at any glyph, or at blanks with word wrap) unless wrapping is off, then they are cut. A
/// scrollable view moves with Up, Down, Page Up, Page Down, Home and End while it has the focus,
/// and with the mouse wheel.
class TextView : public Widget {
 public:
  TextView& setText(std::string text);
  /// The text as set, tags included.
  const std::string& text() const { return text_; }
  TextView& clear() { return setText({}); }

  TextView& setTextAlign(Align align);
  TextView& setTextColor(Color color);
  TextView& setBackgroundColor(Color color);
  TextView& setDynamicColors(bool on);
  TextView& setWrap(bool on);
  TextView& setWordWrap(bool on);
  TextView& setScrollable(bool on);

  /// The first line shown; kept within the text when drawn.
  TextView& scrollTo(int line);
  TextView& scrollToBeginning() { return scrollTo(0); }
  /// Shows the last lines, now and after later changes of the text, until scrolled back.
  TextView& scrollToEnd();
  int scrollOffset() const { return offset_; }

  /// The lines the text takes at a given width, after wrapping.
  std::vector<GlyphLine> layout(int width) const;

  bool handleKey(const KeyEvent& key, const FocusFn& setFocus) override;
  bool handleMouse(const MouseEvent& mouse, const FocusFn& setFocus) override;

 protected:
  void drawContent(Canvas& canvas, const Rect& inner) override;

 private:
  void reparse();
  bool scrollBy(int lines);
  // The lines at `width`, laid out once per text and width: a key press or a redraw of a long
  // text costs only the lines it shows.
  const std::vector<GlyphLine>& laidOut(int width) const;

  std::string text_;
  std::vector<GlyphLine> parsed_;
  Align align_ = Align::Left;
  Color textColor_ = colors::Default;
  Color background_ = colors::Default;
  bool dynamicColors_ = false;
  bool wrap_ = true;
  bool wordWrap_ = false;
  bool scrollable_ = true;
  bool pinnedToEnd_ = false;
  int offset_ = 0;
  int lastHeight_ = 1;
  int lastWidth_ = 0;
  mutable std::vector<GlyphLine> laidOut_;
  mutable int laidOutWidth_ = -1;  // -1: to be laid out again
};

}  // namespace widgets
