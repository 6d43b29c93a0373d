/*
 * Converts between colour names, palette indices and RGB values. Both nearest searches measure
 * candidates with distance() and replace the best one only when a later one is strictly closer, so
 * the lowest index wins a tie.
 */
#include "widgets/color.hpp"

#include <array>
#include <cstdlib>
#include <limits>

namespace widgets {

namespace {

constexpr std::array<std::uint32_t, 16> kBasic = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// The steps are uneven, 95 first and then 40 each, so a level is looked up here and not computed
// by multiplying.
constexpr std::array<std::uint32_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

struct Named {
  std::string_view name;
  Color color;
};

constexpr std::array<Named, 18> kNames = {{
    {"black", colors::Black},
    {"maroon", colors::Maroon},
    {"green", colors::Green},
    {"olive", colors::Olive},
    {"navy", colors::Navy},
    {"purple", colors::Purple},
    {"teal", colors::Teal},
    {"silver", colors::Silver},
    {"gray", colors::Gray},
    {"red", colors::Red},
    {"lime", colors::Lime},
    {"yellow", colors::Yellow},
    {"blue", colors::Blue},
    {"fuchsia", colors::Fuchsia},
    {"aqua", colors::Aqua},
    {"white", colors::White},
    {"pink", colors::Pink},
    {"default", colors::Default},
}};

// Sum of the squared differences of red, green and blue. The square root is left out because only
// the order of distances matters; the largest result, 3 * 255 * 255 = 195075, fits a long.
long distance(std::uint32_t a, std::uint32_t b) {
  auto channel = [](std::uint32_t v, int shift) { return static_cast<long>((v >> shift) & 0xFF); };
  long dr = channel(a, 16) - channel(b, 16);
  long dg = channel(a, 8) - channel(b, 8);
  long db = channel(a, 0) - channel(b, 0);
  return dr * dr + dg * dg + db * db;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Color> colorByName(std::string_view name) {
  // Only '#' with exactly six digits is read as hex, in either case. A shorter form such as "#fff"
  // falls through to the table, which compares names case-sensitively, and yields none.
  if (name.size() == 7 && name[0] == '#') {
    std::uint32_t value = 0;
    for (char c : name.substr(1)) {
      int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return Color::rgb(value);
  }
  for (const auto& n : kNames)
    if (n.name == name) return n.color;
  return std::nullopt;
}

std::uint32_t paletteRgb(std::uint8_t index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    // The cube index is a three-digit number in base 6, red first. Index 196 gives i = 180, digits
    // 5, 0, 0 and so 0xFF0000.
    unsigned i = index - 16u;
    return (kCubeLevels[i / 36] << 16) | (kCubeLevels[(i / 6) % 6] << 8) | kCubeLevels[i % 6];
  }
  // The grey ramp runs in steps of 10 from 8 at index 232 to 238 at index 255.
  std::uint32_t grey = 8u + 10u * (index - 232u);
  return (grey << 16) | (grey << 8) | grey;
}

std::uint8_t nearest256(std::uint32_t rgb) {
  // Only the cube and the grey ramp: the first 16 entries follow the user's theme.
  std::uint8_t best = 16;
  long bestDistance = std::numeric_limits<long>::max();
  for (int i = 16; i < 256; ++i) {
    long d = distance(rgb, paletteRgb(static_cast<std::uint8_t>(i)));
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<std::uint8_t>(i);
    }
  }
  return best;
}

std::uint8_t nearest16(std::uint32_t rgb) {
  std::uint8_t best = 0;
  long bestDistance = std::numeric_limits<long>::max();
  // Compares with the fixed table values, whatever colours the terminal's theme gives these
  // entries.
  for (std::uint8_t i = 0; i < 16; ++i) {
    long d = distance(rgb, kBasic[i]);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

}  // namespace widgets
