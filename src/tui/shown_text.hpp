#pragma once
/// Texts from the service cut to what a screen can show, before they reach a widget.
//
// A reply can hold a name of megabytes; laid out whole it costs seconds per key press and
// gigabytes. The cut keeps the start and ends in "…".

#include <cstddef>
#include <string>
#include <string_view>

#include "widgets/text.hpp"

namespace tui {

/// A name or a label from the service: one line of the widest terminal, with room to spare.
inline constexpr std::size_t kShownNameChars = 200;
/// A reply body shown under a caption: a few screens of text.
inline constexpr std::size_t kShownReplyChars = 4000;

inline std::string shownName(std::string_view text) {
  return widgets::clipText(text, kShownNameChars);
}
inline std::string shownReply(std::string_view text) {
  return widgets::clipText(text, kShownReplyChars);
}

}  // namespace tui
