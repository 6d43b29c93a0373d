// The pinned HTTP/2 engine: nghttp2's session API over OpenSSL on a non-blocking socket, on the
// network loop.
//
// Why a second engine beside libcurl: a run fires hundreds of requests at one instant on one warm
// pinned connection, and with curl's multi interface each of them cost 40-70 µs of CPU (easy
// handle set-up, a socket action, poll re-arming) and went out one after another, so the last of
// a burst of 500 reached the wire milliseconds late. curl 7.88 also cannot send the HTTP/2
// health PING of a long-lived pinned connection, cannot send a TLS server name other than the URL
// host, and opens extra connections rather than queueing beyond the server's stream limit. Here
// a request costs an nghttp2 submit, and TLS runs straight on the non-blocking socket: the first
// request of a burst is in the kernel before the next is handed over, and the rest leave in
// writes 50 µs apart while the burst is still being handed over, not after it. curl keeps every
// other transport: unpinned clients, HTTP/1.1, SOCKS5 relays, login and pay.
//
// - TLS: the profile's CA file (and the system store), the wildcard certificate name as the
//   server name, verified: the leaf must name that pattern itself (a name under it is checked by
//   the usual host rules when the name has no wildcard). ALPN offers h2 only; a server that does
//   not choose it gets no request.
// - Every exchange has its own deadline (the client's timeout, 15 s by default) from send().
// - After `pingAfter` (30 s) without a frame read, a PING goes out; no frame within `pingTimeout`
//   (15 s) closes the connection. GOAWAY ends only the streams above its last stream id, and a
//   reset ends only its stream; the next request dials the pinned address again.
// - Nothing is sent twice without the caller knowing, except a GET or HEAD whose reused
//   connection died before any reply byte: it goes once more on a new connection. A request that
//   never reached the wire (still queued behind the stream limit) moves to the new connection
//   whatever its method, and so does one the protocol says the server did not process (reset
//   with REFUSED_STREAM, or above a GOAWAY's last stream id; RFC 9113 §8.7), at most twice and
//   within its own deadline.
// - A reply is complete only with END_STREAM: a reset, even with NO_ERROR, before it is an error.
//   A reply's headers (count and decoded size) and its body are capped; past a cap salvo resets
//   the stream and says so. When nghttp2 ends a connection for a peer's protocol error (its own
//   GOAWAY) or resets a stream for one, the connection or stream ends at once and the error says
//   that salvo ended it, and why.
// - Requests beyond the server's SETTINGS_MAX_CONCURRENT_STREAMS wait in nghttp2's queue on the
//   one connection; a second connection is never opened for them. Bulk requests (a burst's
//   prays) never wait there: one goes only onto a stream that leaves the client's reserve free
//   (the streams its orders still to come need), and fails at once otherwise.
// - While the client's writes are held (holdWrites), requests are framed but not written; the
//   hold's end writes them in one go. A run hands a whole instant's requests over ahead of it
//   this way, and they reach the wire together at the instant.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/http_common.hpp"
#include "net/socket_bio.hpp"
#include "net/trust_store.hpp"

namespace net::detail {

namespace {

using runtime::Error;
using runtime::Result;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveIdleS = 30;
constexpr int32_t kStreamWindow = 16 << 20;      // per stream: a reply never waits for credit
constexpr int32_t kConnectionWindow = 64 << 20;  // the whole connection
constexpr uint32_t kLocalMaxStreams = 100;       // pushes are off; this only bounds the peer
// Requests handed over within this long of a write wait for the next one: a burst goes out in
// a few writes instead of one system call each, and none waits long.
constexpr auto kCoalesce = std::chrono::microseconds(50);
// A reply's header fields (interim replies and trailers included) and their decoded size, counted
// as HTTP/2 counts a header list (32 bytes a field on top). Real replies have a few dozen fields;
// a peer that indexes one big header and refers to it a hundred thousand times is stopped here.
constexpr size_t kMaxReplyHeaders = 500;
constexpr size_t kMaxReplyHeaderBytes = 256 << 10;
// CONTINUATION frames after a HEADERS frame: 17 frames of 16 KB hold any header block under the
// cap above, and nghttp2 ends a connection that sends more.
constexpr size_t kMaxContinuations = 16;
constexpr int kMaxUnprocessedResends = 2;

bool replayable(const HttpRequest& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Headers HTTP/2 forbids (connection-specific) or carries as pseudo-headers.
bool droppedOnHttp2(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "te" || lowerName == "content-length";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Url {
  std::string authority;  // host[:port]
  std::string host;
  std::string path;  // path and query, "/" at least
};

std::optional<Url> parseUrl(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || !equalsNoCase(url.substr(0, scheme.size()), scheme))
    return std::nullopt;
  Url u;
  const size_t start = scheme.size();
  const size_t slash = url.find_first_of("/?#", start);
  u.authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (u.authority.empty() || hasLineBreak(u.authority) ||
      u.authority.find_first_of(" @") != std::string::npos)
    return std::nullopt;
  u.path = slash == std::string::npos ? "/" : url.substr(slash);
  if (const size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  if (hasLineBreak(u.path) || u.path.find(' ') != std::string::npos) return std::nullopt;
  if (u.authority.front() == '[') {
    const size_t close = u.authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = u.authority.substr(1, close - 1);
  } else {
    u.host = u.authority.substr(0, u.authority.find(':'));
  }
  return u;
}

std::optional<asio::ip::tcp::endpoint> parseAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// The leaf names the wildcard pattern itself (a wildcard cannot be checked as a host name).
bool certificateNames(X509* leaf, const std::string& name) {
  if (name.rfind("*.", 0) != 0)
    return X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
    found = equalsNoCase(
        std::string_view(data, static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))), name);
  }
  GENERAL_NAMES_free(names);
  return found;
}

}  // namespace

class Connection;

/// One request from send() to its completion.
struct Exchange {
  uint64_t id = 0;
  HttpRequest request;
  Url url;
  Headers headers;  // as they go out, names lower-cased
  std::unique_ptr<Completion> completion;
  Clock::time_point deadline;
  std::shared_ptr<Connection> conn;
  int32_t stream = 0;
  size_t bodySent = 0;
  HttpReply reply;
  bool replyStarted = false;  // a reply byte came
  bool onWire = false;        // its HEADERS frame was written
  bool reused = false;        // handed to a connection that was already up
  bool sharedConnection = false;
  bool resent = false;
  Stamp askedAt, leftAt, firstByteAt, endAt;
  // The reply as far as it came, and why salvo itself ended the stream ("" when it did not).
  bool endStream = false;  // END_STREAM came: the reply is whole
  size_t headerCount = 0, headerBytes = 0;
  std::string endedByUs;
  int unprocessedResends = 0;  // sent again because the server promised it had not processed it
};

class Http2Client final : public Engine, public std::enable_shared_from_this<Http2Client> {
 public:
  Http2Client(asio::io_context& loop, ClientOptions options);
  ~Http2Client();

  const ClientOptions& options() const override { return options_; }
  asio::io_context& loop() { return loop_; }
  asio::ssl::context& tls() { return tls_; }
  const std::string& remoteText() const { return remoteText_; }

  asio::awaitable<Result<HttpReply>> send(HttpRequest request) override;
  std::shared_ptr<void> holdWrites() override;
  void reserveStreams(int streams) override { reserve_ = std::max(streams, 0); }
  bool bulkRoom() const override;

  // Called by connections.
  void finish(Exchange* ex, Result<HttpReply> result);
  void succeed(Exchange* ex);
  void connectionReady(Connection& conn);
  void connectionLost(Connection& conn, const std::string& reason, bool wasReady);
  void connectionDraining(Connection& conn);
  void retry(Exchange* ex);

 private:
  void dispatch(Exchange* ex);
  void holdAll(bool on);
  void armDeadline();
  void expire();

  asio::io_context& loop_;
  ClientOptions options_;
  asio::ssl::context tls_;
  std::optional<asio::ip::tcp::endpoint> endpoint_;
  std::string remoteText_;
  std::shared_ptr<Connection> current_;
  std::vector<std::shared_ptr<Connection>> draining_;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> live_;
  std::deque<std::pair<Clock::time_point, uint64_t>> deadlines_;  // in send() order
  asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
  std::vector<uint64_t> pending_;  // waiting for the connection being dialled
  uint64_t nextId_ = 1;
  int holds_ = 0;
  int reserve_ = 0;  // streams kept free of Bulk requests
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Http2Client& owner, asio::ip::tcp::endpoint endpoint, std::string serverName)
      : owner_(owner.weak_from_this()),
        endpoint_(endpoint),
        serverName_(std::move(serverName)),
        socket_(owner.loop()),
        tls_(owner.tls().native_handle()),
        connectTimer_(owner.loop()),
        health_(owner.loop()),
        pingAfter_(owner.options().pingAfter),
        pingTimeout_(owner.options().pingTimeout) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
  }

  bool ready() const { return state_ == State::Ready; }
  bool closed() const { return state_ == State::Closed; }
  bool usable() const { return state_ == State::Connecting || state_ == State::Ready; }
  int openStreams() const { return open_; }
  /// The server's SETTINGS_MAX_CONCURRENT_STREAMS (nghttp2 assumes 100 until they arrive).
  int streamLimit() const {
    if (!session_) return 0;
    const uint32_t limit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return static_cast<int>(std::min<uint32_t>(limit, 1u << 30));
  }

  /// While held, what is handed over is framed (and paid for) but not written; the end of the
  /// hold writes it all at once, in the order it was handed over.
  void hold(bool on) {
    if (held_ == on) return;
    held_ = on;
    if (on) return;
    const Stamp now = Clock::now();
    for (int32_t id : framedWhileHeld_)
      if (auto it = streams_.find(id); it != streams_.end()) {
        it->second->onWire = true;
        if (it->second->request.trace) it->second->leftAt = now;
      }
    framedWhileHeld_.clear();
    flush();
  }

  void start() {
    auto self = shared_from_this();
    connectTimer_.expires_after(kConnectTimeout);
    connectTimer_.async_wait([self](std::error_code ec) {
      if (!ec && self->state_ == State::Connecting) self->lost("connect timed out after 15 s");
    });
    socket_.async_connect(endpoint_, [self](std::error_code ec) {
      if (self->state_ != State::Connecting) return;
      if (ec) return self->lost("connect to " + self->endpointText() + ": " + ec.message());
      if (!self->startTls()) return self->lost("cannot start TLS with " + self->endpointText());
      self->handshake();
    });
  }

  /// Hands a request to the session; it goes out with the next flush.
  void submit(Exchange* ex) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(ex->headers.size() + 5);
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kHttps = "https",
                             kAuthority = ":authority", kPath = ":path", kLength = "content-length";
    add(kMethod, ex->request.method);
    add(kScheme, kHttps);
    add(kAuthority, ex->url.authority);
    add(kPath, ex->url.path);
    for (const auto& h : ex->headers) add(h.name, h.value);
    const bool hasBody = ex->request.body.has_value() || ex->request.method == "POST";
    const std::string length =
        hasBody ? std::to_string(ex->request.body ? ex->request.body->size() : 0) : std::string();
    if (hasBody) add(kLength, length);

    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::readBody;
    const bool sendsData = ex->request.body && !ex->request.body->empty();
    ex->sharedConnection = open_ > 0;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              sendsData ? &provider : nullptr, nullptr);
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        // This connection has used up its stream ids: the request goes on a fresh one.
        if (auto owner = owner_.lock()) {
          owner->connectionDraining(*this);
          owner->retry(ex);
        }
        return;
      }
      if (auto owner = owner_.lock()) owner->finish(ex, Error{"http", nghttp2_strerror(id)});
      return;
    }
    ex->conn = shared_from_this();
    ex->stream = id;
    streams_.emplace(id, ex);
    ++open_;
    flushSoon();
  }

  /// Abandons a request (its deadline passed): the server is told to drop the stream.
  void cancel(Exchange* ex) {
    if (!session_ || ex->stream <= 0 || !streams_.erase(ex->stream)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex->stream, NGHTTP2_CANCEL);
    --open_;
    flushSoon();
  }

  /// Ends the connection without notifying anyone (the client is going away).
  void close() {
    state_ = State::Closed;
    std::error_code ec;
    connectTimer_.cancel();
    health_.cancel();
    socket_.close(ec);
  }

  std::string endpointText() const {
    return addressText(endpoint_.address().to_string(), endpoint_.port());
  }

 private:
  enum class State { Connecting, Ready, Draining, Closed };

  // TLS straight on the non-blocking socket (no memory buffers in between): a write made here
  // is in the kernel when SSL_write returns, so a burst's requests leave while it is handed over.
  bool startTls() {
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    int idle = kKeepAliveIdleS;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    socket_.non_blocking(true, ec);
    if (ec) return false;
    ssl_ = SSL_new(tls_);
    if (!ssl_) return false;
    BIO* bio = newSocketBio(socket_.native_handle());
    if (!bio) return false;
    SSL_set_bio(ssl_, bio, bio);  // one BIO for both ways; the SSL frees it
    // A partial write keeps its place in out_; nothing is appended while one is pending.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!serverName_.empty()) SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
    SSL_set_connect_state(ssl_);
    return true;
  }

  // What OpenSSL asks for next: wait for the socket, or an error's text (empty when none).
  enum class Io { Done, WantRead, WantWrite, Eof, Failed };
  Io ioResult(int rv, std::string& why) {
    if (rv > 0) return Io::Done;
    const int e = SSL_get_error(ssl_, rv);
    if (e == SSL_ERROR_WANT_READ) return Io::WantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
    const unsigned long queued = ERR_peek_error();
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && queued == 0 && errno == 0) ||
        (e == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
      return Io::Eof;
    if (e == SSL_ERROR_SYSCALL && queued == 0)
      why = std::error_code(errno, std::generic_category()).message();
    else
      why = ERR_reason_error_string(queued) ? ERR_reason_error_string(queued) : "TLS error";
    return Io::Failed;
  }

  // Runs `then` once the socket is ready for what OpenSSL asked.
  template <class Fn>
  void awaitSocket(Io want, Fn then) {
    const auto kind =
        want == Io::WantWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read;
    socket_.async_wait(kind, [self = shared_from_this(), then](std::error_code ec) mutable {
      if (self->state_ == State::Closed) return;
      if (ec) return self->lost("wait: " + ec.message());
      then(*self);
    });
  }

  void handshake() {
    if (state_ != State::Connecting) return;
    ERR_clear_error();
    errno = 0;
    std::string why;
    switch (const Io io = ioResult(SSL_do_handshake(ssl_), why)) {
      case Io::Done:
        return handshaken();
      case Io::WantRead:
      case Io::WantWrite:
        return awaitSocket(io, [](Connection& c) { c.handshake(); });
      case Io::Eof:
        why = "the server closed the connection";
        break;
      case Io::Failed:
        break;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    lost("TLS handshake with " + endpointText() + ": " + why);
  }

  void handshaken() {
    if (state_ != State::Connecting) return;
    auto owner = owner_.lock();
    if (!owner) return close();
    SSL* ssl = ssl_;
    X509* leaf = SSL_get1_peer_certificate(ssl);
    const bool named = leaf && certificateNames(leaf, serverName_);
    X509_free(leaf);
    if (!named) return lost("the certificate of " + endpointText() + " is not for " + serverName_);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    if (alpnLength != 2 || std::memcmp(alpn, "h2", 2) != 0)
      return lost("the server at " + endpointText() + " did not agree to HTTP/2");
    connectTimer_.cancel();
    if (!makeSession()) return lost("cannot start an HTTP/2 session");
    state_ = State::Ready;
    lastRead_ = Clock::now();
    armHealth(lastRead_ + pingAfter_);
    read();
    owner->connectionReady(*this);
    flush();
  }

  bool makeSession() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Connection::onFrameSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &Connection::onFrameNotSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, &Connection::onInvalidFrame);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);
    const int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kLocalMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxReplyHeaderBytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  // A request handed over goes out at once, unless a write went out less than kCoalesce ago: then
  // it waits, with the others of the burst, for the next write or for the end of this loop turn.
  void flushSoon() {
    if (blocked_ || !session_ || state_ == State::Closed) return;
    if (Clock::now() - lastWrite_ >= kCoalesce) return flush();
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->flushPosted_ = false;
      self->flush();
    });
  }

  void flush() {
    if (blocked_ || !session_ || state_ == State::Closed) return;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return lost(ownEnd(nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        lost(endedByUs_.empty() ? "the server closed the connection" : endedByUs_);
      return;
    }
    if (held_) return;  // framed now, written when the hold ends
    lastWrite_ = Clock::now();
    writeOut();
  }

  // Writes out_ as far as the socket takes it; the rest waits for the socket, and so does every
  // frame nghttp2 makes meanwhile.
  void writeOut() {
    while (outAt_ < out_.size()) {
      ERR_clear_error();
      errno = 0;
      const size_t left = std::min<size_t>(out_.size() - outAt_, 1 << 30);
      const int n = SSL_write(ssl_, out_.data() + outAt_, static_cast<int>(left));
      std::string why;
      switch (const Io io = ioResult(n, why)) {
        case Io::Done:
          outAt_ += static_cast<size_t>(n);
          continue;
        case Io::WantRead:
        case Io::WantWrite:
          blocked_ = true;
          return awaitSocket(io, [](Connection& c) {
            c.blocked_ = false;
            c.writeOut();
            c.flush();
          });
        case Io::Eof:
          return lost("the server closed the connection");
        case Io::Failed:
          return lost("write: " + why);
      }
    }
    out_.clear();
    outAt_ = 0;
  }

  void read() {
    awaitSocket(Io::WantRead, [](Connection& c) { c.readable(); });
  }

  void readable() {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_read(ssl_, in_.data(), static_cast<int>(in_.size()));
      std::string why;
      switch (const Io io = ioResult(n, why)) {
        case Io::Done: {
          lastRead_ = Clock::now();
          pingOut_ = false;
          const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), static_cast<size_t>(n));
          if (state_ == State::Closed) return;
          if (rv < 0) return lost(ownEnd(nghttp2_strerror(static_cast<int>(rv))));
          // Answers (PING and SETTINGS acks) go as they are made: nghttp2 ends a connection
          // that has more than a thousand of them waiting.
          if (nghttp2_session_want_write(session_)) flush();
          if (state_ == State::Closed) return;
          continue;
        }
        case Io::WantRead:
          break;
        case Io::WantWrite:  // a TLS message of its own to send first: retry once writable
          flush();
          return awaitSocket(io, [](Connection& c) { c.readable(); });
        case Io::Eof:
          return lost("the server closed the connection");
        case Io::Failed:
          return lost("read: " + why);
      }
      break;
    }
    flush();
    if (state_ != State::Closed) read();
  }

  void armHealth(Clock::time_point at) {
    auto self = shared_from_this();
    health_.expires_at(at);
    health_.async_wait([self](std::error_code ec) {
      if (!ec && self->state_ != State::Closed) self->checkHealth();
    });
  }

  // One timer, re-armed only when it fires: reads move a stamp, not the timer.
  void checkHealth() {
    const auto now = Clock::now();
    if (pingOut_) {
      if (now - pingSentAt_ >= pingTimeout_) return lost("no answer to the health ping");
      return armHealth(pingSentAt_ + pingTimeout_);
    }
    if (now - lastRead_ < pingAfter_) return armHealth(lastRead_ + pingAfter_);
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0)
      return lost("cannot send a health ping");
    pingOut_ = true;
    pingSentAt_ = now;
    flushSoon();
    armHealth(pingSentAt_ + pingTimeout_);
  }

  void lost(const std::string& reason) {
    if (state_ == State::Closed) return;
    const bool wasReady = state_ == State::Ready || state_ == State::Draining;
    close();
    if (auto owner = owner_.lock()) owner->connectionLost(*this, reason, wasReady);
  }

  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  // Streams are found by id, not through nghttp2's stream data: an abandoned request is gone from
  // this map at once, whatever nghttp2 still holds of it.
  static Exchange* exchangeOf(void* user, int32_t stream) {
    auto& c = of(user);
    auto it = c.streams_.find(stream);
    return it == c.streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Exchange* ex = exchangeOf(user, f->hd.stream_id);
    if (ex && !ex->replyStarted) {
      ex->replyStarted = true;
      if (ex->request.trace) ex->firstByteAt = Clock::now();
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* user) {
    Exchange* ex = exchangeOf(user, f->hd.stream_id);
    if (!ex) return 0;
    if (!withinHeaderCap(*ex, nameLength, valueLength))
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      long status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      // An interim (1xx) reply is not the reply: its headers are dropped with it.
      if (status >= 200) ex->reply.headers.clear();
      ex->reply.status = status;
      return 0;
    }
    if (!n.empty() && n[0] == ':') return 0;
    ex->reply.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data,
                    size_t len, void* user) {
    if (Exchange* ex = exchangeOf(user, stream); ex && withinBodyCap(session, *ex, len))
      ex->reply.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
    noteOwnEnd(f, user);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (Exchange* ex = exchangeOf(user, f->hd.stream_id)) {
      // Framed while held is not sent yet: a connection lost before the hold's end leaves the
      // request free to go on the next one.
      if (Connection& c = of(user); c.held_) {
        c.framedWhileHeld_.push_back(f->hd.stream_id);
        return 0;
      }
      ex->onWire = true;
      if (ex->request.trace) ex->leftAt = Clock::now();
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    noteEndStream(f, user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      // Streams up to its last id still complete here; nghttp2 closes the others (refused).
      Connection& c = of(user);
      if (c.state_ == State::Ready) {
        c.state_ = State::Draining;
        if (auto owner = c.owner_.lock()) owner->connectionDraining(c);
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    Exchange* ex = exchangeOf(user, stream);
    if (!ex) return 0;
    Connection& c = of(user);
    c.streams_.erase(stream);
    --c.open_;
    auto owner = c.owner_.lock();
    if (!owner) return 0;
    if (ex->request.trace) ex->endAt = Clock::now();
    ex->conn.reset();  // the connection outlives this callback: nghttp2 holds `this`
    if (code == NGHTTP2_NO_ERROR && ex->reply.status >= 200 && ex->endStream) {
      owner->succeed(ex);
    } else if (!ex->endedByUs.empty()) {
      owner->finish(ex, Error{"http", ex->endedByUs});
    } else if (code == NGHTTP2_REFUSED_STREAM && !ex->replyStarted) {
      // Refused or above a GOAWAY's last stream id: the server did not process it, so it may go
      // again whatever its method.
      if (ex->unprocessedResends < kMaxUnprocessedResends) {
        ++ex->unprocessedResends;
        owner->retry(ex);
      } else {
        owner->finish(ex, Error{"http", "the server refused the request unprocessed " +
                                            std::to_string(ex->unprocessedResends + 1) +
                                            " times; not sent again"});
      }
    } else {
      owner->finish(ex, Error{"http", incompleteReply(*ex, code)});
    }
    return 0;
  }

  static std::string incompleteReply(const Exchange& ex, uint32_t code) {
    const std::string how =
        code == NGHTTP2_NO_ERROR
            ? std::string("the server ended the stream")
            : std::string("the server reset the stream (") + nghttp2_http2_strerror(code) + ")";
    if (ex.reply.status >= 200) return how + " before the reply was complete";
    return how + (ex.replyStarted ? " before the reply's headers" : " without a reply");
  }

  static void noteEndStream(const nghttp2_frame* f, void* user) {
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) ||
        !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return;
    if (Exchange* ex = exchangeOf(user, f->hd.stream_id)) ex->endStream = true;
  }

  static bool withinHeaderCap(Exchange& ex, size_t nameLength, size_t valueLength) {
    ex.headerBytes += nameLength + valueLength + 32;
    if (++ex.headerCount <= kMaxReplyHeaders && ex.headerBytes <= kMaxReplyHeaderBytes) return true;
    // nghttp2 resets the stream on the failure returned for this, and reads the rest of the
    // header block only to keep the compression state.
    ex.endedByUs = "the reply's headers exceed " + std::to_string(kMaxReplyHeaders) +
                   " fields or " + std::to_string(kMaxReplyHeaderBytes >> 10) +
                   " KiB; salvo reset the stream";
    return false;
  }

  static bool withinBodyCap(nghttp2_session* session, Exchange& ex, size_t length) {
    if (!ex.endedByUs.empty()) return false;  // cut off already: the rest is dropped
    if (ex.reply.body.size() + length <= kMaxReplyBody) return true;
    ex.endedByUs = replyBodyTooLarge() + "; salvo reset the stream";
    ex.reply.body = std::string();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, ex.stream, NGHTTP2_CANCEL);
    return false;
  }

  // The peer broke the protocol: nghttp2 resets the stream or ends the connection for it next.
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int libError, void* user) {
    of(user).invalidWhy_ = nghttp2_strerror(libError);
    return 0;
  }

  // A GOAWAY or a reset that salvo itself sends (nghttp2 does, on a peer's protocol error): the
  // stream's error says so, and the connection ends as soon as this send is done.
  static void noteOwnEnd(const nghttp2_frame* f, void* user) {
    Connection& c = of(user);
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      Exchange* ex = exchangeOf(user, f->hd.stream_id);
      if (!ex || !ex->endedByUs.empty()) return;
      ex->endedByUs = std::string("salvo reset the stream (") +
                      nghttp2_http2_strerror(f->rst_stream.error_code) + ")";
      if (!c.invalidWhy_.empty()) ex->endedByUs += ": the reply broke HTTP/2: " + c.invalidWhy_;
      c.invalidWhy_.clear();
      return;
    }
    if (f->hd.type != NGHTTP2_GOAWAY || !c.endedByUs_.empty()) return;
    std::string why = nghttp2_http2_strerror(f->goaway.error_code);
    if (f->goaway.opaque_data_len > 0)
      why += ": " + std::string(reinterpret_cast<const char*>(f->goaway.opaque_data),
                                f->goaway.opaque_data_len);
    else if (!c.invalidWhy_.empty())
      why += ": " + c.invalidWhy_;
    c.endedByUs_ = ownEnd("the server broke HTTP/2 (" + why + ")");
    asio::post(c.socket_.get_executor(), [self = c.shared_from_this()] { self->endAfterGoaway(); });
  }

  static std::string ownEnd(const std::string& why) { return "salvo ended the connection: " + why; }

  // Nothing more comes of a connection after salvo's GOAWAY: it ends now, its GOAWAY written if
  // the socket takes it at once and no hold keeps frames back.
  void endAfterGoaway() {
    if (state_ == State::Closed) return;
    if (!held_ && !blocked_ && outAt_ < out_.size()) writeOut();
    lost(endedByUs_);
  }

  // A request nghttp2 could not start (after a GOAWAY, say) never reached the wire: it moves to
  // a new connection whatever its method.
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* f, int, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Exchange* ex = exchangeOf(user, f->hd.stream_id);
    if (!ex) return 0;
    Connection& c = of(user);
    c.streams_.erase(f->hd.stream_id);
    --c.open_;
    ex->conn.reset();
    if (auto owner = c.owner_.lock()) {
      if (c.state_ == State::Ready) {
        c.state_ = State::Draining;
        owner->connectionDraining(c);
      }
      owner->retry(ex);
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Exchange* ex = exchangeOf(user, stream);
    if (!ex || !ex->request.body) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::string& body = *ex->request.body;
    const size_t n = std::min(length, body.size() - ex->bodySent);
    std::memcpy(buf, body.data() + ex->bodySent, n);
    ex->bodySent += n;
    if (ex->bodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::weak_ptr<Http2Client> owner_;
  asio::ip::tcp::endpoint endpoint_;
  std::string serverName_;
  asio::ip::tcp::socket socket_;
  SSL_CTX* tls_;
  SSL* ssl_ = nullptr;
  asio::steady_timer connectTimer_;
  asio::steady_timer health_;
  std::chrono::milliseconds pingAfter_;
  std::chrono::milliseconds pingTimeout_;
  nghttp2_session* session_ = nullptr;
  State state_ = State::Connecting;
  std::string out_;
  size_t outAt_ = 0;  // written so far
  std::array<uint8_t, 16 * 1024 + 512> in_{};
  bool blocked_ = false;  // the socket took less than was written: waiting until it is writable
  bool held_ = false;     // a hold of the client's: frames wait in out_
  std::vector<int32_t> framedWhileHeld_;
  bool flushPosted_ = false;
  Clock::time_point lastWrite_;
  bool pingOut_ = false;
  int open_ = 0;
  std::unordered_map<int32_t, Exchange*> streams_;
  Clock::time_point lastRead_, pingSentAt_;
  std::string invalidWhy_;  // what the peer's last invalid frame was, until salvo's answer to it
  std::string endedByUs_;   // why salvo sent GOAWAY, once it did
};

Http2Client::Http2Client(asio::io_context& loop, ClientOptions options)
    : loop_(loop),
      options_(std::move(options)),
      tls_(asio::ssl::context::tls_client),
      endpoint_(parseAddress(options_.pinnedAddress)),
      deadlineTimer_(loop) {
  tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  std::error_code ec;
  useSharedTrustStore(tls_.native_handle(), options_.caFile);
  tls_.set_verify_mode(asio::ssl::verify_peer, ec);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls_.native_handle(), kAlpn, sizeof kAlpn);
  if (endpoint_) remoteText_ = addressText(endpoint_->address().to_string(), endpoint_->port());
}

Http2Client::~Http2Client() {
  // Connections may still have reads or writes pending on the loop: end them there.
  std::vector<std::shared_ptr<Connection>> all = std::move(draining_);
  if (current_) all.push_back(std::move(current_));
  if (!all.empty())
    asio::post(loop_, [all = std::move(all)] {
      for (const auto& c : all) c->close();
    });
}

asio::awaitable<Result<HttpReply>> Http2Client::send(HttpRequest request) {
  auto ex = std::make_unique<Exchange>();
  ex->askedAt = Clock::now();
  if (request.method.empty() || !validHeaderName(request.method))
    co_return Error{"http", "invalid method"};
  auto url = parseUrl(request.url);
  if (!url) co_return Error{"http", "not an https URL: " + request.url};
  if (!endpoint_) co_return Error{"http", "not an address: " + options_.pinnedAddress};
  ex->url = std::move(*url);
  if (auto problem = requestHeaders(options_.defaultHeaders, request, ex->headers);
      !problem.empty())
    co_return Error{"http", problem};
  for (auto& h : ex->headers) h.name = lower(std::move(h.name));
  std::erase_if(ex->headers, [](const Header& h) { return droppedOnHttp2(h.name); });
  ex->request = std::move(request);
  if (ex->request.priority == Priority::Bulk && !bulkRoom()) co_return bulkSkipped();

  auto initiate = [this, &ex](auto handler) {
    using H = decltype(handler);
    ex->completion = std::make_unique<CompletionFor<H>>(std::move(handler));
    ex->id = nextId_++;
    ex->deadline = ex->askedAt + options_.timeout;
    Exchange* raw = ex.get();
    live_.emplace(raw->id, std::move(ex));
    deadlines_.emplace_back(raw->deadline, raw->id);
    armDeadline();
    dispatch(raw);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpReply>)>(
      initiate, asio::use_awaitable);
}

void Http2Client::dispatch(Exchange* ex) {
  ex->reused = false;
  if (!current_ || !current_->usable()) {
    if (current_) draining_.push_back(std::move(current_));
    std::erase_if(draining_, [](const auto& c) { return c->closed(); });
    const std::string name = options_.tlsServerName.empty() ? ex->url.host : options_.tlsServerName;
    current_ = std::make_shared<Connection>(*this, *endpoint_, name);
    current_->hold(holds_ > 0);
    pending_.push_back(ex->id);
    current_->start();
    return;
  }
  if (!current_->ready()) {
    pending_.push_back(ex->id);
    return;
  }
  ex->reused = true;
  current_->submit(ex);
}

// Streams are counted from submission to close, so nghttp2's own queue (past the server's limit)
// only ever holds Normal requests, in hand-over order: nothing Bulk is ever ahead of an order.
// While a connection is dialled, the first Bulk request may wait for it with the others.
bool Http2Client::bulkRoom() const {
  if (!pending_.empty()) return false;
  if (!current_ || !current_->ready()) return true;
  return current_->openStreams() + 1 + reserve_ <= current_->streamLimit();
}

std::shared_ptr<void> Http2Client::holdWrites() {
  if (holds_++ == 0) holdAll(true);
  // Any non-null pointer: the token only carries the deleter that ends the hold.
  return std::shared_ptr<void>(this, [weak = weak_from_this()](void*) {
    if (auto self = weak.lock(); self && --self->holds_ == 0) self->holdAll(false);
  });
}

void Http2Client::holdAll(bool on) {
  if (current_) current_->hold(on);
  for (const auto& c : draining_) c->hold(on);
}

void Http2Client::connectionReady(Connection& conn) {
  if (&conn != current_.get()) return;
  std::vector<uint64_t> waiting;
  std::swap(waiting, pending_);
  for (uint64_t id : waiting)
    if (auto it = live_.find(id); it != live_.end()) conn.submit(it->second.get());
}

void Http2Client::connectionDraining(Connection& conn) {
  if (&conn == current_.get()) draining_.push_back(std::move(current_));
}

void Http2Client::connectionLost(Connection& conn, const std::string& reason, bool wasReady) {
  auto keep = conn.shared_from_this();
  if (&conn == current_.get()) current_.reset();
  std::erase_if(draining_, [&](const auto& c) { return c.get() == &conn; });
  if (!wasReady) {
    // Never up: whoever waited for it learns why, and nobody dials again in a loop.
    std::vector<uint64_t> waiting;
    std::swap(waiting, pending_);
    for (uint64_t id : waiting)
      if (auto it = live_.find(id); it != live_.end())
        finish(it->second.get(), Error{"http", reason});
    return;
  }
  std::vector<Exchange*> on;
  for (auto& [id, ex] : live_)
    if (ex->conn.get() == &conn) on.push_back(ex.get());
  std::sort(on.begin(), on.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (Exchange* ex : on) {
    ex->conn.reset();
    // A GET that was on the wire goes again only from a connection that had served before: an
    // idle connection's death can cross a request, a fresh one's reset is the answer.
    if (!ex->onWire ||
        (ex->reused && !ex->replyStarted && replayable(ex->request) && !ex->resent)) {
      ex->resent = ex->resent || ex->onWire;
      ex->onWire = false;
      retry(ex);
    } else if (!ex->replyStarted) {
      finish(ex, Error{"http", reason + "; the request was sent, not sent again"});
    } else {
      finish(ex, Error{"http", reason + " before the reply was complete"});
    }
  }
}

void Http2Client::retry(Exchange* ex) {
  ex->stream = 0;
  ex->bodySent = 0;
  ex->reply = HttpReply{};
  ex->replyStarted = false;
  ex->endStream = false;
  ex->headerCount = ex->headerBytes = 0;
  ex->endedByUs.clear();
  // Posted: a retry can come from inside the old session's callbacks.
  asio::post(loop_, [self = shared_from_this(), id = ex->id] {
    auto it = self->live_.find(id);
    if (it == self->live_.end()) return;
    // A Bulk request sent again keeps its rule: it never takes a stream kept for the orders.
    if (it->second->request.priority == Priority::Bulk && !self->bulkRoom())
      self->finish(it->second.get(), bulkSkipped());
    else
      self->dispatch(it->second.get());
  });
}

void Http2Client::succeed(Exchange* ex) {
  HttpReply reply = std::move(ex->reply);
  if (ex->request.trace) {
    Trace t;
    const Stamp left = ex->leftAt == Stamp{} ? ex->askedAt : ex->leftAt;
    const Stamp first = ex->firstByteAt == Stamp{} ? ex->endAt : ex->firstByteAt;
    t.total = between(ex->askedAt, ex->endAt);
    t.connect = between(ex->askedAt, left);
    t.server = between(left, first);
    t.response = between(first, ex->endAt);
    t.reused = ex->reused;
    t.wasIdle = ex->reused && !ex->sharedConnection;
    t.remoteAddr = remoteText_;
    reply.trace = std::move(t);
  }
  finish(ex, std::move(reply));
}

void Http2Client::finish(Exchange* ex, Result<HttpReply> result) {
  auto it = live_.find(ex->id);
  if (it == live_.end()) return;
  std::unique_ptr<Exchange> owned = std::move(it->second);
  live_.erase(it);
  owned->completion->complete(std::move(result));
}

void Http2Client::armDeadline() {
  if (deadlineArmed_ || deadlines_.empty()) return;
  deadlineArmed_ = true;
  deadlineTimer_.expires_at(deadlines_.front().first);
  deadlineTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->deadlineArmed_ = false;
    self->expire();
  });
}

// Deadlines come in send() order (one timeout per client), so one timer walks them.
void Http2Client::expire() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const uint64_t id = deadlines_.front().second;
    deadlines_.pop_front();
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    Exchange* ex = it->second.get();
    if (auto conn = ex->conn) conn->cancel(ex);
    ex->conn.reset();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
    finish(ex, Error{"http", "no reply within " + std::to_string(ms.count()) + " ms"});
  }
  while (!deadlines_.empty() && !live_.count(deadlines_.front().second)) deadlines_.pop_front();
  armDeadline();
}

bool usesHttp2Engine(const ClientOptions& options) {
  return options.transport == Transport::PinnedHttp2 && options.proxy.empty() &&
         !options.pinnedAddress.empty() && !options.viaLibcurl;
}

std::shared_ptr<Engine> makeHttp2Engine(asio::io_context& loop, ClientOptions options) {
  return std::make_shared<Http2Client>(loop, std::move(options));
}

}  // namespace net::detail
