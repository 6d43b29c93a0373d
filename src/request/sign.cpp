// URL form encoding is written here rather than taken from libcurl: curl_easy_escape writes a
// blank as "%20", while the service signs the form encoding in which a blank is "+".
#include "request/sign.hpp"

#include <openssl/evp.h>

#include <array>

namespace request {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string formEscape(std::string_view text) {
  std::string out;
  // Worst case, with each byte escaped to three characters, so the loop never reallocates.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Plain char may be signed: without the cast a byte such as 0xE9 could be negative, and `c >>
    // 4` would index outside kHex. As unsigned it gives 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encodeQuery(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(name);
    out.push_back('=');
    out += formEscape(value);
  }
  return out;
}

std::string strMd5(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kLowerHex[digest[i] >> 4]);
    out.push_back(kLowerHex[digest[i] & 0x0F]);
  }
  return out;
}

// The secret goes only into the hashed copy, raw and with no separator, and not into the returned
// text. With a="1 2" and secret "k" the MD5 is taken over "a=1+2k", and the result is
// "a=1+2&sign=" plus 32 digits.
std::string signQuery(const Params& params, std::string_view appSecret) {
  std::string query = encodeQuery(params);
  std::string signed_text = query;
  signed_text += appSecret;
  query += "&sign=";
  query += strMd5(signed_text);
  return query;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL just past them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace request
