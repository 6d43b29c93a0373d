#include "runtime/duration_text.hpp"

#include <cstdint>

namespace runtime {
namespace {

// Writes `v` / 10^prec with the fraction's trailing zeros (and a bare point) dropped, e.g.
// (1500, 3) -> "1.5". Works on the magnitude as unsigned so that the smallest int64 is fine.
std::string decimal(std::uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string text = std::to_string(v);
  if (!frac.empty()) text += "." + frac;
  return text;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);

  std::string text;
  if (u < 1'000) {
    text = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    text = decimal(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    text = decimal(u, 6) + "ms";
  } else {
    const std::uint64_t totalSeconds = u / 1'000'000'000;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    const std::uint64_t secondsNs = u % 60'000'000'000;
    if (hours > 0) text += std::to_string(hours) + "h";
    if (totalSeconds >= 60) text += std::to_string(minutes) + "m";
    text += decimal(secondsNs, 9) + "s";
  }
  return negative ? "-" + text : text;
}

}  // namespace runtime
