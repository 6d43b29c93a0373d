#include <gtest/gtest.h>

#include <ostream>

#include "net/http_client.hpp"

namespace {

struct AddressCase {
  const char* ip;
  int port;
  const char* text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.ip << " port " << c.port;
}

class AddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressText, WritesDialableAddress) {
  const auto& c = GetParam();
  EXPECT_EQ(net::addressText(c.ip, c.port), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressText,
    ::testing::Values(AddressCase{"1.2.3.4", 443, "1.2.3.4:443"},
                      // IPv4-mapped IPv6 is dialled as plain IPv4.
                      AddressCase{"::ffff:1.2.3.4", 443, "1.2.3.4:443"},
                      AddressCase{"::FFFF:7f00:2", 443, "127.0.0.2:443"},
                      AddressCase{"2001:db8::1", 443, "[2001:db8::1]:443"},
                      // Written in its canonical text form, as the address would print.
                      AddressCase{"2001:0DB8:0000:0000:0000:0000:0000:0001", 443,
                                  "[2001:db8::1]:443"},
                      AddressCase{"::1", 8443, "[::1]:8443"},
                      AddressCase{"[::1]", 443, "[::1]:443"},
                      AddressCase{"127.0.0.1", 0, "127.0.0.1:0"}));

}  // namespace
