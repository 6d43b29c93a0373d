#include "tui/qr_text.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <qrcodegen.hpp>

#include "widgets/text.hpp"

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

// The content area is three fifths of the width, under the frame's 8 lines and its 2-line gap.
std::optional<std::string> qrTooBig(const widgets::Application& app, const std::string& shown) {
  int lines = 0, width = 0;
  std::size_t start = 0;
  while (start < shown.size()) {
    std::size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    width =
        std::max(width, widgets::displayWidth(std::string_view(shown).substr(start, end - start)));
    ++lines;
    start = end + 1;
  }
  const widgets::Point size = app.size();
  const int needW = (width * 5 + 2) / 3 + 2, needH = lines + 10;
  if (size.x >= needW && size.y >= needH) return std::nullopt;
  return "The QR code needs a terminal of at least " + std::to_string(needW) + "x" +
         std::to_string(needH) + " (this one is " + std::to_string(size.x) + "x" +
         std::to_string(size.y) + "): enlarge it, or open the URL.";
}

QrView::QrView(const widgets::Application& app, std::string code, std::string measured,
               std::string tail)
    : app_(app), code_(std::move(code)), measured_(std::move(measured)), tail_(std::move(tail)) {
  setTextAlign(widgets::Align::Center);
  choose();
}

void QrView::choose() {
  auto tooBig = qrTooBig(app_, measured_);
  if (chosen_ && tooBig == shownTooBig_) return;
  chosen_ = true;
  codeShown_ = !tooBig;
  // Tags on for the code; the message and the URL (which may hold brackets) as they are.
  setDynamicColors(!tooBig);
  setText(tooBig ? "\n" + *tooBig + tail_ : code_);
  shownTooBig_ = std::move(tooBig);
}

void QrView::drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) {
  choose();
  TextView::drawContent(canvas, inner);
}

}  // namespace tui
