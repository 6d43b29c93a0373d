#pragma once
/// The colours the widgets are drawn with unless a screen sets its own.

#include "widgets/color.hpp"

namespace widgets::theme {

inline constexpr Color Text = colors::Default;
inline constexpr Color Background = colors::Default;
inline constexpr Color Border = colors::Default;
inline constexpr Color Title = colors::Default;

inline constexpr Color ListMain = colors::White;
inline constexpr Color ListSecondary = colors::Green;
inline constexpr Color ListShortcut = colors::Yellow;
inline constexpr Color SelectedText = colors::Black;
inline constexpr Color SelectedBackground = colors::White;

inline constexpr Color Label = colors::Yellow;
/// What a widget says about itself: more to scroll to.
inline constexpr Color Hint = colors::Aqua;
inline constexpr Color FieldText = colors::White;
inline constexpr Color FieldBackground = colors::Navy;
inline constexpr Color FocusedFieldBackground = colors::Blue;

inline constexpr Color ButtonText = colors::White;
inline constexpr Color ButtonBackground = colors::Blue;
inline constexpr Color FocusedButtonText = colors::Blue;
inline constexpr Color FocusedButtonBackground = colors::White;

inline constexpr Color PopupText = colors::Black;
inline constexpr Color PopupBackground = colors::Silver;

}  // namespace widgets::theme
