#pragma once
/// A QR code as text: two module rows per line in half blocks, quiet zone included.

#include <string>

#include "runtime/result.hpp"

namespace tui {

/// Encodes `text` at error-correction level M (never raised) and renders light modules as drawn
/// half blocks, dark ones blank, so the code reads on a dark terminal background.
runtime::Result<std::string> qrText(const std::string& text);

}  // namespace tui
