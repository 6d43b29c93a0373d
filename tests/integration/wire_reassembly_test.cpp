// The wire timing of the firing tests reads TCP streams back from a packet capture; a capture
// read out of order or missing a segment must give a stream marked incomplete, never a crash.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/tls_wire.hpp"

namespace {

using Segment = bench::WireCapture::Segment;

Segment segment(uint32_t seq, std::string bytes, int64_t ns) {
  const int payload = static_cast<int>(bytes.size());
  return {ns, 40000, payload, false, seq, std::move(bytes)};
}

TEST(WireReassembly, OrderGapsRetransmissionsAndWrapAround) {
  struct Case {
    const char* name;
    std::vector<Segment> captured;  // in the order the capture read them
    std::string data;
    bool gap;
  };
  const uint32_t wrap = 0xfffffffcu;  // the stream's sequence numbers wrap after four bytes
  const std::vector<Case> cases = {
      {"in order", {segment(100, "abc", 1), segment(103, "def", 2)}, "abcdef", false},
      {"a later segment read first",
       {segment(103, "def", 2), segment(100, "abc", 1), segment(106, "g", 3)},
       "abcdefg",
       false},
      {"a retransmission",
       {segment(100, "abc", 1), segment(100, "abc", 5), segment(103, "d", 2)},
       "abcd",
       false},
      {"a segment missing", {segment(100, "abc", 1), segment(110, "xyz", 2)}, "abc", true},
      {"across the wrap, read out of order",
       {segment(wrap + 4, "efgh", 2), segment(wrap, "abcd", 1)},
       "abcdefgh",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Segment*> segs;
    for (const auto& g : c.captured) segs.push_back(&g);
    const bench::tls_wire::Stream s = bench::tls_wire::reassemble(segs);
    EXPECT_EQ(s.data, c.data);
    EXPECT_EQ(s.gap, c.gap);
  }
}

TEST(WireReassembly, EachOffsetIsTimedByTheSegmentThatBroughtIt) {
  const std::vector<Segment> captured = {segment(203, "def", 20), segment(200, "abc", 10)};
  const bench::tls_wire::Stream s = bench::tls_wire::reassemble({&captured[0], &captured[1]});
  EXPECT_EQ(s.timeOf(0), 10);
  EXPECT_EQ(s.timeOf(2), 10);
  EXPECT_EQ(s.timeOf(3), 20);
  EXPECT_EQ(s.timeOf(6), 0);  // past the end
}

}  // namespace
