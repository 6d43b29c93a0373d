#pragma once
/// A QR code as text: two module rows per line in half blocks, quiet zone included.

#include <optional>
#include <string>

#include "runtime/result.hpp"
#include "widgets/application.hpp"
#include "widgets/text_view.hpp"

namespace tui {

/// Encodes `text` at error-correction level M (never raised) and renders light modules as drawn
/// half blocks, dark ones blank, so the code reads on a dark terminal background.
runtime::Result<std::string> qrText(const std::string& text);

/// Why `shown` (a QR code with what stands around it on its screen) would not scan in the
/// content area of this terminal, with the terminal size it needs; nothing when it fits.
std::optional<std::string> qrTooBig(const widgets::Application& app, const std::string& shown);

/// A centred QR code, or, while the terminal is too small for it, the size it needs followed by
/// `tail` (the URL, say). Asked again at every draw, so a resize brings the code back or hides it.
class QrView : public widgets::TextView {
 public:
  /// `code` is shown as it is; `measured` is what must fit (the code and the lines around it).
  QrView(const widgets::Application& app, std::string code, std::string measured, std::string tail);
  /// True while the code itself is shown (as of the last draw).
  bool codeShown() const { return codeShown_; }

 protected:
  void drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) override;

 private:
  void choose();

  const widgets::Application& app_;
  std::string code_, measured_, tail_;
  std::optional<std::string> shownTooBig_;
  bool codeShown_ = false;
  bool chosen_ = false;
};

}  // namespace tui
