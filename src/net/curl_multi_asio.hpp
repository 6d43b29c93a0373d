#pragma once
/// libcurl's multi-socket interface driven by an asio::io_context (one watch per socket, one
/// timer).

// curl tells us which sockets to watch and when to time out; asio does the waiting. The rules we
// keep (curl's multi-event example): one watch per descriptor, one timer where -1 cancels, never
// call libcurl from inside one of its own callbacks, drain curl_multi_info_read after every action.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace net::detail {

/// One curl multi handle on the loop. Every member must be called on the loop's thread.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  /// Called on the loop for each finished transfer, with the easy handle still attached: read
  /// what is needed, then remove it (remove()) before returning.
  using OnDone = std::function<void(CURL* easy, CURLcode result)>;

  static std::shared_ptr<CurlMulti> create(asio::io_context& loop, OnDone onDone);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  CURLM* handle() const { return multi_; }
  CURLMcode add(CURL* easy);
  CURLMcode remove(CURL* easy);

 private:
  struct Watch {
    explicit Watch(asio::io_context& loop, curl_socket_t s) : fd(loop, s), socket(s) {}
    asio::posix::stream_descriptor fd;
    curl_socket_t socket;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT as curl last asked
    bool reading = false;
    bool writing = false;
  };

  CurlMulti(asio::io_context& loop, OnDone onDone);
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);

  void watch(curl_socket_t s, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void armAll();
  void fired(const std::shared_ptr<Watch>& w, int event);
  void action(curl_socket_t s, int events);
  void drain();

  asio::io_context& loop_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool soonPosted_ = false;  // a 0 ms timeout is waiting in the loop's queue
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  OnDone onDone_;
};

}  // namespace net::detail
