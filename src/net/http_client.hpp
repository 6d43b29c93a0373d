#pragma once
/// HTTP engines on the network loop: nghttp2 for pinned HTTP/2 clients (http2_client.cpp),
/// libcurl's multi interface for every other client; one pool per client.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/result.hpp"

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

class HttpClientImpl;
namespace detail {
class Http2Client;
}

/// Safe to use from any coroutine on the loop that owns it; the awaitable completes on that loop.
class HttpClient {
 public:
  HttpClient(asio::io_context& loop, ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request; a transport failure (connect, TLS, reset, timeout) is an Error value.
  asio::awaitable<runtime::Result<HttpReply>> send(HttpRequest request);

  /// Until the returned token is dropped, a pinned HTTP/2 client frames what it is handed but
  /// writes none of it; the last token's end writes it all at once. A burst handed over ahead
  /// of its instant thus reaches the wire together at the instant, at the cost of one write.
  /// Other clients write as usual (null token).
  std::shared_ptr<void> holdWrites();

  /// Keeps `streams` streams free of Bulk requests, for Normal requests still to come that
  /// must not wait (a run's orders not sent yet). On a pinned HTTP/2 connection they are its
  /// streams under the server's limit; libcurl clients count their requests in flight.
  void reserveStreams(int streams);

  /// Whether a Bulk request handed over now would go out: no request waits for a stream or a
  /// connection, and one more leaves the reserve free. Lets a caller skip building one.
  bool bulkRoom() const;

  const ClientOptions& options() const;

 private:
  std::shared_ptr<HttpClientImpl> impl_;        // libcurl
  std::shared_ptr<detail::Http2Client> http2_;  // pinned HTTP/2 without a proxy
};

/// "1.2.3.4:443" for IPv4 and IPv4-mapped IPv6 addresses, "[2001:db8::1]:443" for other IPv6.
std::string addressText(std::string_view ip, int port = 443);

}  // namespace net
