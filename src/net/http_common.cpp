// What both HTTP engines share: the header list a request goes out with, reply headers by name,
// and addresses as text.

#include "net/http_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

namespace net {

namespace detail {

std::string requestHeaders(const Headers& defaults, const HttpRequest& req, Headers& out) {
  // Request headers replace defaults of the same name; everything else goes out as given.
  out.clear();
  for (const auto& d : defaults) {
    bool overridden = std::any_of(req.headers.begin(), req.headers.end(),
                                  [&](const Header& h) { return equalsNoCase(h.name, d.name); });
    if (!overridden) out.push_back(d);
  }
  out.insert(out.end(), req.headers.begin(), req.headers.end());

  std::string cookie;
  for (const auto& [name, value] : req.cookies) {
    if (!validHeaderName(name) || name.find('=') != std::string::npos || hasLineBreak(value) ||
        value.find(';') != std::string::npos)
      return "invalid cookie " + name;
    if (!cookie.empty()) cookie += "; ";
    cookie += name + "=" + value;
  }
  for (Header& h : out) {
    if (!validHeaderName(h.name)) return "invalid header name \"" + h.name + "\"";
    if (hasLineBreak(h.value)) return "header " + h.name + " has a line break in its value";
    if (equalsNoCase(h.name, "cookie") && !cookie.empty()) {
      // One Cookie header: an explicit one and the cookie list are merged.
      h.value += "; " + cookie;
      cookie.clear();
    }
  }
  if (!cookie.empty()) out.push_back({"Cookie", std::move(cookie)});
  return {};
}

}  // namespace detail

std::string HttpReply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (detail::equalsNoCase(h.name, name)) return h.value;
  return {};
}

std::string addressText(std::string_view ip, int port) {
  std::string text(ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string suffix = ":" + std::to_string(port);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text + suffix;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], buf.data(), buf.size());
      return std::string(buf.data()) + suffix;
    }
    inet_ntop(AF_INET6, &v6, buf.data(), buf.size());
    return "[" + std::string(buf.data()) + "]" + suffix;
  }
  // Not an address literal (a scoped address, say): written as given, bracketed if it has colons.
  if (text.find(':') != std::string::npos) return "[" + text + "]" + suffix;
  return text + suffix;
}

}  // namespace net
