/*
 * Turns local time into service time by adding a stored offset. The state lives in a shared
 * ClockState, so queues holding it can outlast this object. The offset and round trip are atomics,
 * read without a lock; the marked sales and the notice share one mutex, and the listener table has
 * its own. A changed offset is stored first and announced afterwards, so listeners that read it
 * see the new value.
 */
#include "runtime/service_clock.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace runtime {

ServiceClock::ServiceClock(std::shared_ptr<Clock> local, WaitTuning tuning)
    : state_(std::make_shared<detail::ClockState>()) {
  state_->local = std::move(local);
  state_->tuning = tuning;
}

ServiceClock::~ServiceClock() = default;

std::chrono::nanoseconds ServiceClock::offset() const {
  return std::chrono::nanoseconds(state_->offsetNs.load(std::memory_order_acquire));
}

void ServiceClock::setOffset(std::chrono::nanoseconds offset) {
  // The exchange returns the value it replaces, so setting the same offset again wakes no
  // listener.
  if (state_->offsetNs.exchange(offset.count(), std::memory_order_acq_rel) == offset.count())
    return;
  state_->notify();
}

std::chrono::nanoseconds ServiceClock::roundTrip() const {
  return std::chrono::nanoseconds(state_->roundTripNs.load(std::memory_order_acquire));
}

void ServiceClock::setRoundTrip(std::chrono::nanoseconds roundTrip) {
  state_->roundTripNs.store(roundTrip.count(), std::memory_order_release);
}

void ServiceClock::markSale(std::int64_t saleMs) {
  // The latest few: a process makes one run after another, and only the current ones matter.
  constexpr std::size_t kKept = 16;
  std::lock_guard lock(state_->noteMutex);
  auto& sales = state_->salesMs;
  if (std::find(sales.begin(), sales.end(), saleMs) != sales.end()) return;
  sales.push_back(saleMs);
  // Drops the sale marked longest ago, not the earliest in time; marking a listed sale again does
  // not renew its place.
  if (sales.size() > kKept) sales.erase(sales.begin());
}

std::optional<std::int64_t> ServiceClock::saleNear(std::int64_t nowMs,
                                                   std::chrono::milliseconds before,
                                                   std::chrono::milliseconds after) const {
  std::lock_guard lock(state_->noteMutex);
  std::optional<std::int64_t> nearest;
  for (const std::int64_t sale : state_->salesMs) {
    const std::int64_t ahead = sale - nowMs;
    // Both bounds are exclusive. With `nowMs` 100000, `before` 60 s and `after` 10 s, sales from
    // 90001 to 159999 count, while 90000 and 160000 do not.
    if (ahead >= before.count() || -ahead >= after.count()) continue;
    if (!nearest || std::llabs(ahead) < std::llabs(*nearest - nowMs)) nearest = sale;
  }
  return nearest;
}

std::string ServiceClock::notice() const {
  std::lock_guard lock(state_->noteMutex);
  return state_->notice;
}

void ServiceClock::setNotice(std::string notice) {
  std::lock_guard lock(state_->noteMutex);
  state_->notice = std::move(notice);
}

TimePoint ServiceClock::now() const {
  return state_->now();
}

std::int64_t ServiceClock::nowMs() const {
  return std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Clock& ServiceClock::local() const {
  return *state_->local;
}

const WaitTuning& ServiceClock::tuning() const {
  return state_->tuning;
}

std::uint64_t ServiceClock::subscribe(std::function<void()> fn) {
  return state_->subscribe(std::move(fn));
}

void ServiceClock::unsubscribe(std::uint64_t key) {
  state_->unsubscribe(key);
}

namespace detail {

std::uint64_t ClockState::subscribe(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  // Keys count up from 1 and are not handed out again, so a late unsubscribe() cannot remove
  // another caller's listener.
  const std::uint64_t key = nextKey++;
  listeners.emplace(key, std::move(fn));
  return key;
}

void ClockState::unsubscribe(std::uint64_t key) {
  // Waits for a notify() in progress on another thread. A listener must not call this itself,
  // because notify() holds the same non-recursive mutex.
  std::lock_guard lock(mutex);
  listeners.erase(key);
}

void ClockState::notify() {
  // Called under the lock so that unsubscribe() really means "never again"; listeners only post.
  std::lock_guard lock(mutex);
  for (const auto& entry : listeners) entry.second();
}

}  // namespace detail

}  // namespace runtime
