// Form number parsing and the schedules built from it: the integer parser agrees with the
// standard one, the fixed draw delays parse or are refused, and a schedule's checked size is the
// number of delays it builds, never above the worker ceiling.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tui/parameter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tui::parseDataValueInt64(text);
  // The reference: an optional sign, then digits only, within int64.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (allDigits) {
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t want = 0;
    const auto [ptr, ec] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), want);
    if ((ec == std::errc()) != parsed.ok()) __builtin_trap();
    if (parsed && *parsed != want) __builtin_trap();
  } else if (parsed) {
    __builtin_trap();
  }
  (void)tui::parseFixedDraws(std::string(text));

  if (size >= 32) {
    std::int64_t v[4];
    std::memcpy(v, data, sizeof v);
    // Small threads and spans most of the time, so that real schedules get built too.
    const std::int64_t threads = v[3] % 64;
    const auto checked = tui::checkedScheduleSize(v[0], v[1], v[2], threads);
    const auto built = tui::buildSchedule(v[0], v[1], v[2], threads);
    if (checked) {
      if (*checked > tui::kMaxWorkers) __builtin_trap();
      if (static_cast<std::int64_t>(built.delays.size()) != *checked) __builtin_trap();
      for (std::int64_t d : built.delays)
        if (d < v[0] || d >= v[1]) __builtin_trap();
    } else if (!built.delays.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
