#pragma once
/// What a request and its reply are made of, and how a client is set up: the types every HTTP
/// engine and every caller share.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

/// How a request competes for its client's streams.
enum class Priority {
  Normal,  // waits for a free stream, in hand-over order, when the server's limit is reached
  // An attempt worth sending only now (a pray of a burst): it takes a free stream beyond the
  // client's reserve or fails at once with kBulkSkipped; it never waits in a queue, and a
  // Normal request never waits behind one.
  Bulk,
};

/// The origin of the error of a Bulk request that found no stream to take.
inline constexpr const char* kBulkSkipped = "skipped";

/// One request as it goes on the wire. Headers given here override the client's defaults of the
/// same name (compared without case). `cookies` become one `Cookie` header, in order.
struct HttpRequest {
  std::string method = "GET";
  std::string url;  // scheme, host, path and the already encoded query
  Headers headers;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::optional<std::string> body;  // absent: no body; present but empty: an empty body is sent
  bool trace = false;
  Priority priority = Priority::Normal;
};

/// The per-request timing measures of a traced request, from the engine's own stamps; the four
/// times add up to the total.
struct Trace {
  std::chrono::nanoseconds total{0};     // from send() to the end of the reply
  std::chrono::nanoseconds server{0};    // from the request handed to its connection to the
                                         // reply's first byte
  std::chrono::nanoseconds connect{0};   // from send() to having the connection (on a reused one:
                                         // the hand-off and any wait for a free stream)
  std::chrono::nanoseconds response{0};  // from the reply's first byte to its end
  bool reused = false;
  bool wasIdle = false;
  std::string remoteAddr;  // address:port
};

struct HttpReply {
  long status = 0;
  Headers headers;
  std::string body;
  std::optional<Trace> trace;  // present when the request asked for it

  /// The value of the first reply header of that name, compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

enum class Transport {
  Default,      // system name resolution (or the profile's resolve map), any HTTP version
  PinnedHttp1,  // every connection to `pinnedAddress`, HTTP/1.1 kept alive
  PinnedHttp2,  // every connection to `pinnedAddress`, HTTP/2 only, one multiplexed connection
};

struct ClientOptions {
  Transport transport = Transport::Default;
  std::string pinnedAddress;  // "1.2.3.4:443" or "[::1]:443"
  std::string tlsServerName;  // name the pinned HTTP/1.1 dialler verifies against
  Headers defaultHeaders;
  std::chrono::milliseconds timeout{15000};
  // Pinned HTTP/2: a PING after this long without a frame read, and the connection closed when
  // no frame answers it within pingTimeout.
  std::chrono::milliseconds pingAfter{30000};
  std::chrono::milliseconds pingTimeout{15000};
  bool viaLibcurl = false;  // pinned HTTP/2 through libcurl all the same: benchmarks compare both
  std::string proxy;        // e.g. "socks5://127.0.0.1:1080"; empty: direct
  std::string caFile;       // extra trusted CAs (PEM); empty: the system store only
  std::map<std::string, std::string> resolve;  // host -> address, instead of name resolution
};

/// "1.2.3.4:443" for IPv4 and IPv4-mapped IPv6 addresses, "[2001:db8::1]:443" for other IPv6.
std::string addressText(std::string_view ip, int port = 443);

}  // namespace net
