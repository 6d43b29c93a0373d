/*
 * Supplies wall and steady time and one-shot alarms, either from the machine or from counters
 * moved by hand. A system alarm wraps an asio timer; a fake one keeps its arming in a slot that
 * the clock lists weakly, and advance() picks the earliest due slot, moves time to it and posts
 * its function. Both kinds detect a stale firing by a generation number: arming, cancelling and
 * destruction raise it, and a function runs only if the number noted for it still holds.
 */
#include "runtime/clock.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace runtime {
namespace {

class SystemAlarm final : public Alarm {
 public:
  explicit SystemAlarm(const asio::any_io_executor& ex)
      : timer_(ex), generation_(std::make_shared<std::uint64_t>(0)) {}
  ~SystemAlarm() override { ++*generation_; }

  void arm(SteadyPoint at, std::function<void()> fn) override {
    // Moving the expiry cancels a wait still pending, whose handler then gets an error code and
    // does nothing.
    timer_.expires_at(at);
    // The handler shares only the generation: a wait that completed just before a re-arm, a
    // cancel or the alarm's end is recognised as stale without touching the alarm itself.
    timer_.async_wait(
        [generation = generation_, mine = ++*generation_, fn = std::move(fn)](std::error_code ec) {
          if (!ec && *generation == mine) fn();
        });
  }

  void cancel() override {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::uint64_t> generation_;  // touched only on the alarm's executor
};

}  // namespace

std::unique_ptr<Alarm> SystemClock::alarm(const asio::any_io_executor& ex) {
  return std::make_unique<SystemAlarm>(ex);
}

namespace {
std::string localFormatted(std::int64_t unixSeconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Room for the longer format, 19 characters with a four-digit year; strftime returns 0 when the
  // text does not fit, which gives an empty string.
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}
}  // namespace

std::string localDateTime(std::int64_t unixSeconds) {
  return localFormatted(unixSeconds, "%Y-%m-%d %H:%M:%S");
}

std::string localTimeOfDay(std::int64_t unixSeconds) {
  return localFormatted(unixSeconds, "%H:%M:%S");
}

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

static_assert(std::is_same_v<SteadyPoint::duration, std::chrono::nanoseconds>,
              "the fake clock counts steady time in nanoseconds");

struct FakeClock::Slot {
  asio::any_io_executor executor;
  bool armed = false;  // guarded by the clock's mutex
  SteadyPoint at;
  std::function<void()> fn;
  // Atomic because the posted function compares it on the executor without taking the clock's
  // mutex.
  std::atomic<std::uint64_t> generation{0};
};

class FakeClock::FakeAlarm final : public Alarm {
 public:
  FakeAlarm(FakeClock& clock, const asio::any_io_executor& ex)
      : clock_(clock), slot_(std::make_shared<Slot>()) {
    slot_->executor = ex;
  }
  // The clock keeps only a weak reference: dropping the slot is all the unregistering needed.
  ~FakeAlarm() override { ++slot_->generation; }

  void arm(SteadyPoint at, std::function<void()> fn) override {
    clock_.arm(slot_, at, std::move(fn));
  }
  void cancel() override { clock_.disarm(slot_); }

 private:
  // Must outlive the alarm's arm() and cancel() calls; the destructor touches only the slot.
  FakeClock& clock_;
  std::shared_ptr<Slot> slot_;
};

FakeClock::FakeClock(TimePoint start)
    : wallNs_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

TimePoint FakeClock::now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(wallNs_.load(std::memory_order_acquire))));
}

SteadyPoint FakeClock::steadyNow() const {
  return SteadyPoint(std::chrono::duration_cast<SteadyPoint::duration>(
      std::chrono::nanoseconds(steadyNs_.load(std::memory_order_acquire))));
}

std::unique_ptr<Alarm> FakeClock::alarm(const asio::any_io_executor& ex) {
  return std::make_unique<FakeAlarm>(*this, ex);
}

void FakeClock::arm(const std::shared_ptr<Slot>& slot, SteadyPoint at, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  ++slot->generation;
  if (!slot->armed) {
    slot->armed = true;
    std::erase_if(slots_, [](const std::weak_ptr<Slot>& s) { return s.expired(); });
    slots_.push_back(slot);
  }
  slot->at = at;
  slot->fn = std::move(fn);
}

void FakeClock::disarm(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  // Also voids a function that advance() has already posted but that has not run yet.
  ++slot->generation;
  slot->armed = false;
  slot->fn = nullptr;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  if (d.count() < 0) return;
  const std::int64_t endNs = steadyNs_.load() + d.count();
  for (;;) {
    std::shared_ptr<Slot> due;
    std::function<void()> fn;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : slots_) {
        auto slot = weak.lock();
        if (!slot || !slot->armed || slot->at.time_since_epoch().count() > endNs) continue;
        // Strictly earlier, so of two alarms at the same instant the one listed first goes first.
        if (!due || slot->at < due->at) due = std::move(slot);
      }
      std::int64_t stopNs = endNs;
      if (due) {
        // An alarm set in the past fires at the present instant: armed for 3 s with steady time at
        // 5 s, it stops at 5 s, so steady time never runs back.
        stopNs = std::max<std::int64_t>(due->at.time_since_epoch().count(), steadyNs_.load());
        due->armed = false;
        fn = std::move(due->fn);
        generation = due->generation.load();
      }
      // Must precede the steady store, as the distance is measured from the old steady time.
      // Adding a distance keeps any gap that stepWall() made.
      wallNs_ += stopNs - steadyNs_.load();
      steadyNs_ = stopNs;
    }
    if (!due) break;
    asio::post(due->executor, [due, generation, fn = std::move(fn)] {
      if (due->generation.load() == generation && fn) fn();
    });
    // Runs outside the mutex, so functions polled by the hook can arm and cancel alarms. The next
    // pass scans afresh: going from 0 to 10 s with an alarm at 3 s whose function arms another for
    // 7 s, the stops are 3, 7 and 10 s.
    if (stepHook_) stepHook_();
  }
  if (stepHook_) stepHook_();
}

void FakeClock::stepWall(std::chrono::nanoseconds d) {
  wallNs_ += d.count();
}

void FakeClock::setStepHook(std::function<void()> hook) {
  stepHook_ = std::move(hook);
}

std::size_t FakeClock::armedAlarms() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& w) {
    auto slot = w.lock();
    return slot && slot->armed;
  }));
}

}  // namespace runtime
