// Credential redaction of whole log lines. Every record passes here once it is encoded, so no
// caller can forget it: reply bodies, request texts and error texts are all covered.
//
// The scan is by hand, in one pass with no recursion and no std::regex (which recurses per
// character and is slow on megabyte bodies). It knows the forms a credential takes in what the
// program logs, at any level of JSON escaping (a body logged as a text has its quotes escaped):
//   "access_token":"…"      a JSON member whose key names a credential
//   SESSDATA=…; csrf=…&      a cookie header, a query or a form body
//   Cookie: a=…; b=…         a cookie header line: every value
//   {"name":"…","value":"…"} a cookie of a login reply: the value, whatever the cookie's name
//   ["cookie","…"]           a [name, value] pair of a header or cookie list

#include "logger/redact.hpp"

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace logger::detail {
namespace {

constexpr std::string_view kMask = "***";

// Keys compared in lower case with '_' and '-' left out, so access_token, accessToken and
// Access-Token are one key. The account's tokens and cookies, the csrf value, and the service's
// signing secret.
constexpr std::array<std::string_view, 14> kCredentialKeys = {
    "accesstoken", "refreshtoken",    "accesskey", "sessdata", "bilijct", "vorojct",   "csrf",
    "csrftoken",   "dedeuseridckmd5", "sid",       "token",    "cookie",  "setcookie", "appsecret"};

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

std::string normalKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key)
    if (c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isCredentialKey(std::string_view normal) {
  for (auto key : kCredentialKeys)
    if (normal == key) return true;
  return false;
}

bool isCookieKey(std::string_view normal) {
  return normal == "cookie" || normal == "setcookie";
}

std::size_t skip(std::string_view s, std::size_t i, std::string_view chars) {
  while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// The end of a quoted value starting at `from`: the next quote, before the backslashes that
// escape it at this level. Nothing but that run of backslashes is left out, so the line stays
// valid JSON whatever the value held.
std::size_t quotedEnd(std::string_view s, std::size_t from) {
  std::size_t end = s.find('"', from);
  if (end == std::string_view::npos) end = s.size();
  while (end > from && s[end - 1] == '\\') --end;
  return end;
}

// Whether the JSON object around `at` has a member "name": the cookie objects of a login reply.
bool inNamedObject(std::string_view s, std::size_t at) {
  const std::size_t open = s.rfind('{', at);
  if (open == std::string_view::npos) return false;
  std::size_t close = s.find('}', at);
  if (close == std::string_view::npos) close = s.size();
  const std::string_view object = s.substr(open, close - open);
  for (std::size_t p = object.find("name"); p != std::string_view::npos;
       p = object.find("name", p + 1)) {
    const bool quotedBefore = p > 0 && object[p - 1] == '"';
    const std::size_t after = p + 4;
    if (quotedBefore && after < object.size() && (object[after] == '"' || object[after] == '\\'))
      return true;
  }
  return false;
}

// A quoted JSON value after `key` (line[keyEnd] follows it): a member "key":"…" or, for a
// credential, a [name, value] pair ["key","…"]. Gives where the value's text starts and ends.
bool quotedValue(std::string_view line, std::size_t keyStart, std::size_t keyEnd, bool credential,
                 std::size_t& start, std::size_t& end) {
  const std::size_t n = line.size();
  if (keyStart == 0 || line[keyStart - 1] != '"') return false;
  // The key's opening quote, then back over the backslashes that escape it.
  std::size_t b = keyStart - 1;
  while (b > 0 && line[b - 1] == '\\') --b;
  // The value's quotes are escaped as the key's are: a quote of another level (the end of the
  // logged text, say) is not one.
  const std::size_t level = keyStart - 1 - b;
  const bool pair = credential && b > 0 && line[b - 1] == '[';
  std::size_t k = skip(line, keyEnd, "\\");
  if (k - keyEnd != level || k >= n || line[k] != '"') return false;
  k = skip(line, k + 1, " \t");
  if (k >= n || line[k] != (pair ? ',' : ':')) return false;
  k = skip(line, k + 1, " \t");
  const std::size_t quote = skip(line, k, "\\");
  if (quote - k != level || quote >= n || line[quote] != '"') return false;
  if (!credential && !inNamedObject(line, keyEnd)) return false;
  start = quote + 1;
  end = quotedEnd(line, start);
  return true;
}

// The end of an unquoted value starting at `from`: the first of `stops` or the end.
std::size_t bareEnd(std::string_view line, std::size_t from, std::string_view stops) {
  while (from < line.size() && stops.find(line[from]) == std::string_view::npos) ++from;
  return from;
}

}  // namespace

std::string redactCredentials(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    if (!isKeyChar(line[i]) || (i > 0 && isKeyChar(line[i - 1]))) {
      out += line[i++];
      continue;
    }
    const std::size_t keyStart = i;
    std::size_t j = i;
    while (j < n && isKeyChar(line[j])) ++j;
    const std::string_view key = line.substr(i, j - i);
    out += key;
    i = j;
    if (key.size() > 32) continue;
    const std::string normal = normalKey(key);
    const bool credential = isCredentialKey(normal);
    if (!credential && normal != "value") continue;

    std::size_t start = 0;
    std::size_t end = 0;
    if (quotedValue(line, keyStart, j, credential, start, end)) {
      out.append(line.substr(j, start - j));
    } else if (credential && j < n && line[j] == '=') {
      // key=value in a cookie header, a query or a form body.
      start = j + 1;
      end = bareEnd(line, start, "&; \t\r\n\"\\'");
      out += '=';
    } else if (isCookieKey(normal) && j + 1 < n && line[j] == ':' && line[j + 1] == ' ') {
      // A header line: every cookie in it, up to the end of the line or of the text.
      start = j + 2;
      end = bareEnd(line, start, "\r\n\"\\");
      out += ": ";
    } else {
      continue;
    }
    if (end > start) out += kMask;
    i = end;
  }
  return out;
}

std::string redactedHead(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // Redacted whole first: a credential is known by what surrounds it (a cookie object's "name"
  // may come after its "value"), and that context may lie past the cut.
  const std::string whole = redactCredentials(text);
  if (whole.size() <= cap) return whole;
  const std::string marker = " \u2026[cut: " + std::to_string(text.size()) + " bytes in all]";
  std::size_t cut = cap;
  // A cut inside a masked or open value would let the line's own redaction run on over the
  // marker: step back to the separator before that member until the head reads the same.
  for (int tries = 0; tries < 16 && cut > 0; ++tries) {
    while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
    std::string head = whole.substr(0, cut) + marker;
    if (redactCredentials(head) == head) return head;
    const std::size_t separator = whole.find_last_of(",{[&;\n", cut - 1);
    cut = separator == std::string::npos ? 0 : separator;
  }
  return marker;
}

}  // namespace logger::detail
