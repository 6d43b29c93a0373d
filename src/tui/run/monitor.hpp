#pragma once
/// The lottery monitor: coupon uses once a second until one is accepted, then a row of draws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "tui/parameter.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}
namespace runtime {
class TaskGroup;
}

namespace tui::run {

/// What the monitor form sets.
struct MonitorOptions {
  int64_t count = 1;
  int64_t actId = 108477;
  int64_t lotteryId = 109736;
  int64_t interval = 233;  // ms from the start of one attempt to the next within a tick
  int64_t times = 1;       // attempts per tick
  int64_t endTime = 0;     // Unix seconds; the monitor stops at the first tick after it
};

/// The form's labels, in form order, with the option each one sets.
using MonitorField = IntField<MonitorOptions>;
extern const MonitorField kMonitorFields[6];

/// Reads the six fields of `data` by their rules (the end time also as a local date and time); a
/// refusal names the field and its rule. A 0 taken as 1 is added to `fixUps`.
runtime::Result<MonitorOptions> parseMonitorOptions(const FormData& data,
                                                    std::vector<FixUp>* fixUps = nullptr);

/// The Unix time of the coming local midnight: the start of tomorrow in the local time zone.
int64_t comingMidnight(int64_t nowUnix);

/// What the monitor runs on.
struct MonitorDeps {
  std::shared_ptr<runtime::TaskGroup> group;  // the draws are its tasks
  std::shared_ptr<runtime::Clock> clock;      // the local clock
  std::shared_ptr<request::Request> request;  // the base client
  std::shared_ptr<logger::Logger> logger;
  /// Shows a refused reply (the trimmed body); called on the loop.
  std::function<void(std::string)> show;
  std::chrono::milliseconds afterSecond{50};  // the ticker starts this long after a whole second
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  std::int64_t draws = 30;
  std::chrono::milliseconds drawSpacing{233};
};

/// On the loop: waits for the next whole second of the local clock plus `afterSecond`, then on
/// each tick of a ticker that drops the ticks it misses, stops once the end time lies before the
/// tick's second, else tries `times` coupon uses on the base client, `interval` apart. The first
/// use with code 0 starts the draws and ends the monitor.
asio::awaitable<void> MonitorTryCreateOrder(MonitorDeps deps, MonitorOptions options);

}  // namespace tui::run
