/*
 * Checks the text drawing of a QR code by reading it back into modules and comparing each with a
 * code built directly by the qrcodegen library. A second test covers text no QR code can hold.
 */
#include "tui/qr_text.hpp"

#include <gtest/gtest.h>

#include <qrcodegen.hpp>
#include <sstream>
#include <vector>

namespace tui {
namespace {

// Reads the rendering back into a module grid: true = light.
std::vector<std::vector<bool>> decode(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<bool> top, bottom;
    // The step depends on the glyph: a space is one byte, a block character three in UTF-8.
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i += 1;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      i += 3;
      top.push_back(glyph == "█" || glyph == "▀");
      bottom.push_back(glyph == "█" || glyph == "▄");
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QrText, RendersEveryModuleWithTheQuietZoneAtLevelM) {
  const std::string url =
      "https://passport.salvo.test/x/passport-tv-login/h5/qrcode/auth?auth_code=abc";
  auto text = qrText(url);
  ASSERT_TRUE(text.ok());
  // The final false stops the library from raising the error correction above medium when there is
  // room, which would change the modules.
  const auto qr =
      qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(url.c_str()),
                                        qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  EXPECT_EQ(qr.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  // Four quiet modules on each side.
  const int side = qr.getSize() + 8;
  ASSERT_EQ(side % 2, 1) << "QR sides are odd, so the last line holds a single row";
  auto grid = decode(*text);
  ASSERT_EQ(static_cast<int>(grid.size()), side + 1);  // the padding row of the last line
  for (int y = 0; y < side; ++y) {
    ASSERT_EQ(static_cast<int>(grid[y].size()), side);
    // Outside the code getModule returns false, so the quiet zone is expected light.
    for (int x = 0; x < side; ++x)
      ASSERT_EQ(grid[y][x], !qr.getModule(x - 4, y - 4)) << x << "," << y;
  }
  for (bool cell : grid[side]) EXPECT_FALSE(cell) << "the last line uses upper half blocks only";
  EXPECT_EQ(text->back(), '\n');
}

TEST(QrText, RefusesTextTooLongForAnyVersion) {
  // Even version 40 holds under 3000 bytes.
  EXPECT_FALSE(qrText(std::string(5000, 'x')).ok());
}

}  // namespace
}  // namespace tui
