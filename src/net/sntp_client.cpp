#include "net/sntp_client.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dns_client.hpp"
#include "runtime/timers.hpp"

namespace net {
namespace sntp {
namespace {

constexpr uint64_t kUnixEpochInNtp = 2208988800ULL;  // 1970-01-01 in seconds since 1900
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kVersion = 4;
// A server farther than this from its reference clock (half its root delay plus its root
// dispersion) does not know the time well enough to fire by.
constexpr int64_t kMaxRootDistanceNs = kNsPerSecond;

uint64_t readTimestamp(std::span<const uint8_t> p, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | p[at + i];
  return v;
}

uint32_t readWord(std::span<const uint8_t> p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

void writeTimestamp(Packet& p, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

runtime::Error sntpError(std::string message) {
  return runtime::Error{"sntp", std::move(message)};
}

}  // namespace

uint64_t toNtp(int64_t unixNs) {
  const auto seconds = static_cast<uint64_t>(unixNs / kNsPerSecond);
  const auto ns = static_cast<uint64_t>(unixNs % kNsPerSecond);
  const uint64_t ntpSeconds = (seconds + kUnixEpochInNtp) & 0xffffffffULL;
  return (ntpSeconds << 32) | ((ns << 32) / kNsPerSecond);
}

int64_t fromNtp(uint64_t ntp) {
  const uint64_t ntpSeconds = ntp >> 32;
  const uint64_t fraction = ntp & 0xffffffffULL;
  // Era 0 ends in February 2036; a clear top bit means the next era (RFC 4330, section 3).
  const uint64_t era = (ntpSeconds & 0x80000000ULL) != 0 ? 0 : (1ULL << 32);
  const auto unixSeconds = static_cast<int64_t>(ntpSeconds + era - kUnixEpochInNtp);
  const auto ns = static_cast<int64_t>((fraction * kNsPerSecond + (1ULL << 31)) >> 32);
  return unixSeconds * kNsPerSecond + ns;
}

Packet makeRequest(uint64_t transmit) {
  Packet p{};
  p[0] = (0 << 6) | (kVersion << 3) | 3;  // no leap warning, version 4, client
  writeTimestamp(p, 40, transmit);
  return p;
}

runtime::Result<void> matchesRequest(std::span<const uint8_t> reply, uint64_t sent) {
  if (reply.size() < kPacketSize) {
    return sntpError("short reply of " + std::to_string(reply.size()) + " bytes");
  }
  if ((reply[0] & 0x7) != kModeServer) {
    return sntpError("reply in mode " + std::to_string(reply[0] & 0x7) + ", not server mode");
  }
  if (readTimestamp(reply, 24) != sent) {
    return sntpError("reply does not echo our transmit timestamp");
  }
  return {};
}

std::string kissCode(std::span<const uint8_t> reply) {
  if (reply.size() < kPacketSize || reply[1] != 0) return {};
  std::string code;
  for (size_t i = 12; i < 16 && reply[i] != 0; ++i) {
    // Printable ASCII only: the code goes into messages and the log as it stands.
    code += (reply[i] >= 0x20 && reply[i] < 0x7f) ? static_cast<char>(reply[i]) : '?';
  }
  return code;
}

runtime::Result<SntpSample> readReply(std::span<const uint8_t> reply, int64_t t1Ns, int64_t t4Ns,
                                      std::chrono::nanoseconds maxDelay) {
  if (reply.size() < kPacketSize) {
    return sntpError("short reply of " + std::to_string(reply.size()) + " bytes");
  }
  const int leap = reply[0] >> 6;
  const int version = (reply[0] >> 3) & 0x7;
  const int stratum = reply[1];
  if (version != kVersion) return sntpError("reply of version " + std::to_string(version));
  if (stratum == 0)
    return sntpError("server refused the query (kiss-o'-death " + kissCode(reply) + ")");
  if (leap == 3) return sntpError("server clock not synchronised");
  if (stratum > 15) return sntpError("server stratum " + std::to_string(stratum));
  // Root delay (signed) and dispersion, 16.16 seconds: how far the server is from its reference.
  const int64_t rootDelay = static_cast<int32_t>(readWord(reply, 4));
  const int64_t rootDispersion = readWord(reply, 8);
  const int64_t rootDistanceNs =
      ((rootDelay < 0 ? -rootDelay : rootDelay) / 2 + rootDispersion) * kNsPerSecond >> 16;
  if (rootDistanceNs > kMaxRootDistanceNs) {
    return sntpError("server root distance of " + std::to_string(rootDistanceNs / 1'000'000) +
                     " ms");
  }
  const uint64_t receive = readTimestamp(reply, 32);
  const uint64_t transmit = readTimestamp(reply, 40);
  if (transmit == 0) return sntpError("reply without a transmit time");
  if (receive == 0) return sntpError("reply without a receive time");
  const int64_t t2 = fromNtp(receive);
  const int64_t t3 = fromNtp(transmit);
  SntpSample sample;
  sample.offset = std::chrono::nanoseconds(((t2 - t1Ns) + (t3 - t4Ns)) / 2);
  sample.delay = std::chrono::nanoseconds((t4Ns - t1Ns) - (t3 - t2));
  // Below zero only when the server's stamps lie about how long it held the request (or
  // our clock stepped during the exchange); the tolerance covers the stamps' rounding.
  if (sample.delay < std::chrono::nanoseconds(-1000)) {
    return sntpError("round trip below zero (" + std::to_string(sample.delay.count()) + " ns)");
  }
  if (sample.delay > maxDelay) {
    return sntpError("round trip of " + std::to_string(sample.delay.count() / 1'000'000) +
                     " ms is too long to trust");
  }
  return sample;
}

}  // namespace sntp

namespace {

struct HostPort {
  std::string host;
  uint16_t port = 123;
};

runtime::Result<HostPort> splitServer(std::string_view text) {
  auto bad = runtime::Error{"sntp", "server \"" + std::string(text) + "\" is not host:port"};
  HostPort hp;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad;
    hp.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad;
      portText = rest.substr(1);
      if (portText.empty()) return bad;
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) {
      hp.host = std::string(text);  // a bare IPv6 address
    } else {
      hp.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
      if (portText.empty()) return bad;
    }
  } else {
    hp.host = std::string(text);
  }
  if (hp.host.empty()) return bad;
  if (!portText.empty()) {
    unsigned value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || value > 65535) return bad;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return bad;
    hp.port = static_cast<uint16_t>(value);
  }
  return hp;
}

std::string millis(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + "ms";
}

/// Reads one waiting datagram without blocking, with the kernel's receive time when it gave one
/// (it is taken when the datagram arrives, so a busy loop does not skew the offset).
struct Datagram {
  std::array<uint8_t, 512> bytes{};
  size_t size = 0;
  int64_t receivedNs = 0;  // Unix ns on the machine's wall clock; 0 when the kernel gave none
};

/// false: nothing waiting (or an error to report through `error`).
bool receiveNow(int fd, Datagram& out, int& error) {
  iovec iov{out.bytes.data(), out.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    error = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : errno;
    return false;
  }
  out.size = static_cast<size_t>(n);
  out.receivedNs = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.receivedNs = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return true;
}

/// Waits until the socket has something to read (true) or the clock reaches `deadline` (false).
asio::awaitable<bool> readableBefore(asio::ip::udp::socket& socket, runtime::Clock& clock,
                                     runtime::SteadyPoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code readEc;
  auto woke = co_await (socket.async_wait(asio::socket_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, readEc)) ||
                        runtime::sleepUntil(clock, deadline));
  co_return woke.index() == 0;
}

}  // namespace

SntpClient::SntpClient(asio::io_context& loop, std::string server,
                       std::chrono::milliseconds timeout, std::shared_ptr<runtime::Clock> clock)
    : loop_(loop),
      server_(std::move(server)),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : runtime::systemClock()),
      random_(std::random_device{}()) {}

int64_t SntpClient::unixNowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch())
      .count();
}

asio::awaitable<runtime::Result<SntpSample>> SntpClient::query() {
  const auto deadline = clock_->steadyNow() + timeout_;
  kiss_.clear();
  auto to = co_await endpoint(deadline);
  if (!to) co_return to.error();
  auto sample = co_await exchange(*to, deadline);
  if (!sample) resolved_.reset();  // the server may have moved: resolve again next time
  co_return sample;
}

asio::awaitable<runtime::Result<asio::ip::udp::endpoint>> SntpClient::endpoint(
    runtime::SteadyPoint deadline) {
  if (resolved_) co_return *resolved_;
  auto hp = splitServer(server_);
  if (!hp) co_return hp.error();
  asio::error_code ec;
  auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    resolved_ = asio::ip::udp::endpoint(literal, hp->port);
    co_return *resolved_;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->steadyNow());
  auto found =
      co_await lookupHost(loop_, hp->host, "", std::max(left, std::chrono::milliseconds{1}));
  if (!found) co_return runtime::Error{"sntp", found.error().text()};
  // IPv4 first: every public NTP pool serves it, while many hosts have no IPv6 route.
  for (bool wantV4 : {true, false}) {
    for (const auto& text : found.value()) {
      auto address = asio::ip::make_address(text, ec);
      if (!ec && address.is_v4() == wantV4) {
        resolved_ = asio::ip::udp::endpoint(address, hp->port);
        co_return *resolved_;
      }
    }
  }
  co_return runtime::Error{"sntp", "no address for " + hp->host};
}

asio::awaitable<runtime::Result<SntpSample>> SntpClient::exchange(asio::ip::udp::endpoint to,
                                                                  runtime::SteadyPoint deadline) {
  const auto failed = [&](const std::string& what, const asio::error_code& ec) {
    return runtime::Error{"sntp", what + " " + server_ + ": " + ec.message()};
  };

  // A fresh socket (and source port) per exchange: a late reply to an earlier query cannot
  // arrive on it, and connect() makes the kernel drop datagrams from anyone but the server.
  asio::ip::udp::socket socket(loop_);
  asio::error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec) socket.connect(to, ec);
  if (ec) co_return failed("cannot reach", ec);
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  // The transmit field only has to come back unchanged; random low bits (below 250 µs) make it
  // hard to guess, and the offset is computed from t1 as we keep it, not from the field.
  const uint64_t sent = sntp::toNtp(unixNowNs()) ^ (random_() & 0x000fffffULL);
  const auto request = sntp::makeRequest(sent);
  const int64_t t1 = unixNowNs();
  socket.send(asio::buffer(request), 0, ec);
  if (ec) co_return failed("cannot send to", ec);

  std::string rejected;  // why the last datagram that was not our answer was dropped
  // The kernel stamps arrivals on the machine's wall clock: comparable with t1 only when that is
  // the clock we read.
  const bool kernelStamps = clock_->live();
  // On the heap: g++ 12 misreports new/delete mismatches for large asio coroutine frames.
  auto datagram = std::make_unique<Datagram>();
  auto& d = *datagram;
  for (;;) {
    int error = 0;
    while (receiveNow(socket.native_handle(), d, error)) {
      const int64_t t4 = kernelStamps && d.receivedNs != 0 ? d.receivedNs : unixNowNs();
      std::span<const uint8_t> reply(d.bytes.data(), d.size);
      if (auto ours = sntp::matchesRequest(reply, sent); !ours) {
        rejected = ours.error().message;
        continue;
      }
      kiss_ = sntp::kissCode(reply);
      co_return sntp::readReply(reply, t1, t4);
    }
    if (error != 0) {
      // An ICMP "port unreachable" shows up here on a connected socket: nobody is listening.
      co_return failed("no reply from", asio::error_code(error, asio::system_category()));
    }
    if (!co_await readableBefore(socket, *clock_, deadline)) {
      std::string message = "no reply from " + server_ + " within " + millis(timeout_);
      if (!rejected.empty()) message += " (dropped a datagram: " + rejected + ")";
      co_return runtime::Error{"sntp", message};
    }
  }
}

}  // namespace net
