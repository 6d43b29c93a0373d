// The HTTP engine on libcurl's multi interface. What libcurl 7.88 allows, and what we chose:
//
// - Pinned transports use CURLOPT_CONNECT_TO ("::address:port"), so the URL keeps the service's
//   host name: it is the Host / :authority, the TLS server name and the name the certificate is
//   verified against. curl cannot send a server name other than the URL host, so the pinned
//   HTTP/1.1 dialler does not send the wildcard name (`tlsServerName`) itself; the service's
//   hosts are covered by that wildcard certificate, so verification checks the same certificate.
// - HTTP/2 only: CURL_HTTP_VERSION_2TLS would quietly fall back to HTTP/1.1 when the server does
//   not agree to h2 by ALPN (curl has no "h2 or fail" for https). We refuse instead: the
//   pre-request hook looks at the ALPN result and aborts before anything is sent.
// - One multiplexed connection: CURLMOPT_MAX_HOST_CONNECTIONS=1 (extra requests wait rather than
//   dial), CURLOPT_PIPEWAIT, and 1000 streams per connection instead of curl's 100.
// - Health pings: curl 7.88 sends an h2 PING only from curl_easy_upkeep(), which works for
//   curl_easy_perform's internal multi handle and does nothing for ours. The nearest we have is
//   TCP keep-alive on the pinned HTTP/2 socket: first probe after 30 s idle, then every 15 s,
//   and (TCP_KEEPCNT=1) one unanswered probe drops the connection; curl sees it dead when it
//   next wants to reuse it and dials the same address again.
// - No silent repeats: when a reused connection dies before any reply byte, curl sends the
//   request again on a fresh connection. That is harmless for GET and HEAD (the platform's own
//   transports do the same for requests without side effects) but an order must never go out
//   twice, so any other method fails instead: the pre-request hook aborts the second sending.
//   curl 7.88 does not do this for a request that crossed the server's GOAWAY (it fails with
//   "Error in the HTTP2 framing layer"); we send such a GET or HEAD once more ourselves.
// - The timing trace is taken by our own stamps: asked (send()), left (the pre-request hook:
//   the request is handed to its connection), first reply byte (the first header line) and end.
//   curl's PRETRANSFER/STARTTRANSFER do not mean that: on HTTP/2 a POST with a body read 2 µs of
//   server time and the whole exchange as response time (seemingly the server's flow-control
//   update for the body already starts curl's "transfer"), and a reply back before curl notes
//   the request as sent reads as almost no server time.
// - wasIdle: curl has no such report. A reused HTTP/1.x connection always comes from the idle
//   pool; a reused HTTP/2 connection counts as idle when no other request of this client was on
//   the wire when this one was about to be sent.

#include <curl/curl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/curl_multi_asio.hpp"
#include "net/http_common.hpp"
#include "net/trust_store.hpp"

namespace net {

namespace {

using detail::between;
using detail::Completion;
using detail::CompletionFor;
using detail::equalsNoCase;
using detail::hasLineBreak;
using detail::Stamp;
using detail::validHeaderName;
using runtime::Error;
using runtime::Result;

constexpr long kPinnedConnectTimeoutMs = 15000;
constexpr long kKeepAliveIdleS = 30;
constexpr long kKeepAliveAnswerS = 15;
constexpr long kMaxStreams = 1000;
constexpr long kBulkStreams = 100;

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient;

// The clients of one loop. A transfer's completion owns the coroutine that awaits it, and that
// coroutine often owns the client: a loop destroyed with transfers in flight would leave that
// cycle behind. Like the loop's own queue, its shutdown drops those completions unrun.
class LoopClients final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopClients(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<CurlClient> client) {
    std::lock_guard lock(mutex_);
    // Clients come and go by the hundred: the dead ones are swept out as the list doubles.
    if (clients_.size() >= sweepAt_) {
      std::erase_if(clients_, [](const auto& c) { return c.expired(); });
      sweepAt_ = std::max<std::size_t>(64, 2 * clients_.size());
    }
    clients_.push_back(std::move(client));
  }

  void shutdown() override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlClient>> clients_;
  std::size_t sweepAt_ = 64;
};

class CurlClient final : public detail::Engine, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(asio::io_context& loop, ClientOptions options)
      : loop_(loop), options_(std::move(options)) {}

  ~CurlClient() {
    // Only reached with transfers left when the loop stopped for good; nothing will resume them.
    for (auto& [easy, t] : inflight_) multi_->remove(easy);
    inflight_.clear();
  }

  void start() {
    auto weak = weak_from_this();
    asio::use_service<LoopClients>(loop_).add(weak);
    multi_ = detail::CurlMulti::create(loop_, [weak](CURL* easy, CURLcode result) {
      if (auto me = weak.lock()) me->finished(easy, result);
    });
    CURLM* m = multi_->handle();
    if (options_.transport == Transport::PinnedHttp2) {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
      curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
      curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
    }
    if (options_.transport != Transport::Default && !options_.pinnedAddress.empty())
      connectTo_.add("::" + options_.pinnedAddress);
    for (const auto& [host, addr] : options_.resolve) resolve_.add(host + ":443:" + addr);
  }

  const ClientOptions& options() const override { return options_; }

  // Only the nghttp2 engine holds writes back.
  std::shared_ptr<void> holdWrites() override { return nullptr; }
  void reserveStreams(int streams) override { reserve_ = std::max(streams, 0); }
  // curl shows no stream counts: every request in flight counts as a stream of the one
  // connection, under the limit most servers (and curl itself) set.
  bool bulkRoom() const override {
    return static_cast<long>(inflight_.size()) + 1 + reserve_ <= kBulkStreams;
  }

  /// The loop is going away: the transfers in flight will never complete. Their completions
  /// (and the coroutines they own) go now; the transfers go with the client.
  void abandon() {
    std::vector<std::unique_ptr<Completion>> dropped;
    for (auto& [easy, t] : inflight_) dropped.push_back(std::move(t->completion));
  }

  asio::awaitable<Result<HttpReply>> send(HttpRequest request) override {
    auto t = std::make_unique<Transfer>();
    if (request.trace) t->askedAt = std::chrono::steady_clock::now();
    t->owner = this;
    t->request = std::move(request);
    if (t->request.priority == Priority::Bulk && !bulkRoom()) co_return detail::bulkSkipped();
    if (auto problem = prepare(*t); !problem.empty()) co_return Error{"http", problem};

    auto initiate = [this, &t](auto handler) {
      using H = decltype(handler);
      t->completion = std::make_unique<CompletionFor<H>>(std::move(handler));
      CURL* easy = t->easy;
      inflight_.emplace(easy, std::move(t));
      if (CURLMcode rc = multi_->add(easy); rc != CURLM_OK) {
        auto back = std::move(inflight_[easy]);
        inflight_.erase(easy);
        back->completion->complete(Error{"http", curl_multi_strerror(rc)});
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpReply>)>(
        initiate, asio::use_awaitable);
  }

 private:
  struct Transfer {
    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
    }
    CurlClient* owner = nullptr;
    CURL* easy = nullptr;
    HttpRequest request;
    CurlSlist headers;
    std::string response;
    std::unique_ptr<Completion> completion;
    bool onWire = false;
    bool sharedConnection = false;  // another request was on the wire when this one went out
    bool notHttp2 = false;
    bool notRepeated = false;
    bool resent = false;    // sent again by us after a GOAWAY crossed it
    bool tooLarge = false;  // the reply body went past its cap
    // Stamps of a traced request.
    Stamp askedAt;      // send() was called: the transport is asked for a connection
    Stamp leftAt;       // handed to the connection (the last time, if it went more than once)
    Stamp firstByteAt;  // the reply's first header line arrived
    Stamp endAt;        // curl reported the transfer done
    std::array<char, CURL_ERROR_SIZE> error{};
  };

  static bool replayable(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

  static bool noReply(CURL* easy) {
    long headerBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    return headerBytes == 0;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->response.size() + size * n > detail::kMaxReplyBody) {
      t->tooLarge = true;
      return 0;  // curl ends the transfer (CURLE_WRITE_ERROR)
    }
    t->response.append(data, size * n);
    return size * n;
  }

  // Traced requests only: the first header line is the reply's first byte as far as curl lets us
  // see it (it hands headers over as soon as it has parsed the line, before any body).
  static size_t onHeader(char*, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->firstByteAt == Stamp{}) t->firstByteAt = std::chrono::steady_clock::now();
    return size * n;
  }

  static int onPrereq(void* userp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(userp);
    auto* self = t->owner;
    if (self->options_.transport == Transport::PinnedHttp2) {
      // curl_easy_getinfo is allowed inside callbacks; only the multi calls are not.
      curl_tlssessioninfo* tls = nullptr;
      bool h2 = false;
      if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
          tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        const unsigned char* alpn = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &alpn, &len);
        h2 = len == 2 && std::memcmp(alpn, "h2", 2) == 0;
      }
      if (!h2) {
        t->notHttp2 = true;
        return CURL_PREREQFUNC_ABORT;
      }
    }
    if (t->request.trace) {
      // A request sent again is timed from its last sending, the one that got the reply.
      t->leftAt = std::chrono::steady_clock::now();
      t->firstByteAt = Stamp{};
    }
    if (t->onWire) {  // curl is about to send this request a second time
      if (!replayable(t->request)) {
        t->notRepeated = true;
        return CURL_PREREQFUNC_ABORT;
      }
      return CURL_PREREQFUNC_OK;
    }
    t->sharedConnection = self->onWire_ > 0;
    t->onWire = true;
    ++self->onWire_;
    return CURL_PREREQFUNC_OK;
  }

  std::string prepare(Transfer& t) {
    const HttpRequest& req = t.request;
    if (req.method.empty() || !validHeaderName(req.method)) return "invalid method";
    Headers out;
    if (auto problem = detail::requestHeaders(options_.defaultHeaders, req, out); !problem.empty())
      return problem;
    bool hasContentType = false;
    for (const Header& h : out) {
      if (equalsNoCase(h.name, "content-type")) hasContentType = true;
      // curl drops "Name:" and sends "Name;" as an empty header.
      t.headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Headers curl would add on its own: we send only ours (Host and Content-Length stay).
    t.headers.add("Accept:");
    t.headers.add("Expect:");
    if (!hasContentType) t.headers.add("Content-Type:");

    CURL* e = curl_easy_init();
    if (!e) return "out of memory";
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlClient::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (req.trace) {
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::onHeader);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Empty means direct, also when the environment names a proxy.
    curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy.c_str());
    // curl would parse its CA bundle for every new connection: the shared store goes in instead.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (resolve_.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.list);
    if (connectTo_.list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_.list);

    switch (options_.transport) {
      case Transport::Default:
        break;
      case Transport::PinnedHttp1:
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
        break;
      case Transport::PinnedHttp2:
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kPinnedConnectTimeoutMs);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleS);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveAnswerS);
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &CurlClient::onSocketOptions);
        break;
    }

    if (req.method == "POST") {
      // An absent body is still a POST with Content-Length: 0.
      const std::string& body = req.body ? *req.body : emptyBody_;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
    }
    return {};
  }

  // The system's CAs and the profile's CA file, loaded once per process (trust_store.cpp).
  static CURLcode onSslContext(CURL*, void* ctx, void* userp) {
    detail::useSharedTrustStore(static_cast<SSL_CTX*>(ctx),
                                static_cast<CurlClient*>(userp)->options_.caFile);
    return CURLE_OK;
  }

  static int onSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      int one = 1;  // a single unanswered keep-alive probe ends the connection
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one);
    }
    return CURL_SOCKOPT_OK;
  }

  void finished(CURL* easy, CURLcode code) {
    auto it = inflight_.find(easy);
    if (it == inflight_.end()) {
      multi_->remove(easy);
      return;
    }
    Transfer& tr = *it->second;
    if (tr.request.trace) tr.endAt = std::chrono::steady_clock::now();
    if (tr.onWire) --onWire_;
    tr.onWire = false;
    if (code == CURLE_HTTP2 && !tr.resent && replayable(tr.request) && noReply(easy)) {
      // curl 7.88 fails a request that crossed the server's GOAWAY on a reused connection
      // instead of sending it on a new one; GET and HEAD may go again, once.
      tr.resent = true;
      tr.response.clear();
      tr.error[0] = '\0';
      multi_->remove(easy);
      if (multi_->add(easy) == CURLM_OK) return;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    inflight_.erase(it);
    Result<HttpReply> result = code == CURLE_OK ? Result<HttpReply>(reply(*t)) : failure(*t, code);
    multi_->remove(easy);
    t->completion->complete(std::move(result));
  }

  Error failure(const Transfer& t, CURLcode code) const {
    if (t.notHttp2)
      return Error{"http", "the server at " + options_.pinnedAddress + " did not agree to HTTP/2"};
    if (t.notRepeated)
      return Error{"http", "the connection closed after the request was sent; not sent again"};
    if (t.tooLarge)
      return Error{"http", detail::replyBodyTooLarge() + "; salvo stopped reading it"};
    std::string text = t.error[0] ? std::string(t.error.data()) : curl_easy_strerror(code);
    return Error{"http", text};
  }

  HttpReply reply(Transfer& t) const {
    CURL* e = t.easy;
    HttpReply r;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    for (curl_header* h = nullptr; (h = curl_easy_nextheader(e, CURLH_HEADER, -1, h));)
      r.headers.push_back({h->name, h->value});
    r.body = std::move(t.response);
    if (t.request.trace) {
      Trace tr;
      long connects = 0, version = 0, port = 0;
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
      curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
      char* ip = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
      // Every successful transfer went through the pre-request hook; the header stamp is missing
      // only for a reply without a header line, which ends where it starts.
      const Stamp left = t.leftAt == Stamp{} ? t.askedAt : t.leftAt;
      const Stamp first = t.firstByteAt == Stamp{} ? t.endAt : t.firstByteAt;
      tr.total = between(t.askedAt, t.endAt);
      tr.connect = between(t.askedAt, left);
      tr.server = between(left, first);
      tr.response = between(first, t.endAt);
      tr.reused = connects == 0;
      tr.wasIdle = tr.reused && (version < CURL_HTTP_VERSION_2 || !t.sharedConnection);
      tr.remoteAddr = ip && *ip ? addressText(ip, static_cast<int>(port)) : std::string();
      r.trace = std::move(tr);
    }
    return r;
  }

  asio::io_context& loop_;
  ClientOptions options_;
  std::shared_ptr<detail::CurlMulti> multi_;
  CurlSlist connectTo_;  // must outlive every easy handle that points at them
  CurlSlist resolve_;
  const std::string emptyBody_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> inflight_;
  int onWire_ = 0;
  int reserve_ = 0;  // streams kept free of Bulk requests
};

void LoopClients::shutdown() {
  std::vector<std::shared_ptr<CurlClient>> live;  // kept until their coroutines are gone
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : clients_)
      if (auto client = c.lock()) live.push_back(std::move(client));
    clients_.clear();
  }
  for (const auto& client : live) client->abandon();
}

}  // namespace

namespace detail {

std::shared_ptr<Engine> makeCurlEngine(asio::io_context& loop, ClientOptions options) {
  globalInit();
  auto client = std::make_shared<CurlClient>(loop, std::move(options));
  client->start();
  return client;
}

}  // namespace detail

}  // namespace net
