#pragma once
/// SNTP client: one version-4 exchange over UDP on the network loop, giving the clock offset.
// Written by hand: the exchange is one 48-byte datagram each way, and no Debian library offers
// an SNTP client that runs on an event loop (they block a thread, or discipline the system clock
// instead of reporting the offset).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace net {

/// The result of one exchange.
struct SntpSample {
  std::chrono::nanoseconds offset{0};  // server time − local time: positive when we are behind
  std::chrono::nanoseconds delay{0};   // round trip without the server's own holding time
};

namespace sntp {

constexpr size_t kPacketSize = 48;
using Packet = std::array<uint8_t, kPacketSize>;

/// Unix time in nanoseconds to the 64-bit NTP timestamp (seconds since 1900 and 2^-32 s).
uint64_t toNtp(int64_t unixNs);
/// The inverse; NTP seconds with the top bit clear are read as the era after 2036.
int64_t fromNtp(uint64_t ntp);

/// A client request (LI 0, version 4, mode 3) carrying `transmit` as its transmit timestamp.
Packet makeRequest(uint64_t transmit);

/// Whether a datagram answers our request: a server reply (mode 4) of at least 48 bytes whose
/// originate timestamp echoes the `sent` transmit timestamp. Anything else is not ours to trust
/// and is dropped, so a forged or stale datagram cannot take the place of the real reply.
runtime::Result<void> matchesRequest(std::span<const uint8_t> reply, uint64_t sent);

/// The longest round trip a sample may take: the true offset lies anywhere within half the
/// round trip of the measured one, so a slower exchange says too little to be used.
constexpr std::chrono::milliseconds kMaxDelay{500};

/// Checks a reply that answers our request (version 4, a synchronised server of stratum 1–15
/// whose own distance to its reference is under a second, non-zero receive and transmit times,
/// a round trip of 0 to `maxDelay`) and computes offset and
/// delay from it, with `t1Ns` and `t4Ns` the local send and receive times in Unix nanoseconds:
/// offset = ((t2 − t1) + (t3 − t4)) / 2, delay = (t4 − t1) − (t3 − t2).
runtime::Result<SntpSample> readReply(std::span<const uint8_t> reply, int64_t t1Ns, int64_t t4Ns,
                                      std::chrono::nanoseconds maxDelay = kMaxDelay);

/// The kiss code of a kiss-o'-death reply (stratum 0: four ASCII letters in the reference id,
/// such as "RATE" or "DENY"); empty for any other reply.
std::string kissCode(std::span<const uint8_t> reply);

}  // namespace sntp

/// Measures the local clock's offset to one NTP server. Use from coroutines on the loop that
/// owns it, one query at a time.
class SntpClient {
 public:
  /// `server` is "host:port", "host" (port 123) or "[v6]:port"; the host name is resolved
  /// through the system's configuration and kept until an exchange fails. The local send and
  /// receive times and the timeout are read from `clock`.
  SntpClient(asio::io_context& loop, std::string server,
             std::chrono::milliseconds timeout = std::chrono::milliseconds{5000},
             std::shared_ptr<runtime::Clock> clock = runtime::systemClock());

  /// One exchange; no valid reply within the timeout (name resolution included) is an Error.
  asio::awaitable<runtime::Result<SntpSample>> query();

  const std::string& server() const { return server_; }
  /// The kiss code of the last query's reply when the server sent a kiss-o'-death that echoed
  /// our request; empty otherwise.
  const std::string& kissCode() const { return kiss_; }

 private:
  asio::awaitable<runtime::Result<asio::ip::udp::endpoint>> endpoint(runtime::SteadyPoint deadline);
  asio::awaitable<runtime::Result<SntpSample>> exchange(asio::ip::udp::endpoint to,
                                                        runtime::SteadyPoint deadline);
  int64_t unixNowNs() const;

  asio::io_context& loop_;
  std::string server_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<runtime::Clock> clock_;
  std::optional<asio::ip::udp::endpoint> resolved_;
  std::string kiss_;
  std::mt19937_64 random_;
};

}  // namespace net
