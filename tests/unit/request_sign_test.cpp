#include <gtest/gtest.h>

#include <string>

#include "request/parameter.hpp"
#include "request/sign.hpp"

namespace {

constexpr const char* kSecret = "fedcba9876543210fedcba9876543210";

TEST(FormEscape, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"AZaz09", "AZaz09"},
      {"-_.~", "-_.~"},
      {"x y", "x+y"},
      {"a+b", "a%2Bb"},
      {"/?&=#%*", "%2F%3F%26%3D%23%25%2A"},
      {"{\"k\":1}", "%7B%22k%22%3A1%7D"},
      {"币", "%E5%B8%81"},  // UTF-8 bytes, upper-case hex
      {std::string("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request::formEscape(c.in), c.out) << c.in;
}

TEST(EncodeQuery, SortsNamesByBytesAndKeepsEqualNamesInOrder) {
  request::Params p;
  p.emplace("b", "2");
  p.emplace("a", "x y");
  p.emplace("B", "upper");  // "B" (0x42) sorts before "a" (0x61)
  p.emplace("a", "second");
  p.emplace("a_b", "");
  EXPECT_EQ(request::encodeQuery(p), "B=upper&a=x+y&a=second&a_b=&b=2");
}

TEST(StrMd5, KnownDigests) {
  EXPECT_EQ(request::strMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(request::strMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SignQuery, SignsTheEncodedTextFollowedByTheSecret) {
  request::Params p{{"b", "2"}, {"a", "x y"}};
  // md5("a=x+y&b=2" + secret), computed outside the program.
  EXPECT_EQ(request::signQuery(p, kSecret), "a=x+y&b=2&sign=cf9cd123e3b0e1cf917dbc802e7eeaed");
}

TEST(AuroraEid, XorsWithTheTwelveByteKeyCyclically) {
  // A 13-digit id: its 13th byte is mixed with the key's first byte again.
  EXPECT_EQ(request::auroraEid("1234567890123", "aurorakey123"), "UEdBW0dXXF1AAQMBUg==");
  EXPECT_EQ(request::auroraEid("", "aurorakey123"), "");
  EXPECT_EQ(request::auroraEid("1", ""), "");  // no key configured: no value rather than garbage
}

TEST(Statistic, CompactInFixedKeyOrder) {
  EXPECT_EQ(request::toJson({.AppId = 1, .Platform = 3, .Version = "8.21.0", .Abtest = ""}),
            R"({"appId":1,"platform":3,"version":"8.21.0","abtest":""})");
}

}  // namespace
