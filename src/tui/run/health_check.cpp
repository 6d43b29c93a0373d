/*
 * Measures the service around a sale by sending coupon-use and draw keep-alive requests at fixed
 * periods and logging how each exchange went. The form's texts become checked periods first, and
 * the task then runs in order: address selection, two clients and their warm-ups, the wait for the
 * first check, two tick loops side by side. Each tick starts its request as a task of one group,
 * so the loops keep their pace whatever the replies do. Loops and checks share one tally, which is
 * returned once the group is empty.
 */
#include "tui/run/health_check.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "request/option.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "tui/parameter.hpp"
#include "tui/run/records.hpp"

namespace tui {

namespace {

using std::chrono::nanoseconds;

// Turns a failed parse into an error that carries the form label, so the screen can name the
// field.
runtime::Result<std::int64_t> field(std::string_view label, std::string_view text) {
  auto v = parseDataValueInt64(text);
  if (!v) return runtime::Error{"health check", std::string(label) + ": not a whole number"};
  return v;
}

/// The tallies of one run, shared by its check tasks, all on the loop.
struct Run {
  std::shared_ptr<logger::Logger> log;
  // Borrowed and may be null, in which case the logged offset is 0; it must outlive the last
  // check.
  const runtime::ServiceClock* serviceClock = nullptr;
  HealthCheckSummary summary;
};

enum class Kind { Coupon, Draw };

// Holds its own shares of the tally and the client, because it may still await a reply after the
// loop that started it has ended.
asio::awaitable<void> check(std::shared_ptr<Run> run, std::shared_ptr<request::Request> client,
                            Kind kind) {
  const bool coupon = kind == Kind::Coupon;
  // Not a conditional expression: g++ 12 destroys the result of a co_await inside one twice.
  request::Reply reply = runtime::Error{"health check", "not sent"};
  if (coupon)
    reply = co_await client->CouponUseKeepAlive();
  else
    reply = co_await client->DrawItemKeepAlive();
  const char* message = coupon ? kCouponUseCheck : kDrawItemCheck;
  if (!reply) {
    // One failed exchange says something about the service, not about the run: log it, go on.
    (coupon ? run->summary.couponErrors : run->summary.drawErrors) += 1;
    run->log->error(reply.error().text(), logger::Data("check", message));
    co_return;
  }
  // Read after the reply has come, so the record shows the offset of that moment; the schedule
  // does not use it.
  const nanoseconds offset = run->serviceClock ? run->serviceClock->offset() : nanoseconds(0);
  logger::Fields f = logger::Data("time_offset", runtime::durationText(offset));
  run::append(f, run::timingFields(*reply));
  run::append(f, logger::Data("server_cpu_usage", reply->header("Cpu_usage")));
  run->log->info(message, std::move(f));
}

/// Every `period` until one second after the sale start, by the local clock.
asio::awaitable<void> checkLoop(std::shared_ptr<Run> run, runtime::TaskGroup& checks,
                                runtime::Clock& clock, std::shared_ptr<request::Request> client,
                                Kind kind, std::int64_t startTime, std::int64_t periodMs) {
  const nanoseconds period = std::chrono::milliseconds(periodMs > 0 ? periodMs : 1);
  co_await runtime::every(clock, period, [&]() -> bool {
    // With a sale start of 1000, a tick at 1000.9 still sends and the first one at 1001 or later
    // ends the loop.
    if (runtime::unixSeconds(clock.now()) >= startTime + 1) return false;
    (kind == Kind::Coupon ? run->summary.couponChecks : run->summary.drawChecks) += 1;
    // Spawned, not awaited: with a 10 ms period and 50 ms replies, about five checks are in flight
    // at once.
    checks.spawn("health check", check(run, client, kind));
    return true;
  });
}

}  // namespace

runtime::Result<void> validateHealthCheck(const HealthCheckPeriods& p) {
  if (p.couponMs <= 0)
    return runtime::Error{"health check", "Coupon Use Check Internal: must be at least 1 ms"};
  if (p.drawMs <= 0)
    return runtime::Error{"health check", "Draw Item Check Internal: must be at least 1 ms"};
  // Zero is allowed and puts the first check at the sale start itself.
  if (p.leadMs < 0) return runtime::Error{"health check", "Start Before: must not be negative"};
  return {};
}

// All three texts are read before any range is checked, so a lead that is not a number is reported
// ahead of a coupon period of 0.
runtime::Result<HealthCheckPeriods> parseHealthCheckOption(std::string_view couponText,
                                                           std::string_view drawText,
                                                           std::string_view leadText) {
  auto coupon = field("Coupon Use Check Internal", couponText);
  if (!coupon) return coupon.error();
  auto draw = field("Draw Item Check Internal", drawText);
  if (!draw) return draw.error();
  auto lead = field("Start Before", leadText);
  if (!lead) return lead.error();
  HealthCheckPeriods p{*coupon, *draw, *lead};
  if (auto ok = validateHealthCheck(p); !ok) return ok.error();
  return p;
}

std::int64_t healthCheckStart(std::int64_t startTime, std::int64_t leadMs) {
  // A lead of 10500 ms counts as 10 s, and one of 999 ms as none.
  return startTime - leadMs / 1000;
}

asio::awaitable<HealthCheckSummary> healthCheckTask(HealthCheckContext ctx, std::int64_t startTime,
                                                    HealthCheckPeriods periods) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Clock& clock = *ctx.clock;
  const std::int64_t t0 = healthCheckStart(startTime, periods.leadMs);

  auto run = std::make_shared<Run>();
  run->log = ctx.log;
  // Named first: g++ 12 may destroy a temporary made inside a co_await expression twice.
  const auto ex = co_await asio::this_coro::executor;
  auto checks = runtime::TaskGroup::make(
      ex, [log = ctx.log](const runtime::Error& e) { log->error(e.text()); });
  run->serviceClock = ctx.serviceClock;

  // For a sale at 1000 with a lead and margin of 10 s each, T0 is 990 and the selection is given
  // 980 as its end.
  auto address = co_await ctx.bestAddress->selectBestIP(t0 - ctx.selectionMargin.count());
  if (address) ctx.log->info("IP 优选完成!", logger::Data("addr", address->to_string()));
  run->summary.address = address;

  std::optional<std::string> pin;
  if (address) pin = address->to_string();
  auto couponClient = request::NewRequest2(*ctx.base, pin);
  auto drawClient = request::NewRequest2(*ctx.base, pin);

  // Warm-ups open both connections before the first check; their replies do not matter.
  checks->spawn("warm-up", [](std::shared_ptr<request::Request> c) -> asio::awaitable<void> {
    // The client is a parameter, not a capture: the coroutine frame keeps parameters, while
    // captures would die with the temporary lambda.
    co_await c->CouponUseKeepAlive();
  }(couponClient));
  checks->spawn("warm-up", [](std::shared_ptr<request::Request> c) -> asio::awaitable<void> {
    co_await c->DrawItemKeepAlive();
  }(drawClient));

  // Reads the clock again after each sleep, so an early wake-up or an adjusted wall clock cannot
  // start the checks before T0; if T0 has passed, they start at once.
  for (;;) {
    const runtime::TimePoint now = clock.now();
    if (runtime::unixSeconds(now) >= t0) break;
    co_await runtime::sleepFor(clock, runtime::TimePoint(std::chrono::seconds(t0)) - now);
  }

  co_await (
      checkLoop(run, *checks, clock, couponClient, Kind::Coupon, startTime, periods.couponMs) &&
      checkLoop(run, *checks, clock, drawClient, Kind::Draw, startTime, periods.drawMs));
  // Checks still in flight can add to the error counts, so the summary is copied only after this
  // wait.
  co_await checks->wait();
  co_return run->summary;
}

}  // namespace tui
