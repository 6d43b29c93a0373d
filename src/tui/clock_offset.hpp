#pragma once
/// The clock offset task: an SNTP query once a second, a moving average into the service clock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/service_clock.hpp"

namespace tui {

/// The last samples of the offset, oldest first. It starts with one zero sample, so the first
/// averages lean toward zero until that zero leaves the window.
class OffsetWindow {
 public:
  static constexpr std::size_t kSize = 60;
  explicit OffsetWindow(std::size_t size = kSize);

  /// Appends a sample (dropping the oldest beyond the size) and returns the new average:
  /// the sum divided by the count in whole nanoseconds, rounded toward zero. Exact for any
  /// offsets, even a clock decades off.
  std::chrono::nanoseconds add(std::chrono::nanoseconds sample);
  std::chrono::nanoseconds average() const { return average_; }
  std::size_t count() const { return samples_.size(); }

 private:
  std::size_t size_;
  std::deque<std::chrono::nanoseconds> samples_;
  std::chrono::nanoseconds average_{0};
};

/// Timing of the task; tests shrink the period.
struct ClockOffsetOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  std::size_t window = OffsetWindow::kSize;
  std::chrono::milliseconds queryTimeout{5000};
};

/// What the task uses from the program.
struct ClockOffsetContext {
  asio::io_context* loop = nullptr;
  std::string server;                             // the profile's ntp_server, "host:port"
  runtime::ServiceClock* serviceClock = nullptr;  // `UI.timeOffset`: gets every new average
  std::shared_ptr<runtime::Clock> clock = runtime::systemClock();  // paces the ticks
  /// Paints `footerLeft` ("\tAvg Offset: %v", purple) with the text and palette index; on the loop.
  std::function<void(std::string text, int color)> footerLeft;
  ClockOffsetOptions options{};
};

/// The task behind `flashTimeOffset`: one query per period (the first one period after start),
/// never two at once — a tick that falls due during a query is taken right after it, later ones
/// are skipped. A failed query changes nothing and logs nothing. Runs until cancelled or until
/// its loop ends; spawn it on the loop.
asio::awaitable<void> runClockOffset(ClockOffsetContext context);

}  // namespace tui
