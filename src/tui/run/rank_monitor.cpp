// The rank monitors: the list, the window, the one-shot action.

#include "tui/run/rank_monitor.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/latch.hpp"
#include "runtime/task_group.hpp"
#include "tui/run/series.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

std::vector<Rank> readRanks(const net::JsonReader& reply) {
  std::vector<Rank> out;
  for (const auto& e : reply.list("data.rank"))
    out.push_back({e.integer("number"), e.text("nickname")});
  std::stable_sort(out.begin(), out.end(),
                   [](const Rank& a, const Rank& b) { return a.Number > b.Number; });
  return out;
}

RankStep rankStep(const std::vector<Rank>& sorted, int64_t start, int64_t target) {
  if (sorted.empty()) return RankStep::Watch;
  const int64_t n = sorted.front().Number;
  if (start <= n && n < target) return RankStep::Act;
  if (n >= target) return RankStep::Reached;
  return RankStep::Watch;
}

std::string rankStatus(const std::vector<Rank>& sorted) {
  std::string out;
  for (const auto& r : sorted) out += "NO." + std::to_string(r.Number) + "\t" + r.Username + "\n";
  return out;
}

std::string reachedText(int64_t current, int64_t target) {
  return "Current number " + std::to_string(current) + ", target number " + std::to_string(target);
}

namespace {

struct Monitor {
  RankMonitorDeps d;
  MonitorAction action;
  CardActivity activity;
  int64_t count;
  runtime::Latch acted;
  StopFlag stop = stopFlag();  // on the loop: no tick starts, and none redraws, once set

  logger::Logger& log() const { return *d.logger; }
  // Every text it shows may hold a reply or names from the service: cut before any widget.
  void show(std::string_view text) const {
    if (d.show) d.show(shownReply(text));
  }
};

// The one order or draw; the reply's code is not judged: any answer of the service is the
// monitor's action. A page that is not its answer says nothing of the order, so it is not
// recorded as placed; the monitor stops all the same, as after a transport error, rather than
// risk buying twice.
asio::awaitable<void> act(std::shared_ptr<Monitor> m) {
  const CardActivity& a = m->activity;
  request::Reply reply = runtime::Error{};
  if (m->action == MonitorAction::BCoin)
    reply = co_await m->d.request->CardActivityCreateOrder(a.SpuID, a.SkuID, a.Price, a.ActivityID,
                                                           m->count);
  else
    reply = co_await m->d.request->CardActivityDraw(a.ActivityID, m->count);
  if (!reply) {
    m->log().error(reply.error().text());
    m->show(reply.error().text());
    co_return;
  }
  const request::Answer answer = request::answerOf(*reply);
  const std::string body = answer.body();
  const char* what = m->action == MonitorAction::BCoin ? "b币蹲号下单" : "积分抽奖";
  if (!answer.fromService()) {
    const std::string why = std::string("not confirmed: the reply to ") + what + " (HTTP " +
                            std::to_string(reply->status) + ") is not the service's answer";
    m->log().error(why, logger::Data("status", reply->status, "response", body));
    m->show(why + "\n" + body);
    co_return;
  }
  m->log().info(what, logger::Data("response", body));
  m->show(body);
}

asio::awaitable<void> tick(std::shared_ptr<Monitor> m) {
  const request::Reply reply = co_await m->d.request->RankRecent(m->activity.ItemID);
  const auto answer = request::answered(reply, m->log());
  if (!answer) {
    if (!*m->stop) m->show(reply ? "reply refused: JSON nested too deep" : reply.error().text());
    co_return;
  }
  // Only the service's own list may trigger the order: a gateway's page is shown and watched past.
  if (!answer->accepted()) {
    if (!*m->stop) m->show(answer->body());
    co_return;
  }
  const std::vector<Rank> ranks = readRanks(answer->json);
  switch (rankStep(ranks, m->activity.StartNumber, m->activity.TargetNumber)) {
    case RankStep::Act:
      // Taken before the request: ticks still in flight find it gone and send nothing.
      if (!m->acted.tryTake()) co_return;
      *m->stop = true;
      {
        auto acting = act(m);
        co_await std::move(acting);
      }
      co_return;
    case RankStep::Reached: {
      if (*m->stop) co_return;
      *m->stop = true;
      const std::string text = reachedText(ranks.front().Number, m->activity.TargetNumber);
      m->log().info(text);
      m->show(text);
      co_return;
    }
    case RankStep::Watch:
      if (!*m->stop) m->show(rankStatus(ranks));
      co_return;
  }
}

}  // namespace

asio::awaitable<void> cardActivityMonitor(RankMonitorDeps deps, MonitorAction action,
                                          CardActivity activity, int64_t count) {
  auto m = std::make_shared<Monitor>();
  m->d = std::move(deps);
  m->action = action;
  m->activity = std::move(activity);
  m->count = count;
  std::function<asio::awaitable<void>(std::int64_t)> attempt = [m](std::int64_t) {
    return tick(m);
  };
  const SeriesPlan plan = SeriesPlan::times(std::numeric_limits<std::int64_t>::max(), m->d.period);
  auto started = series(*m->d.group, *m->d.clock, "cardActivityMonitorTick", plan,
                        std::move(attempt), m->stop);
  (void)co_await std::move(started);
}

}  // namespace tui::run
