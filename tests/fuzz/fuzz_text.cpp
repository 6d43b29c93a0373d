// The UTF-8 and colour-tag layer the widgets draw with: any text parses, wraps and clips; a cut
// never splits a character; escaped text shows exactly as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "widgets/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = widgets::parseText(text, widgets::Style{}, true);
  for (const auto& line : lines) {
    for (int width : {0, 1, 2, 7, 80}) {
      for (const auto& piece : widgets::wrapLine(line, width, width % 2 == 1))
        if (width > 1 && widgets::lineWidth(piece) > width) __builtin_trap();
    }
  }
  (void)widgets::stripTags(text);
  (void)widgets::displayWidth(text);

  // Tags escaped: printable ASCII shows exactly as it is, brackets and all.
  bool plain = true;
  for (char c : text) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) {
    std::string shown;
    for (const auto& line : widgets::parseText(widgets::escapeTags(text), widgets::Style{}, true))
      shown += widgets::lineText(line);
    if (shown != text) __builtin_trap();
  }

  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{200}}) {
    const std::string clipped = widgets::clipText(text, max);
    if (clipped == text) continue;
    // The kept part is a prefix cut at a character's first byte, then the ellipsis.
    const std::string_view kept = std::string_view(clipped).substr(0, clipped.size() - 3);
    if (text.substr(0, kept.size()) != kept || !clipped.ends_with("…")) __builtin_trap();
    if (kept.size() < text.size() && (static_cast<unsigned char>(text[kept.size()]) & 0xC0) == 0x80)
      __builtin_trap();
  }
  return 0;
}
