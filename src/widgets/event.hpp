#pragma once
/// Input events: keys, mouse actions and terminal resizes.

#include <variant>

namespace widgets {

enum class Key {
  Rune,  ///< a printable character, in `rune`
  Ctrl,  ///< Ctrl with a letter, in `rune` ('a'..'z'); Ctrl+C ends the application
  Enter,
  Tab,
  Backtab,  ///< Shift+Tab
  Backspace,
  Delete,
  Insert,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  PasteStart,  ///< the terminal's bracketed paste begins: what follows is text, not keys
  PasteEnd,
};

struct KeyEvent {
  Key key = Key::Rune;
  char32_t rune = 0;

  static KeyEvent of(Key k) { return KeyEvent{k, 0}; }
  static KeyEvent ofRune(char32_t r) { return KeyEvent{Key::Rune, r}; }
  static KeyEvent ctrl(char letter) { return KeyEvent{Key::Ctrl, static_cast<char32_t>(letter)}; }
  bool isRune(char32_t r) const { return key == Key::Rune && rune == r; }
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseAction { LeftDown, WheelUp, WheelDown };

/// A mouse action at a cell of the screen.
struct MouseEvent {
  MouseAction action = MouseAction::LeftDown;
  int x = 0;
  int y = 0;
  bool operator==(const MouseEvent&) const = default;
};

/// The terminal changed size; the next frame is laid out anew.
struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent>;

}  // namespace widgets
