#include "tui/qr_text.hpp"

#include <qrcodegen.hpp>

namespace tui {

runtime::Result<std::string> qrText(const std::string& text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // encodeText would raise the level when it fits; the screen wants M exactly.
    const QrCode qr = QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()),
                                             QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    constexpr int quiet = 4;
    const int first = -quiet;
    const int last = qr.getSize() + quiet;  // exclusive
    // getModule is false (light) outside the symbol, which is exactly the quiet zone.
    auto light = [&](int x, int y) { return !qr.getModule(x, y); };
    std::string out;
    for (int y = first; y < last; y += 2) {
      const bool hasBottom = y + 1 < last;
      for (int x = first; x < last; ++x) {
        const bool top = light(x, y);
        const bool bottom = hasBottom && light(x, y + 1);
        if (top && bottom)
          out += "█";
        else if (top)
          out += "▀";
        else if (bottom)
          out += "▄";
        else
          out += " ";
      }
      out += "\n";
    }
    return out;
  } catch (const qrcodegen::data_too_long& e) {
    return runtime::Error{"qr", e.what()};
  }
}

}  // namespace tui
