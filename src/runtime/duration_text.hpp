#pragma once
/// Durations as people read them on screen and in log fields: "0s", "999ns", "1.5µs", "1m30s".
// Written by hand: std::format and fmt print durations with a fixed unit ("1500ms"), not this
// mixed form with its unit chosen by size.

#include <chrono>
#include <string>

namespace runtime {

/// The text of a duration: "0s" for zero; below 1µs whole nanoseconds ("999ns"); below 1ms
/// decimal microseconds ("1.5µs"); below 1s decimal milliseconds ("12.345ms"); from 1s on hours
/// and minutes when present, then seconds with up to nine decimals ("1h0m0s", "1m30.5s"); the
/// fraction never ends in a zero; negative values start with "-".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace runtime
