#pragma once
/// An HTTP client on the network loop: nghttp2 for pinned HTTP/2 clients (http2_client.cpp),
/// libcurl's multi interface for every other client (curl_client.cpp); one pool per client.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/http_types.hpp"
#include "runtime/result.hpp"

namespace net {

namespace detail {
class Engine;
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
  std::shared_ptr<detail::Engine> engine_;  // nghttp2 for pinned HTTP/2, libcurl otherwise
};

}  // namespace net
