// The lottery monitor: its form values, its ticker and its draws.

#include "tui/run/monitor.hpp"

#include <ctime>
#include <utility>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "tui/run/series.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

// "Count" and "Interval" are the settings they are kept in, by the settings' own rules.
const MonitorField kMonitorFields[6] = {
    {"Count", &MonitorOptions::count, *boundRule("Count")},
    {"Activity ID", &MonitorOptions::actId, NumberRule::id()},
    {"Lottery ID", &MonitorOptions::lotteryId, NumberRule::id()},
    {"Interval", &MonitorOptions::interval, *boundRule("Create Order Interval")},
    {"Times", &MonitorOptions::times, NumberRule::between(0, 1000)},
    {"End Time", &MonitorOptions::endTime, NumberRule::time()},
};

runtime::Result<MonitorOptions> parseMonitorOptions(const FormData& data,
                                                    std::vector<FixUp>* fixUps) {
  MonitorOptions o;
  if (auto read = readIntFields(data, kMonitorFields, o, fixUps); !read) return read.error();
  return o;
}

int64_t comingMidnight(int64_t nowUnix) {
  const std::time_t now = static_cast<std::time_t>(nowUnix);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  return static_cast<int64_t>(std::mktime(&tm));
}

namespace {

struct Monitor {
  MonitorDeps d;
  MonitorOptions o;
};

asio::awaitable<void> monitorDraw(std::shared_ptr<Monitor> m) {
  const request::Reply reply = co_await m->d.request->DrawItem();
  if (const auto a = request::answered(reply, *m->d.logger)) m->d.logger->info(a->body());
}

asio::awaitable<void> monitorDraws(std::shared_ptr<Monitor> m) {
  std::function<asio::awaitable<void>(std::int64_t)> draw = [m](std::int64_t) {
    return monitorDraw(m);
  };
  const SeriesPlan plan = SeriesPlan::times(m->d.draws, m->d.drawSpacing);
  auto started = series(*m->d.group, *m->d.clock, "monitorDraw", plan, std::move(draw));
  (void)co_await std::move(started);
}

// One tick whose second is `t`; false ends the monitor.
asio::awaitable<bool> monitorTick(std::shared_ptr<Monitor> m, int64_t t) {
  const MonitorOptions& o = m->o;
  if (o.endTime < t) co_return false;
  request::Request& r = *m->d.request;
  r.activityId = o.actId;
  r.lotteryId = o.lotteryId;
  r.saleTime = t;
  r.count = o.count;

  runtime::Clock& clock = *m->d.clock;
  for (int64_t i = 0; i < o.times; ++i) {
    const runtime::TimePoint sent = clock.now();
    const request::Reply reply = co_await r.CouponUse();
    const auto a = request::answered(reply, *m->d.logger);
    if (!a) continue;  // no reply to space from: the next attempt goes at once
    // Only the service's own acceptance ends the watch: a gateway's page is one more refusal.
    if (a->accepted()) {
      m->d.group->spawn("monitorDraws", monitorDraws(m));
      co_return false;
    }
    m->d.logger->info(a->body(), logger::Data("activity_id", o.actId, "lottery_id", o.lotteryId,
                                              "count", o.count, "interval", o.interval));
    if (m->d.show) m->d.show(shownReply(a->body()));
    const auto left = sent + std::chrono::milliseconds(o.interval) - clock.now();
    if (left > std::chrono::nanoseconds::zero()) co_await runtime::sleepFor(clock, left);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> MonitorTryCreateOrder(MonitorDeps deps, MonitorOptions options) {
  // Each tick writes the monitor's ids on its client: a copy of its own, so that a run started
  // beside it keeps sending its own.
  deps.request = request::RunCopy(*deps.request);
  auto m = std::make_shared<Monitor>(Monitor{std::move(deps), options});
  runtime::Clock& clock = *m->d.clock;
  const runtime::TimePoint now = clock.now();
  const runtime::TimePoint start =
      std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1) + m->d.afterSecond;
  co_await runtime::sleepFor(clock, start - now);

  // A late tick counts as the second it was due in, not the one it ran in.
  auto tick = [m](runtime::SteadyPoint due) {
    runtime::Clock& c = *m->d.clock;
    const runtime::TimePoint dueWall = c.now() - (c.steadyNow() - due);
    return monitorTick(m, runtime::unixSeconds(dueWall));
  };
  auto ticker = runtime::every(clock, m->d.period, std::move(tick));
  co_await std::move(ticker);
}

}  // namespace tui::run
