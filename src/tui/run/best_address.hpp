#pragma once
/// Best-address selection: the resolver sweep, the probes of every address, their ranking.
//
// A selection runs on the network loop. Its probes, its collector and its result all live on that
// one thread, so a probe hands its sample straight to the collector (a call, not a queue): the
// collector can never fall behind, and the result is complete at the selection's time, when the
// selection returns without waiting for a probe still in flight.
//
// Rankings go to the screens through IpResults, a "latest value" slot: publishing replaces the
// previous ranking and wakes every waiting reader, and never waits for one. A reader that was
// busy misses the rankings in between and gets the newest; a ranking nobody reads is simply
// replaced by the next (the health check shows none). Each published ranking is a snapshot that
// nobody changes afterwards, so a screen may read it on any thread while the collector goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include "net/dns_client.hpp"
#include "runtime/clock.hpp"
#include "service/profile.hpp"

namespace logger {
class Logger;
}
namespace runtime {
class ServiceClock;
}

namespace tui {

/// One service address and its delays within one selection.
struct IpResult {
  asio::ip::address Addr;
  std::chrono::nanoseconds CurrentDelay{0};  // the latest sample
  /// Integer mean of TotalDelay; the first sample alone until a second one arrives.
  std::chrono::nanoseconds AverageDelay{0};
  /// Samples after the first, oldest first, at most IpCollector's cap.
  std::deque<std::chrono::nanoseconds> TotalDelay;
};

/// Entries with a non-zero CurrentDelay, by AverageDelay ascending (equal averages in any order).
using Ranking = std::vector<IpResult>;

/// The collector of one selection: running averages per address and the current best.
class IpCollector {
 public:
  static constexpr std::size_t kHistory = 180;
  explicit IpCollector(std::size_t history = kHistory) : history_(history) {}

  /// Takes one sample and returns the ranking after it (empty: nothing to show yet). A non-empty
  /// ranking makes its first entry's address the result.
  Ranking add(const asio::ip::address& addr, std::chrono::nanoseconds delay);

  /// The best address of the latest non-empty ranking; none before the first sample.
  const std::optional<asio::ip::address>& result() const { return result_; }
  /// The entry of `addr`, or null when no sample of it arrived.
  const IpResult* find(const asio::ip::address& addr) const;

 private:
  std::size_t history_;
  std::vector<IpResult> entries_;  // a handful of addresses: a linear search is the fastest map
  std::optional<asio::ip::address> result_;
};

/// `UI.ipResults`: where rankings are published for the waiting screens. Thread-safe; readers
/// that await next() must run on an asio executor (the network loop).
class IpResults {
 public:
  struct Published {
    std::uint64_t version = 0;  // 0: nothing published yet; grows by one per publication
    std::shared_ptr<const Ranking> ranking;
  };

  /// Replaces the held ranking with `ranking` and wakes every reader waiting in next().
  void publish(Ranking ranking);
  /// The newest publication, without waiting.
  Published latest() const;
  /// Waits for a publication newer than `seen` (at once when there is one) and returns the
  /// newest. Pass the version last returned, or 0 at first. Cancelling the wait (for instance
  /// with awaitable operators) ends it with operation_aborted.
  asio::awaitable<Published> next(std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  Published latest_;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
};

/// Paints one footer cell: the text and its colour as a palette index. Called on the loop; the
/// interface hands it on to its own thread.
using FooterPaint = std::function<void(std::string text, int color)>;

/// The timing of a selection; tests shrink the lead and the spacing.
struct BestAddressOptions {
  std::chrono::nanoseconds lead = std::chrono::seconds(180);   // probing before t
  std::chrono::nanoseconds spacing = std::chrono::seconds(5);  // between one address's probes
  std::chrono::milliseconds probeTimeout{5000};                // per probe request
  net::DnsSweepOptions sweep{};                                // 10 queries per resolver, 5 s
};

/// What a selection uses from the program.
struct BestAddressContext {
  asio::io_context* loop = nullptr;
  std::shared_ptr<const service::Profile> profile;  // api_host, cert_name, ca_file, dns_resolvers
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<runtime::Clock> clock =
      runtime::systemClock();  // sleeps; t when no service clock
  /// The clock a selection's time is read on: the corrected clock that the runs' instants and
  /// their screens are on, over `clock`. A change of its offset moves the selection's end with
  /// it. Null: the local clock.
  runtime::ServiceClock* serviceClock = nullptr;
  FooterPaint footerMiddleLeft;          // "Best Avg Delay: %v", green
  FooterPaint footerMiddleRight;         // "Address: %v", yellow
  std::shared_ptr<IpResults> ipResults;  // may be null: nothing is published
  BestAddressOptions options{};
};

/// The probe's user agent: a desktop browser.
inline constexpr const char* kProbeUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/112.0.0.0 Safari/537.36";
/// What the probes ask for with HEAD on the API host.
inline constexpr const char* kProbePath = "/x/vas/dlc_act/coupon/use";

/// The sweep and the selection. Each selectBestIP call has its own collector and probes; one
/// object may run several at once.
class BestAddress {
 public:
  explicit BestAddress(BestAddressContext context);

  /// Every distinct address of the API host found by asking each of the profile's resolvers ten
  /// times. Each failed lookup is logged at error level (key `dns` = the resolver), then the
  /// count at info level ("Resolved IPs", key `ips`).
  asio::awaitable<std::vector<asio::ip::address>> getAllDnsRecord() const;

  /// Sleeps until `lead` before `t` (Unix seconds of the service clock, or of the local one
  /// without it), sweeps, then probes every address every `spacing` and returns at t the one
  /// with the lowest average server time; none when no probe measured anything. The probes'
  /// grid starts with the probing, not at t, so the last sleep is cut short at t, and a probe
  /// still waiting for its reply at t is left to end by itself (that reply counts no more). The
  /// sweep ends by t too; with t already past there is none. A single address is returned
  /// right after the sweep.
  asio::awaitable<std::optional<asio::ip::address>> selectBestIP(std::int64_t t) const;
  /// The same, for a time of the clock to the nanosecond.
  asio::awaitable<std::optional<asio::ip::address>> selectBestIP(runtime::TimePoint t) const;

  const BestAddressContext& context() const { return context_; }

 private:
  BestAddressContext context_;
};

}  // namespace tui
