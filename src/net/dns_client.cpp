#include "net/dns_client.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace net {
namespace {

using Addresses = std::vector<std::string>;
using LookupResult = runtime::Result<Addresses>;
using std::chrono::milliseconds;

runtime::Error dnsError(std::string message) {
  return runtime::Error{"dns", std::move(message)};
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

/// "1.2.3.4:53", "1.2.3.4", "[::1]:53" or "::1" as a c-ares server entry.
runtime::Result<ares_addr_port_node> parseResolver(std::string_view text) {
  auto bad = [&] { return dnsError("resolver \"" + std::string(text) + "\" is not ip:port"); };
  std::string host(text);
  int port = 53;
  auto takePort = [&](std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    port = value;
    return value > 0 && value <= 65535;
  };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad();
    host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !takePort(rest.substr(1)))) return bad();
  } else if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                          text.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    if (!takePort(text.substr(colon + 1))) return bad();
  }
  ares_addr_port_node node{};
  node.udp_port = port;
  node.tcp_port = port;
  if (inet_pton(AF_INET, host.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
  } else {
    return bad();
  }
  return node;
}

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

class AresLookup;

/// The lookups of one sweep that ask the same resolver. A host that refuses one of them refuses
/// them all, but it does not say so for every datagram (hosts ration the ICMP that carries a
/// refusal, and a send can swallow the one meant for an earlier query): the first refusal ends
/// the others at once.
struct ResolverPeers {
  std::vector<std::weak_ptr<AresLookup>> lookups;
  bool refused = false;
};

/// One getaddrinfo on its own channel. c-ares tells us which sockets it wants watched through
/// the socket state callback; we watch them with asio and hand readiness back through
/// ares_process_fd, and one timer follows ares_timeout. Completion is posted to the loop, never
/// run inside c-ares, and the channel is destroyed from the loop once the answer is out.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
 public:
  using Done = std::function<void(LookupResult)>;

  AresLookup(asio::io_context& loop, milliseconds limit, std::shared_ptr<ResolverPeers> peers)
      : loop_(loop), limit_(limit), peers_(std::move(peers)), aresTimer_(loop), deadline_(loop) {}

  ~AresLookup() {
    finished_ = true;  // ares_destroy reports pending queries; nobody is listening any more
    shutdown();
  }

  AresLookup(const AresLookup&) = delete;
  AresLookup& operator=(const AresLookup&) = delete;

  void start(const std::string& host, const std::string& resolver, Done done) {
    done_ = std::move(done);
    host_ = host;
    resolver_ = resolver.empty() ? "the system resolver" : resolver;

    std::optional<ares_addr_port_node> server;
    if (!resolver.empty()) {
      auto parsed = parseResolver(resolver);
      if (!parsed) return finish(parsed.error());
      server = *parsed;
    }
    if (peers_ && peers_->refused) return finish(failure(ARES_ECONNREFUSED));

    initLibrary();
    ares_options opts{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    opts.sock_state_cb = &AresLookup::onSockState;
    opts.sock_state_cb_data = this;
    // The machine's resolv.conf names other servers and search domains: for a chosen resolver
    // only DNS is asked, the name exactly as given, once, within our limit.
    char dnsOnly[] = "b";
    char filesThenDns[] = "fb";
    opts.lookups = server ? dnsOnly : filesThenDns;
    if (server) {
      mask |= ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
      opts.flags = ARES_FLAG_NOSEARCH;
      opts.timeout = static_cast<int>(limit_.count());
      opts.tries = 1;
    }
    if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return finish(dnsError(std::string("cannot make a resolver: ") + ares_strerror(rc)));
    }
    if (server) {
      if (int rc = ares_set_servers_ports(channel_, &*server); rc != ARES_SUCCESS) {
        return finish(
            dnsError(std::string("cannot use resolver ") + resolver_ + ": " + ares_strerror(rc)));
      }
      // Our own socket calls, to see the refusals that c-ares reads and forgets.
      ares_set_socket_functions(channel_, &kSockets, this);
    }

    deadline_.expires_after(limit_);
    deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->onDeadline();
    });

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Keep the resolver's order: the sort would reorder by local routing (RFC 6724).
    hints.ai_flags = server ? ARES_AI_NOSORT : 0;
    ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &AresLookup::onAddrInfo, this);
    afterProcess();
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    uint64_t id = 0;  // socket numbers are reused: a wait checks it still watches the same one
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
  };

  static void onSockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresLookup*>(data)->watch(fd, readable != 0, writable != 0);
  }

  // The socket calls of a channel with a chosen resolver. c-ares configures no socket it did not
  // make itself, so they are made non-blocking here (and TCP without Nagle, as c-ares does).
  // A refusal reaches c-ares on whichever call comes next: when that is the send of the second
  // query, c-ares fails that query alone and waits out its limit for the first, whose refusal
  // the send took. Seen here, one refusal ends the lookup and its peers at once.
  static ares_socket_t openSocket(int domain, int type, int protocol, void*) {
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    if (type == SOCK_STREAM) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
  }
  static int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
  static int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t len, void* data) {
    return noted(::connect(fd, to, len), data);
  }
  static ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags,
                                  sockaddr* from, ares_socklen_t* fromLen, void* data) {
    return noted(::recvfrom(fd, buf, len, flags, from, fromLen), data);
  }
  static ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int count, void* data) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return noted(::sendmsg(fd, &msg, MSG_NOSIGNAL), data);
  }
  // Passes a call's result through, errno untouched, after looking for a refusal.
  template <class R>
  static R noted(R result, void* data) {
    if (result < 0 && errno == ECONNREFUSED) {
      const int saved = errno;
      static_cast<AresLookup*>(data)->refused();
      errno = saved;
    }
    return result;
  }
  static constexpr ares_socket_functions kSockets = {&openSocket, &closeSocket, &connectSocket,
                                                     &receiveFrom, &sendVector};

  void refused() {
    giveUp(refusedText());
    if (!peers_ || peers_->refused) return;
    peers_->refused = true;
    for (auto& weak : peers_->lookups)
      if (auto peer = weak.lock(); peer && peer.get() != this) peer->giveUp(refusedText());
  }
  static std::string refusedText() { return "connection refused"; }

  static void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* self = static_cast<AresLookup*>(arg);
    if (status == ARES_SUCCESS && res != nullptr) {
      Addresses found;
      for (auto* node = res->nodes; node != nullptr; node = node->ai_next) {
        if (node->ai_addr != nullptr) found.push_back(addressText(node->ai_addr));
      }
      ares_freeaddrinfo(res);
      return self->finish(std::move(found));
    }
    if (res != nullptr) ares_freeaddrinfo(res);
    self->finish(self->failure(status));
  }

  runtime::Error failure(int status) const {
    std::string why;
    if (status == ARES_ECANCELLED && !giveUpReason_.empty()) {
      why = giveUpReason_;
    } else if (status == ARES_ECONNREFUSED) {
      why = refusedText();
    } else if (status == ARES_ETIMEOUT || (status == ARES_ECANCELLED && deadlineHit_)) {
      why = "no answer within " + std::to_string(limit_.count()) + "ms";
    } else if (status == ARES_ENOTFOUND) {
      why = "no such host";
    } else if (status == ARES_SUCCESS) {
      why = "no address";
    } else {
      why = ares_strerror(status);
    }
    return dnsError("lookup " + host_ + " on " + resolver_ + ": " + why);
  }

  void watch(ares_socket_t fd, bool read, bool write) {
    if (!read && !write) {
      if (auto it = watches_.find(fd); it != watches_.end()) {
        forget(it->second);
        watches_.erase(it);
      }
      return;
    }
    auto& w = watches_[fd];
    if (!w.descriptor) {
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(loop_);
      w.id = ++nextWatchId_;
      asio::error_code ec;
      w.descriptor->assign(fd, ec);
      if (ec) {
        // Unwatchable: give the lookup up rather than wait for its limit.
        watches_.erase(fd);
        giveUp("cannot watch its socket: " + ec.message());
        return;
      }
    }
    w.wantRead = read;
    w.wantWrite = write;
    // Waits are armed after c-ares returns (afterProcess), never from inside its callback.
  }

  // c-ares owns the socket: stop watching it without closing it.
  static void forget(Watch& w) {
    asio::error_code ignored;
    w.descriptor->cancel(ignored);
    w.descriptor->release();
  }

  void arm(ares_socket_t fd, Watch& w) {
    auto self = shared_from_this();
    if (w.wantRead && !w.reading) {
      w.reading = true;
      // asio's epoll is edge-triggered: data that arrived before the wait would not wake it.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        asio::post(loop_, [self, fd, id = w.id] { self->onReady(fd, id, true, {}); });
      } else {
        w.descriptor->async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self, fd, id = w.id](const asio::error_code& ec) { self->onReady(fd, id, true, ec); });
      }
    }
    if (w.wantWrite && !w.writing) {
      w.writing = true;
      w.descriptor->async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self, fd, id = w.id](const asio::error_code& ec) { self->onReady(fd, id, false, ec); });
    }
  }

  void onReady(ares_socket_t fd, uint64_t id, bool read, const asio::error_code& ec) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.id != id) return;
    (read ? it->second.reading : it->second.writing) = false;
    if (ec == asio::error::operation_aborted || channel_ == nullptr) return;
    if (read ? it->second.wantRead : it->second.wantWrite) {
      ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    }
    afterProcess();
  }

  void onAresTimer() {
    if (channel_ == nullptr) return;
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    afterProcess();
  }

  void onDeadline() {
    if (finished_ || channel_ == nullptr) return;
    deadlineHit_ = true;
    ares_cancel(channel_);
    afterProcess();
  }

  // Ends the lookup with `why` from the loop, never from inside c-ares; the first reason stays.
  void giveUp(std::string why) {
    if (finished_ || !giveUpReason_.empty()) return;
    giveUpReason_ = std::move(why);
    asio::post(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->abandon();
    });
  }

  void abandon() {
    if (finished_ || channel_ == nullptr) return;
    ares_cancel(channel_);
    afterProcess();
  }

  // After every call into c-ares: arm the waits it now wants and follow its next timeout.
  void afterProcess() {
    if (finished_ || channel_ == nullptr) return;
    for (auto& [fd, w] : watches_) arm(fd, w);
    timeval tv{};
    if (timeval* next = ares_timeout(channel_, nullptr, &tv); next != nullptr) {
      aresTimer_.expires_after(std::chrono::seconds(next->tv_sec) +
                               std::chrono::microseconds(next->tv_usec));
      aresTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->onAresTimer();
      });
    } else {
      aresTimer_.cancel();
    }
  }

  void finish(LookupResult result) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    aresTimer_.cancel();
    asio::post(loop_, [self = shared_from_this(), result = std::move(result)]() mutable {
      self->shutdown();
      auto done = std::move(self->done_);
      done(std::move(result));
    });
  }

  void shutdown() {
    if (channel_ != nullptr) {
      ares_channel channel = channel_;
      ares_destroy(channel);  // closes its sockets; the state callback forgets them first
      channel_ = nullptr;
    }
    for (auto& [fd, w] : watches_) forget(w);
    watches_.clear();
  }

  asio::io_context& loop_;
  milliseconds limit_;
  std::shared_ptr<ResolverPeers> peers_;  // null for a lookup of its own
  asio::steady_timer aresTimer_;
  asio::steady_timer deadline_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
  uint64_t nextWatchId_ = 0;
  std::string host_;
  std::string resolver_;
  Done done_;
  bool finished_ = false;
  bool deadlineHit_ = false;
  std::string giveUpReason_;  // why the lookup was given up before c-ares ended it
};

void startLookup(asio::io_context& loop, const std::string& host, const std::string& resolver,
                 milliseconds timeout, AresLookup::Done done,
                 std::shared_ptr<ResolverPeers> peers = nullptr) {
  auto lookup = std::make_shared<AresLookup>(loop, timeout, peers);
  if (peers) peers->lookups.push_back(lookup);
  lookup->start(host, resolver, std::move(done));
}

template <class Token>
auto asyncLookup(asio::io_context& loop, std::string host, std::string resolver,
                 milliseconds timeout, Token&& token) {
  return asio::async_initiate<Token, void(LookupResult)>(
      [&loop](auto handler, std::string h, std::string r, milliseconds t) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        startLookup(loop, h, r, t, [&loop, shared](LookupResult result) {
          auto ex = asio::get_associated_executor(*shared, loop.get_executor());
          asio::dispatch(
              ex, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        });
      },
      token, std::move(host), std::move(resolver), timeout);
}

/// `count` lookups through every resolver, all at once; completes with their results by
/// resolver, then by query. The first query of every resolver is started before the second of
/// any, so that each host is asked before any is asked twice.
template <class Token>
auto asyncLookupAll(asio::io_context& loop, std::string host, std::vector<std::string> resolvers,
                    int count, milliseconds timeout, Token&& token) {
  return asio::async_initiate<Token, void(std::vector<LookupResult>)>(
      [&loop](auto handler, std::string h, std::vector<std::string> rs, int n, milliseconds t) {
        using Handler = decltype(handler);
        struct Batch {
          explicit Batch(Handler hd) : handler(std::move(hd)) {}
          Handler handler;
          std::vector<std::optional<LookupResult>> slots;
          size_t pending = 0;
        };
        auto batch = std::make_shared<Batch>(std::move(handler));
        auto complete = [&loop, batch] {
          std::vector<LookupResult> out;
          out.reserve(batch->slots.size());
          for (auto& slot : batch->slots) out.push_back(std::move(*slot));
          auto ex = asio::get_associated_executor(batch->handler, loop.get_executor());
          asio::dispatch(
              ex, [batch, out = std::move(out)]() mutable { batch->handler(std::move(out)); });
        };
        const size_t perResolver = n > 0 ? static_cast<size_t>(n) : 0;
        if (perResolver == 0 || rs.empty()) {
          asio::post(loop, complete);
          return;
        }
        batch->slots.resize(rs.size() * perResolver);
        batch->pending = batch->slots.size();
        std::map<std::string, std::shared_ptr<ResolverPeers>> peers;
        for (const auto& r : rs) peers.emplace(r, std::make_shared<ResolverPeers>());
        for (size_t q = 0; q < perResolver; ++q) {
          for (size_t r = 0; r < rs.size(); ++r) {
            const size_t slot = r * perResolver + q;
            startLookup(
                loop, h, rs[r], t,
                [batch, slot, complete](LookupResult result) {
                  batch->slots[slot] = std::move(result);
                  if (--batch->pending == 0) complete();
                },
                peers[rs[r]]);
          }
        }
      },
      token, std::move(host), std::move(resolvers), count, timeout);
}

}  // namespace

asio::awaitable<runtime::Result<std::vector<std::string>>> lookupHost(
    asio::io_context& loop, std::string host, std::string resolver,
    std::chrono::milliseconds timeout) {
  co_return co_await asyncLookup(loop, std::move(host), std::move(resolver), timeout,
                                 asio::use_awaitable);
}

asio::awaitable<DnsSweep> sweepResolvers(asio::io_context& loop, std::string host,
                                         std::vector<std::string> resolvers,
                                         DnsSweepOptions options) {
  const auto results = co_await asyncLookupAll(loop, host, resolvers, options.queriesPerResolver,
                                               options.timeout, asio::use_awaitable);
  DnsSweep sweep;
  std::unordered_set<std::string> seen;
  const size_t perResolver = resolvers.empty() ? 0 : results.size() / resolvers.size();
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string& resolver = resolvers[i / perResolver];
    if (!results[i]) {
      sweep.errors.push_back({resolver, static_cast<int>(i % perResolver), results[i].error()});
      continue;
    }
    for (const auto& address : results[i].value()) {
      if (seen.insert(address).second) sweep.addresses.push_back(address);
    }
  }
  co_return sweep;
}

}  // namespace net
