#pragma once
/// Time sources: the machine's clocks, or a fake that tests move by hand instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace runtime {

/// An instant of wall time (local or service), nanosecond resolution.
using TimePoint = std::chrono::system_clock::time_point;
/// An instant of elapsed time: what alarms and periodic timers are set on, immune to clock steps.
using SteadyPoint = std::chrono::steady_clock::time_point;

/// Unix seconds as the machine's local date and time: "2024-05-01 18:00:00".
std::string localDateTime(std::int64_t unixSeconds);
/// Unix seconds as the machine's local time of day: "18:00:00".
std::string localTimeOfDay(std::int64_t unixSeconds);

/// Whole Unix seconds of `t`, rounded down (before 1970 too).
inline std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

/// A one-shot wake-up on the executor it was made for. Arming again replaces the previous arming;
/// a replaced or cancelled arming never runs its function.
class Alarm {
 public:
  virtual ~Alarm() = default;
  /// Runs `fn` on the executor once the clock's steady time has reached `at`.
  virtual void arm(SteadyPoint at, std::function<void()> fn) = 0;
  virtual void cancel() = 0;
};

/// Where the runtime reads time and sets its wake-ups.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The local wall clock.
  virtual TimePoint now() const = 0;
  /// Elapsed time, for alarms and periodic timers.
  virtual SteadyPoint steadyNow() const = 0;
  /// Whether time moves by itself. Only then may a waiter spin on now() for the last stretch.
  virtual bool live() const = 0;
  /// A new alarm whose function runs on `ex`.
  virtual std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex) = 0;
};

/// The machine's clocks (system_clock and steady_clock); alarms are asio timers.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  SteadyPoint steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool live() const override { return true; }
  std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex) override;
};

/// The one SystemClock the program shares.
std::shared_ptr<Clock> systemClock();

/// A clock that stands still until a test moves it. Wall and steady time move together by
/// advance(); stepWall() moves the wall clock alone, as a clock adjustment would.
///
/// advance() stops at every armed alarm on its way: time is set to that alarm's instant, its
/// function is posted to its executor and the step hook runs (a test passes a function that polls
/// its io_context), so whatever is due at an instant runs while now() still reads that instant.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint now() const override;
  SteadyPoint steadyNow() const override;
  bool live() const override { return false; }
  std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex) override;

  /// Moves both clocks forward by `d` (a negative `d` does nothing), stopping at each alarm.
  void advance(std::chrono::nanoseconds d);
  /// Moves the wall clock alone by `d`, either way; alarms are on steady time and do not move.
  void stepWall(std::chrono::nanoseconds d);
  /// What runs after each alarm's function is posted, and once at the end of advance().
  void setStepHook(std::function<void()> hook);
  /// How many alarms are armed now.
  std::size_t armedAlarms() const;

  struct Slot;  // one alarm's arming, shared with the FakeAlarm that owns it

 private:
  class FakeAlarm;
  void arm(const std::shared_ptr<Slot>& slot, SteadyPoint at, std::function<void()> fn);
  void disarm(const std::shared_ptr<Slot>& slot);

  std::atomic<std::int64_t> wallNs_;
  std::atomic<std::int64_t> steadyNs_{0};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> slots_;
  std::function<void()> stepHook_;
};

}  // namespace runtime
