// The settings file: any text decodes to a record or an error, and a saved record reads back as
// it was saved. (The first save may change a text that is not UTF-8: the writer replaces invalid
// bytes with U+FFFD, so the property holds from the first save on.)

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::Decode(text);
  if (!cfg) return 0;
  auto encoded = config::Encode(*cfg);
  if (!encoded) return 0;
  auto back = config::Decode(*encoded);
  if (!back) __builtin_trap();
  auto again = config::Encode(*back);
  if (!again || *again != *encoded) __builtin_trap();
  auto last = config::Decode(*again);
  if (!last || !(*last == *back)) __builtin_trap();
  return 0;
}
