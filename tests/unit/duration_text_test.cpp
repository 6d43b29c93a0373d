/*
 * Checks runtime::durationText against a table that pairs durations with the exact text expected,
 * from zero through each change of unit to both ends of the 64-bit nanosecond range.
 */
#include "runtime/duration_text.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Coarser literals convert to nanoseconds without loss, so 61500ms is held as 61500000000 and its
// row expects "1m1.5s".
struct Case {
  std::chrono::nanoseconds d;
  std::string text;
};

// Expected texts written out by hand from the on-screen duration format, edge values included.
const Case kCases[] = {
    {0ns, "0s"},
    {1ns, "1ns"},
    {999ns, "999ns"},
    {1us, "1\u00b5s"},
    {1500ns, "1.5\u00b5s"},
    {1001ns, "1.001\u00b5s"},
    {999999ns, "999.999\u00b5s"},
    {1ms, "1ms"},
    {12345us, "12.345ms"},
    {12345678ns, "12.345678ms"},
    {26666666ns, "26.666666ms"},
    {999999999ns, "999.999999ms"},
    {1s, "1s"},
    {1500ms, "1.5s"},
    {1000000001ns, "1.000000001s"},
    {59s, "59s"},
    {60s, "1m0s"},
    {90s, "1m30s"},
    {61500ms, "1m1.5s"},
    {1h, "1h0m0s"},
    {1h + 1ns, "1h0m0.000000001s"},
    {1h + 2min + 3004ms, "1h2m3.004s"},
    {2h + 45min + 500ms, "2h45m0.5s"},
    {100h, "100h0m0s"},
    {-1ns, "-1ns"},
    {-1500ns, "-1.5\u00b5s"},
    {-20ms, "-20ms"},
    {-90s, "-1m30s"},
    {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
     "2562047h47m16.854775807s"},
    {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
     "-2562047h47m16.854775808s"},
};

// A failure also prints the raw count, because the text alone would not show which duration was
// fed in.
TEST(DurationText, MatchesTable) {
  for (const auto& c : kCases) EXPECT_EQ(runtime::durationText(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
