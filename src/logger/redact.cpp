// Credential redaction of whole log lines. Every record passes here once it is encoded, so no
// caller can forget it: reply bodies, request texts and error texts are all covered.
//
// Two nets. The account's own cookie and token values, once known, are masked wherever they
// stand. Before they are known (a login reply) and for credentials of no account (a reply quoting
// someone's request), values are known by their shape. The scan is by hand, in one pass with no
// recursion and no std::regex (which recurses per character and is slow on megabyte bodies). It
// knows the forms a credential takes in what the program logs, at any level of JSON escaping (a
// body logged as a text has its quotes escaped), URL encoding (%22, %2522) or HTML quoting:
//   "access_token":"…"  'token': '…'  &quot;csrf&quot;:&quot;…&quot;  %22sid%22%3A%22…%22
//   "access_key":["…"]                 a member whose value is a list of texts
//   SESSDATA=…; csrf=…&  ?SESSDATA%3D…%26  \u0026csrf=…  csrf="…"   a cookie header, a query
//   Cookie: a=…; b=…      a cookie header line: every value
//   access_key: …         a key and its value in a text
//   {"name":"…","value":"…"}  a cookie of a login reply: the value, whatever the cookie's name
//   ["cookie","…"]  [..., "sid", "…"]  a [name, value] pair of a header or cookie list
//   <input name="bili_jct" value="…">  a form field or meta tag named after a credential

#include "logger/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace logger::detail {
namespace {

constexpr std::string_view kMask = "***";

// Keys compared in lower case with '_' and '-' left out, so access_token, accessToken and
// Access-Token are one key. The account's tokens and cookies, the csrf value, and the service's
// signing secret.
constexpr std::array<std::string_view, 14> kCredentialKeys = {
    "accesstoken", "refreshtoken",    "accesskey", "sessdata", "bilijct", "vorojct",   "csrf",
    "csrftoken",   "dedeuseridckmd5", "sid",       "token",    "cookie",  "setcookie", "appsecret"};

// ASCII by hand: the locale's isalnum and tolower are calls per character, on every byte logged.
bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string normalKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key)
    if (c != '_' && c != '-') out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character as the scan reads it: as it is, or written as an escape.
struct Unit {
  std::size_t size = 1;
  char ch = 0;         // the character it stands for (0: none in ASCII)
  int percent = 0;     // URL-encoding levels: 1 for %26, 2 for %2526; 0 when not URL-encoded
  bool quote = false;  // a quotation mark, whatever its escaping
  bool raw = true;     // the character itself
};

// The HTML entities of the characters that separate keys and values.
constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&quot;", '"'},  {"&#34;", '"'},  {"&#x22;", '"'}, {"&apos;", '\''}, {"&#39;", '\''},
    {"&#x27;", '\''}, {"&amp;", '&'},  {"&#38;", '&'},  {"&#x26;", '&'},  {"&equals;", '='},
    {"&#61;", '='},   {"&#x3d;", '='}, {"&#x3D;", '='}, {"&lt;", '<'},    {"&gt;", '>'},
    {"&colon;", ':'}, {"&#58;", ':'}};

// A run of backslashes begins a JSON escape at some level: \u0026 or \\u0026, \n, or \" (the
// quote itself is a unit then, so that its level can be told). Anything else is one character.
Unit unitAt(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char c = s[i];
  if (c == '\\') {
    std::size_t k = i;
    while (k < n && s[k] == '\\') ++k;
    if (k < n) {
      const char e = s[k];
      if (e == '"' || e == '\'') return {k + 1 - i, e, 0, true, false};
      if (e == 'u' && k + 5 <= n) {
        int v = 0;
        bool hex = true;
        for (std::size_t d = 1; d <= 4 && hex; ++d) {
          const int h = hexDigit(s[k + d]);
          hex = h >= 0;
          v = v * 16 + h;
        }
        if (hex) {
          const char ch = v < 0x80 ? static_cast<char>(v) : 0;
          return {k + 5 - i, ch, 0, ch == '"' || ch == '\'', false};
        }
      }
      // A control character written as an escape separates words, as a blank does.
      if (std::string_view("nrtbf/").find(e) != std::string_view::npos)
        return {k + 1 - i, ' ', 0, false, false};
    }
    return {k - i, '\\', 0, false, false};
  }
  if (c == '%') {
    std::size_t k = i + 1;
    int level = 1;
    while (k + 4 <= n && s[k] == '2' && s[k + 1] == '5' && hexDigit(s[k + 2]) >= 0 &&
           hexDigit(s[k + 3]) >= 0) {
      k += 2;
      ++level;
    }
    if (k + 2 <= n && hexDigit(s[k]) >= 0 && hexDigit(s[k + 1]) >= 0) {
      const char ch = static_cast<char>(hexDigit(s[k]) * 16 + hexDigit(s[k + 1]));
      return {k + 2 - i, ch, level, ch == '"' || ch == '\'', false};
    }
    return {};
  }
  if (c == '&') {
    for (const auto& [name, ch] : kEntities)
      if (s.compare(i, name.size(), name) == 0)
        return {name.size(), ch, 0, ch == '"' || ch == '\'', false};
  }
  return {1, c, 0, c == '"' || c == '\'', true};
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const Unit u = unitAt(s, i);
    if (u.ch != ' ' && u.ch != '\t') break;
    i += u.size;
  }
  return i;
}

// The end of a value quoted by a bare quote (after any backslashes) starting at `from`: the next
// quote, before the backslashes that escape it at this level. Nothing but that run of backslashes
// is left out, so the line stays valid JSON whatever the value held.
std::size_t quotedEnd(std::string_view s, std::size_t from) {
  std::size_t end = s.find('"', from);
  if (end == std::string_view::npos) end = s.size();
  while (end > from && s[end - 1] == '\\') --end;
  return end;
}

// The end of the value that `open` (a quote unit's text) opened at `from`. Other than for the
// JSON quote, the value also ends at a raw quote, backslash or line end: what lies between never
// holds the line's own escapes, so masking it keeps the line valid.
std::size_t closingQuote(std::string_view s, std::size_t from, std::string_view open) {
  if (open.back() == '"' && open.find_first_not_of('\\') == open.size() - 1)
    return quotedEnd(s, from);
  const bool url = open.front() == '%';
  for (std::size_t k = from; k < s.size(); ++k) {
    if (s.compare(k, open.size(), open) == 0) return k;
    const char c = s[k];
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || (url && (c == ' ' || c == '&')))
      return k;
  }
  return s.size();
}

// The end of an unquoted value starting at `from`. After a URL-encoded '=' of `level`, its
// separators are URL-encoded at that level or below; the value's own escapes are one level deeper.
std::size_t bareEnd(std::string_view s, std::size_t from, int level, std::string_view stops) {
  std::size_t k = from;
  while (k < s.size()) {
    const char c = s[k];
    if (stops.find(c) != std::string_view::npos) return k;
    if (c == '%' && level > 0) {
      const Unit u = unitAt(s, k);
      if (u.percent > 0 && u.percent <= level &&
          std::string_view("&; \"'").find(u.ch) != std::string_view::npos)
        return k;
      k += u.size;
      continue;
    }
    ++k;
  }
  return k;
}

constexpr std::string_view kQueryStops = "&; \t\r\n\"\\'";
constexpr std::string_view kTextStops = " \t\r\n\"\\',;&}]<>";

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

// Whether `at` is inside an HTML tag whose name attribute names a credential:
// <input name="csrf" value="…">, <meta name="csrf-token" content="…">.
bool inCredentialTag(std::string_view s, std::size_t at) {
  constexpr std::size_t kTagReach = 2048;  // no tag is longer; bounds the search on long lines
  const std::size_t from = at > kTagReach ? at - kTagReach : 0;
  const std::size_t open = s.rfind('<', at);
  if (open == std::string_view::npos || open < from) return false;
  const std::size_t shut = s.find('>', open);
  if (shut != std::string_view::npos && shut < at) return false;
  const std::size_t end = std::min({shut, s.size(), at + kTagReach});
  const std::string_view tag = s.substr(open, end - open);
  for (std::size_t p = tag.find("name="); p != std::string_view::npos;
       p = tag.find("name=", p + 1)) {
    if (p > 0 && isKeyChar(tag[p - 1])) continue;
    std::size_t k = p + 5;
    while (k < tag.size() && (tag[k] == '\\' || tag[k] == '"' || tag[k] == '\'')) ++k;
    std::size_t e = k;
    while (e < tag.size() && isKeyChar(tag[e])) ++e;
    if (e > k && e - k <= 32 && isCredentialKey(normalKey(tag.substr(k, e - k)))) return true;
  }
  return false;
}

struct Span {
  std::size_t start, end;
};

// What came before a key: the unit just before it, and the last one other than a blank before
// that (a list's '[' or ',').
struct Before {
  Unit last{0, 0, 0, false, false};
  std::size_t lastAt = 0;
  char solid = 0;
};

// A quoted value at `k` opened by `open`, or each quoted text of a list there.
bool quotedValues(std::string_view s, std::size_t k, std::string_view open, bool list,
                  std::vector<Span>& spans) {
  const std::size_t n = s.size();
  if (list) {
    const Unit bracket = unitAt(s, k);
    if (bracket.ch != '[') return false;
    k = skipBlanks(s, k + bracket.size);
  }
  while (k < n && s.compare(k, open.size(), open) == 0) {
    const std::size_t start = k + open.size();
    const std::size_t end = closingQuote(s, start, open);
    spans.push_back({start, end});
    if (!list || s.compare(end, open.size(), open) != 0) break;
    k = skipBlanks(s, end + open.size());
    if (k >= n) break;
    const Unit comma = unitAt(s, k);
    if (comma.ch != ',') break;
    k = skipBlanks(s, k + comma.size);
  }
  return !spans.empty();
}

// The value of a quoted key: a member "key":"…" (or "key":["…"]) or, for a credential, a
// [name, value] pair. The value's quotes are written as the key's are: a quote of another level
// (the end of the logged text, say) is not one.
bool quotedKeyValue(std::string_view s, std::size_t keyEnd, const Before& before,
                    std::string_view normal, bool credential, std::vector<Span>& spans) {
  const std::size_t n = s.size();
  const std::string_view open = s.substr(before.lastAt, before.last.size);
  if (s.compare(keyEnd, open.size(), open) != 0) return false;
  std::size_t k = skipBlanks(s, keyEnd + open.size());
  if (k >= n) return false;
  const Unit sep = unitAt(s, k);
  const bool pair = sep.ch == ',' && credential && (before.solid == '[' || before.solid == ',');
  if (sep.ch != ':' && !pair) return false;
  k = skipBlanks(s, k + sep.size);
  if (k >= n) return false;
  if (!credential) {
    if (normal != "value" || !inNamedObject(s, keyEnd)) return false;
    return quotedValues(s, k, open, false, spans);
  }
  return quotedValues(s, k, open, !pair && unitAt(s, k).ch == '[', spans);
}

// A quoted value at `k`, else an unquoted one ending at one of `stops`. A bare double quote here
// ends the record's text that the key stands in, so it opens nothing: a quoted value inside a
// logged text has its quotes escaped.
void valueAt(std::string_view s, std::size_t k, int level, std::string_view stops,
             std::vector<Span>& spans) {
  if (k < s.size()) {
    const Unit q = unitAt(s, k);
    if (q.quote && !(q.raw && q.ch == '"')) {
      const std::string_view open = s.substr(k, q.size);
      spans.push_back({k + q.size, closingQuote(s, k + q.size, open)});
      return;
    }
  }
  spans.push_back({k, bareEnd(s, k, level, stops)});
}

// A header line of cookies: the value of every one, whatever its name, up to the end of the line
// or of the text: a=1; b="2", c=3.
void cookieLine(std::string_view s, std::size_t k, std::vector<Span>& spans) {
  const std::size_t n = s.size();
  while (k < n) {
    std::size_t eq = k;
    while (eq < n && std::string_view("=;,\r\n\"\\").find(s[eq]) == std::string_view::npos) ++eq;
    if (eq >= n || s[eq] != '=') return;
    const std::size_t before = spans.size();
    valueAt(s, eq + 1, 0, ";,\r\n\"\\", spans);
    if (spans.size() == before) return;
    k = spans.back().end;
    // Past the closing quote of a quoted value.
    if (k < n && k > eq + 1) {
      const Unit q = unitAt(s, eq + 1);
      if (q.quote && s.compare(k, q.size, s.substr(eq + 1, q.size)) == 0) k += q.size;
    }
    if (k >= n || (s[k] != ';' && s[k] != ',')) return;
    k = skipBlanks(s, k + 1);
  }
}

// The value of an unquoted key: key=value (the '=' escaped or not), Cookie: …, key: value, and
// the value attribute of a tag named after a credential.
bool bareKeyValue(std::string_view s, std::size_t keyStart, std::size_t keyEnd,
                  std::string_view normal, bool credential, std::vector<Span>& spans) {
  const std::size_t n = s.size();
  if (keyEnd >= n) return false;
  const Unit u = unitAt(s, keyEnd);
  if (!credential) {
    if (!u.raw || u.ch != '=' || !inCredentialTag(s, keyStart)) return false;
    valueAt(s, keyEnd + 1, 0, " \t\r\n>\"\\'", spans);
    return true;
  }
  if (u.ch == '=') {
    valueAt(s, keyEnd + u.size, u.percent, kQueryStops, spans);
    return true;
  }
  if (!u.raw || u.ch != ':') return false;
  if (isCookieKey(normal) && keyEnd + 1 < n && s[keyEnd + 1] == ' ') {
    cookieLine(s, keyEnd + 2, spans);
    return true;
  }
  const std::size_t k = skipBlanks(s, keyEnd + 1);
  if (k >= n) return false;
  valueAt(s, k, 0, kTextStops, spans);
  return true;
}

std::string redactShapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const std::size_t n = line.size();
  Before before;
  std::vector<Span> spans;
  auto passed = [&before](const Unit& u, std::size_t at) {
    if (before.last.size > 0 && before.last.ch != ' ' && before.last.ch != '\t')
      before.solid = before.last.ch;
    before.last = u;
    before.lastAt = at;
  };
  std::size_t i = 0;
  while (i < n) {
    if (!isKeyChar(line[i])) {
      const Unit u = unitAt(line, i);
      out.append(line.substr(i, u.size));
      passed(u, i);
      i += u.size;
      continue;
    }
    const std::size_t keyStart = i;
    std::size_t j = i;
    while (j < n && isKeyChar(line[j])) ++j;
    const std::string_view key = line.substr(i, j - i);
    out += key;
    i = j;
    const Before context = before;
    passed(Unit{key.size(), key.back(), 0, false, true}, keyStart);
    if (key.size() > 32) continue;
    const std::string normal = normalKey(key);
    const bool credential = isCredentialKey(normal);
    if (!credential && normal != "value" && normal != "content") continue;

    spans.clear();
    const bool quotedKey = context.last.quote && context.lastAt + context.last.size == keyStart;
    if (!(quotedKey && quotedKeyValue(line, j, context, normal, credential, spans))) {
      spans.clear();
      if (!bareKeyValue(line, keyStart, j, normal, credential, spans)) continue;
    }
    std::size_t at = j;
    for (const Span& span : spans) {
      out.append(line.substr(at, span.start - at));
      if (span.end > span.start) out += kMask;
      at = span.end;
    }
    i = at;
    before.last = Unit{0, '*', 0, false, false};
    before.lastAt = at;
  }
  return out;
}

// Percent-encoding of every byte but the unreserved ones, with hex digits in either case.
std::string urlEncoded(std::string_view v, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

std::string urlDecoded(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 && hexDigit(v[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::uint32_t firstFour(const char* p) {
  std::uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::size_t startHash(std::uint32_t w) {
  return (w * 2654435761u) >> 20;
}

// A form is usable as a needle when masking it cannot break the line: no character that the
// record's JSON escapes.
bool plainText(std::string_view v) {
  for (char c : v)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

KnownSecrets::KnownSecrets(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.size() < kMinLength || std::find(values_.begin(), values_.end(), v) != values_.end())
      continue;
    values_.push_back(v);
    // A value seen with either case of hex digits in its own escapes.
    const std::string decoded = urlDecoded(v);
    for (const std::string& base : {v, decoded, urlEncoded(decoded, true)}) {
      for (std::string form : {base, urlEncoded(base, false), urlEncoded(base, true),
                               urlEncoded(urlEncoded(base, false), false)}) {
        if (form.size() < kMinLength || !plainText(form) ||
            std::find(needles_.begin(), needles_.end(), form) != needles_.end())
          continue;
        needles_.push_back(std::move(form));
      }
    }
  }
  // Longest first: a form that holds another is masked whole.
  std::stable_sort(needles_.begin(), needles_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& needle : needles_) starts_.set(startHash(firstFour(needle.data())));
}

std::string KnownSecrets::mask(std::string_view text) const {
  std::string out(text);
  // Masks can join into a new occurrence (a value that holds "***"): again until none is left.
  // Every mask shortens the text, so this ends.
  for (bool again = !needles_.empty(); again;) {
    again = false;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = 0; at + kMinLength <= out.size(); ++at) {
      if (!starts_.test(startHash(firstFour(out.data() + at)))) continue;
      const std::string* found = nullptr;
      for (const auto& needle : needles_) {
        if (out.compare(at, needle.size(), needle) == 0) {
          found = &needle;
          break;
        }
      }
      if (found == nullptr) continue;
      // After an odd run of backslashes the first character is part of an escape (\u0026…):
      // that is another text, and cutting the escape in two would break the line.
      std::size_t slashes = 0;
      while (slashes < at && out[at - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) continue;
      next.append(out, from, at - from);
      next += kMask;
      from = at + found->size();
      at = from - 1;
      again = true;
    }
    if (!again) break;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string redactCredentials(std::string_view line, const KnownSecrets* known) {
  if (known == nullptr || known->empty()) return redactShapes(line);
  return redactShapes(known->mask(line));
}

std::string redactedHead(std::string_view text, std::size_t cap, const KnownSecrets* known) {
  if (text.size() <= cap) return std::string(text);
  // Redacted whole first: a credential is known by what surrounds it (a cookie object's "name"
  // may come after its "value"), and that context may lie past the cut.
  const std::string whole = redactCredentials(text, known);
  if (whole.size() <= cap) return whole;
  const std::string marker = " \u2026[cut: " + std::to_string(text.size()) + " bytes in all]";
  std::size_t cut = cap;
  // A cut inside a masked or open value would let the line's own redaction run on over the
  // marker: step back to the separator before that member until the head reads the same.
  for (int tries = 0; tries < 16 && cut > 0; ++tries) {
    while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
    std::string head = whole.substr(0, cut) + marker;
    if (redactCredentials(head, known) == head) return head;
    const std::size_t separator = whole.find_last_of(",{[&;\n", cut - 1);
    cut = separator == std::string::npos ? 0 : separator;
  }
  return marker;
}

}  // namespace logger::detail
