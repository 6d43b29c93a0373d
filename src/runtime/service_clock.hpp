#pragma once
/// The service clock: the local clock corrected by the measured offset to network time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace runtime {

/// How waitUntil finishes a wait on a live clock. Only benchmarks and tests change these.
struct WaitTuning {
  /// The last stretch before an instant that is spun on the clock instead of slept.
  std::chrono::nanoseconds spin{std::chrono::microseconds(200)};
  /// Before the spin the loop sleeps until this much ahead of it, then re-reads the offset and
  /// (when allowed) raises the loop thread to SCHED_FIFO for the final sleep and the spin. Wide,
  /// because an ordinary thread on a busy machine is woken several milliseconds late.
  std::chrono::nanoseconds approach{std::chrono::milliseconds(50)};
  /// Waiters are resumed this much before their instant and spin the rest in their own frame,
  /// so that the cost of resuming a coroutine falls before the instant.
  std::chrono::nanoseconds handoff{std::chrono::microseconds(30)};
  /// Within `approach`: SCHED_FIFO when allowed, and the loop thread's CPU kept from idling.
  bool realtime = true;
  /// Heap warmed on the loop thread seconds before an instant, per waiter due within a second of
  /// it: what a woken worker allocates on its way to the wire, with room to spare.
  std::size_t heapPerWaiter = 16 * 1024;
};

namespace detail {
struct ClockState;
}

/// now() = local clock + offset. The offset is one atomic 64-bit value: any thread may read it
/// while the clock-offset task writes it.
class ServiceClock {
 public:
  explicit ServiceClock(std::shared_ptr<Clock> local = systemClock(), WaitTuning tuning = {});
  ~ServiceClock();
  ServiceClock(const ServiceClock&) = delete;
  ServiceClock& operator=(const ServiceClock&) = delete;

  /// Network time minus local time; positive when the local clock is behind.
  std::chrono::nanoseconds offset() const;
  /// Stores a new offset and tells every waitUntil queue, so waits already under way re-aim.
  void setOffset(std::chrono::nanoseconds offset);

  /// The round trip of the exchanges the offset rests on: the offset is good to about half of it.
  std::chrono::nanoseconds roundTrip() const;
  void setRoundTrip(std::chrono::nanoseconds roundTrip);

  /// Tells the clock that a run fires around `saleMs` (service time, Unix ms): the clock-offset
  /// task keeps a step of network time away from the instants near a sale.
  void markSale(std::int64_t saleMs);
  /// The marked sale nearest to `nowMs` among those that lie less than `before` ahead of it or
  /// less than `after` behind it; none when no run fires near now.
  std::optional<std::int64_t> saleNear(std::int64_t nowMs, std::chrono::milliseconds before,
                                       std::chrono::milliseconds after) const;

  /// What the offset task has to say about the offset (a step it kept out, a server that
  /// refused it); empty when all is well. For the footer and a run's status line.
  std::string notice() const;
  void setNotice(std::string notice);

  /// Service time.
  TimePoint now() const;
  /// Service time in Unix milliseconds.
  std::int64_t nowMs() const;

  /// The local clock underneath.
  Clock& local() const;
  const WaitTuning& tuning() const;

  /// Runs `fn` after every change of the offset, on the thread that changed it; it must be quick
  /// and must not call setOffset. Returns a key for unsubscribe().
  std::uint64_t subscribe(std::function<void()> fn);
  /// After this returns the function is never called again.
  void unsubscribe(std::uint64_t key);

  /// Shared with the waitUntil queues, which may outlive this object.
  const std::shared_ptr<detail::ClockState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ClockState> state_;
};

namespace detail {
struct ClockState {
  std::shared_ptr<Clock> local;
  WaitTuning tuning;
  std::atomic<std::int64_t> offsetNs{0};
  std::atomic<std::int64_t> roundTripNs{0};
  mutable std::mutex noteMutex;  // the sales and the notice
  std::vector<std::int64_t> salesMs;
  std::string notice;
  std::mutex mutex;
  std::uint64_t nextKey = 1;
  std::map<std::uint64_t, std::function<void()>> listeners;

  TimePoint now() const {
    return local->now() + std::chrono::duration_cast<TimePoint::duration>(
                              std::chrono::nanoseconds(offsetNs.load(std::memory_order_acquire)));
  }
  std::uint64_t subscribe(std::function<void()> fn);
  void unsubscribe(std::uint64_t key);
  void notify();
};
}  // namespace detail

}  // namespace runtime
