#include "runtime/service_clock.hpp"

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
  if (state_->offsetNs.exchange(offset.count(), std::memory_order_acq_rel) == offset.count())
    return;
  state_->notify();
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
  const std::uint64_t key = nextKey++;
  listeners.emplace(key, std::move(fn));
  return key;
}

void ClockState::unsubscribe(std::uint64_t key) {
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
