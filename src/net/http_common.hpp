#pragma once
/// What both HTTP engines share: the few functions each is behind, header checks, the header list
/// a request goes out with, and the completion of a send() on the waiting coroutine's own executor.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "net/http_types.hpp"
#include "runtime/result.hpp"

namespace net::detail {

/// One HTTP engine: what an HttpClient hands its work to (see HttpClient for what each does).
class Engine {
 public:
  virtual ~Engine() = default;
  /// The caller keeps the engine alive until the reply is in.
  virtual asio::awaitable<runtime::Result<HttpReply>> send(HttpRequest request) = 0;
  virtual std::shared_ptr<void> holdWrites() = 0;
  virtual void reserveStreams(int streams) = 0;
  virtual bool bulkRoom() const = 0;
  virtual const ClientOptions& options() const = 0;
};

/// True when `options` are served by the nghttp2 engine: pinned HTTP/2 without a proxy.
bool usesHttp2Engine(const ClientOptions& options);
/// The nghttp2 engine (http2_client.cpp).
std::shared_ptr<Engine> makeHttp2Engine(asio::io_context& loop, ClientOptions options);
/// The libcurl engine (curl_client.cpp).
std::shared_ptr<Engine> makeCurlEngine(asio::io_context& loop, ClientOptions options);

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A name or value that could end a header line would let a caller inject headers of its own.
inline bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

inline bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':' && c != ';';
  });
}

/// The headers a request goes out with: the client's defaults that the request does not
/// override (by name, without case), then the request's own, with the cookie list merged into
/// one Cookie header. Returns why the request cannot go out ("" when it can).
std::string requestHeaders(const Headers& defaults, const HttpRequest& request, Headers& out);

/// A reply body is cut off here: far above any reply of the service (its JSON is kilobytes, and
/// the log keeps less of it), so that a peer that goes on sending ends the exchange, not memory.
inline constexpr size_t kMaxReplyBody = size_t{32} << 20;

inline std::string replyBodyTooLarge() {
  return "the reply body exceeds " + std::to_string(kMaxReplyBody >> 20) + " MiB";
}

/// What a Bulk request that could not go out at once fails with.
inline runtime::Error bulkSkipped() {
  return {kBulkSkipped,
          "not sent: no stream free beyond those kept for requests that must not wait"};
}

using Stamp = std::chrono::steady_clock::time_point;

inline std::chrono::nanoseconds between(Stamp from, Stamp to) {
  return std::max(to - from, std::chrono::steady_clock::duration::zero());
}

// Type-erased completion of a send(): resumes the waiting coroutine through its own executor,
// never inside an engine's call stack.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(runtime::Result<HttpReply> result) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
  explicit CompletionFor(Handler h) : handler(std::move(h)) {}
  void complete(runtime::Result<HttpReply> result) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }
  Handler handler;
};

}  // namespace net::detail
