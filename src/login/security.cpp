#include "login/security.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace login {

namespace {

std::array<unsigned char, 16> randomBytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator only fails without an entropy source; random_device still has one.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  return b;
}

}  // namespace

std::string buvid() {
  auto b = randomBytes();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string u;
  u.reserve(32);
  for (unsigned char x : b) {
    u.push_back(kHex[x >> 4]);
    u.push_back(kHex[x & 0x0F]);
  }
  std::string id = "XY";
  id.push_back(u[2]);
  id.push_back(u[12]);
  id.push_back(u[22]);
  return id + u;
}

std::string ensureBuvid(config::Config& cfg) {
  if (!cfg.Account.cookies.Buvid.empty()) return "";
  cfg.Account.cookies.Buvid = buvid();
  return cfg.Account.cookies.Buvid;
}

}  // namespace login
