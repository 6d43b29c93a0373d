#pragma once
/// The health check: timed coupon-use and draw warm-up requests around a sale, each reply's
/// timing written to the log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/service_clock.hpp"
#include "tui/run/best_address.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}

namespace tui {

/// The three numbers of the option form, in milliseconds.
struct HealthCheckPeriods {
  std::int64_t couponMs = 10;   // "Coupon Use Check Internal": period of the coupon-use checks
  std::int64_t drawMs = 10;     // "Draw Item Check Internal": period of the draw checks
  std::int64_t leadMs = 10000;  // "Start Before": how long before the sale the checks start
};

/// Reads the option form's three texts (decimal integers) and checks them: both periods must be
/// positive (a period of zero would never tick, a negative one is meaningless) and the lead must
/// not be negative. The Error's message names the field and is meant for the screen.
runtime::Result<HealthCheckPeriods> parseHealthCheckOption(std::string_view couponText,
                                                           std::string_view drawText,
                                                           std::string_view leadText);
/// The same checks on values already read.
runtime::Result<void> validateHealthCheck(const HealthCheckPeriods& periods);

/// Unix seconds of the first check: the sale start minus the lead in whole seconds (toward zero).
std::int64_t healthCheckStart(std::int64_t startTime, std::int64_t leadMs);

/// Record messages.
inline constexpr const char* kCouponUseCheck = "coupon use check";
inline constexpr const char* kDrawItemCheck = "draw item check";

/// What the check task uses from the program.
struct HealthCheckContext {
  asio::io_context* loop = nullptr;
  /// The base client: the check clients are pinned copies of it, with its identifiers.
  std::shared_ptr<const request::Request> base;
  std::shared_ptr<logger::Logger> log;
  const runtime::ServiceClock* serviceClock = nullptr;             // read for `time_offset` only
  std::shared_ptr<runtime::Clock> clock = runtime::systemClock();  // the local clock: no offset
  std::shared_ptr<const BestAddress> bestAddress;
  /// The selection ends this long before the first check; tests shrink it.
  std::chrono::seconds selectionMargin{10};
};

/// What a finished check task did.
struct HealthCheckSummary {
  std::optional<asio::ip::address> address;  // the chosen address; none: unpinned clients
  std::int64_t couponChecks = 0;             // checks started
  std::int64_t drawChecks = 0;
  std::int64_t couponErrors = 0;  // of those, ended by a transport error
  std::int64_t drawErrors = 0;
};

/// The check task. Selects the best address to end `selectionMargin` before T0 =
/// healthCheckStart(startTime, lead), pins one HTTP/2 client for each kind of check on it and
/// warms both, waits for T0 on the local clock, then starts a coupon-use check every couponMs
/// and a draw check every drawMs until one second after startTime; checks overlap when replies
/// are slower than the period. Each reply is logged at info level (kCouponUseCheck or
/// kDrawItemCheck) with `time_offset`, the seven timing fields and `server_cpu_usage`; a
/// transport error is logged at error level with its text and the checks go on. Returns once
/// both loops have ended and every check has come back. Periods must have passed
/// validateHealthCheck (a non-positive one is treated as 1 ms).
asio::awaitable<HealthCheckSummary> healthCheckTask(HealthCheckContext context,
                                                    std::int64_t startTime,
                                                    HealthCheckPeriods periods);

}  // namespace tui
