#pragma once
/// Colours and text styles of the widget layer: palette indices, RGB values and attributes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace widgets {

/// A colour: the terminal's default, an index of its 256-colour palette, or an RGB value.
/// The backend turns RGB into the nearest palette entry when the terminal has no true colour.
class Color {
 public:
  enum class Kind : std::uint8_t { Default, Palette, Rgb };

  constexpr Color() = default;
  static constexpr Color palette(std::uint8_t index) { return Color(Kind::Palette, index); }
  static constexpr Color rgb(std::uint32_t value) { return Color(Kind::Rgb, value & 0xFFFFFFu); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool isDefault() const { return kind_ == Kind::Default; }
  /// The palette index (Palette) or 0xRRGGBB (Rgb).
  constexpr std::uint32_t value() const { return value_; }

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr Color(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_ = Kind::Default;
  std::uint32_t value_ = 0;
};

/// The 16 basic palette colours by their usual names, and the one RGB colour the screens use.
namespace colors {
inline constexpr Color Default{};
inline constexpr Color Black = Color::palette(0);
inline constexpr Color Maroon = Color::palette(1);
inline constexpr Color Green = Color::palette(2);
inline constexpr Color Olive = Color::palette(3);
inline constexpr Color Navy = Color::palette(4);
inline constexpr Color Purple = Color::palette(5);
inline constexpr Color Teal = Color::palette(6);
inline constexpr Color Silver = Color::palette(7);
inline constexpr Color Gray = Color::palette(8);
inline constexpr Color Red = Color::palette(9);
inline constexpr Color Lime = Color::palette(10);
inline constexpr Color Yellow = Color::palette(11);
inline constexpr Color Blue = Color::palette(12);
inline constexpr Color Fuchsia = Color::palette(13);
inline constexpr Color Aqua = Color::palette(14);
inline constexpr Color White = Color::palette(15);
inline constexpr Color Pink = Color::rgb(0xFFC0CB);
}  // namespace colors

/// Looks a colour up by name: the 16 names above in lower case, "pink", "default", or "#rrggbb".
std::optional<Color> colorByName(std::string_view name);

/// The RGB value of a palette index as xterm shows it (used to map colours between depths).
std::uint32_t paletteRgb(std::uint8_t index);

/// The xterm 256-colour index closest to an RGB value (searched in the 6×6×6 cube and the greys).
std::uint8_t nearest256(std::uint32_t rgb);

/// The index among the first 16 palette colours closest to an RGB value.
std::uint8_t nearest16(std::uint32_t rgb);

/// Text attributes, combined as bits.
enum Attr : std::uint8_t {
  AttrNone = 0,
  AttrBold = 1 << 0,
  AttrUnderline = 1 << 1,
  AttrReverse = 1 << 2,
  AttrDim = 1 << 3,
  AttrItalic = 1 << 4,
  AttrBlink = 1 << 5,
};

/// Foreground, background and attributes of one cell.
struct Style {
  Color fg;
  Color bg;
  std::uint8_t attrs = AttrNone;

  bool operator==(const Style&) const = default;
};

}  // namespace widgets
