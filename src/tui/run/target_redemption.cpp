// Target-number redemption's network side: the relay rotation, the asset-bag polls, the watch
// loop with its two paces, the claim volleys and the keep-alive of the claim client.

#include "tui/run/target_redemption.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

// ---- the relay pool

void RelayPool::add(std::vector<std::shared_ptr<request::Request>> clients) {
  std::lock_guard lock(mutex_);
  for (auto& c : clients) clients_.push_back(std::move(c));
}

std::size_t RelayPool::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::pair<std::shared_ptr<request::Request>, std::size_t> RelayPool::current() const {
  std::lock_guard lock(mutex_);
  if (clients_.empty()) return {nullptr, 0};
  // The list only grows, so a position once valid stays valid.
  const std::size_t i = index_.load() % clients_.size();
  return {clients_[i], i};
}

void RelayPool::advance(std::size_t used) {
  std::lock_guard lock(mutex_);
  index_.store(clients_.empty() ? 0 : (used + 1) % clients_.size());
  failures_ = 0;
}

int RelayPool::fail(std::size_t used) {
  std::lock_guard lock(mutex_);
  // Polls overlap: a failure of a relay whose turn has passed says nothing of the current one.
  if (clients_.empty() || index_.load() % clients_.size() != used) return 0;
  const int inRow = ++failures_;
  if (inRow >= kRelayFailures) {
    index_.store((used + 1) % clients_.size());
    failures_ = 0;
  }
  return inRow;
}

TargetSession setUpTarget(const request::Request& base, RelayPool& pool,
                          const TargetOptions& options) {
  auto withIds = [&options](request::Request& r) {
    r.activityId = options.actId;
    r.lotteryId = options.lotteryId;
  };
  std::vector<std::shared_ptr<request::Request>> relays;
  for (int64_t i = 0; i < options.clients; ++i) {
    auto relay = request::NewRequest2(base, std::nullopt, options.proxyUrl);
    withIds(*relay);
    relays.push_back(std::move(relay));
  }
  pool.add(std::move(relays));

  TargetSession s;
  s.options = options;
  s.request = request::NewRequest2(base, std::nullopt);
  withIds(*s.request);
  s.drawReq = request::NewRequest2(*s.request, std::nullopt);
  withIds(*s.drawReq);
  // Exactly the five account cookies, fresh from the account snapshot the base client holds.
  s.drawReq->setCookies(request::accountCookies(*s.request->account()));
  return s;
}

// ---- the target form

std::string cardLabel(const std::string& name, int64_t owned, int64_t required, int64_t collectId) {
  return "典藏卡: " + name + " (" + std::to_string(owned) + "/" + std::to_string(required) +
         ") | " + std::to_string(collectId);
}

std::optional<int64_t> collectIdOfLabel(const std::string& label) {
  const auto bar = label.rfind('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string_view rest(label);
  rest.remove_prefix(bar + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return id;
}

asio::awaitable<TargetForm> collectDrawWithTarget(std::shared_ptr<request::Request> client,
                                                  std::shared_ptr<logger::Logger> log,
                                                  int64_t lotteryId) {
  const request::Reply reply = co_await client->AssetBag();
  const auto answer = request::answered(reply, *log);
  TargetForm form;
  if (!answer) co_return form;  // logged; an empty name and no cards
  for (const auto& lottery : answer->json.list("data.lottery_simple_list"))
    if (lottery.integer("lottery_id") == lotteryId)
      form.lotteryName = shownName(lottery.text("lottery_name"));
  for (const auto& entry : answer->json.list("data.collect_list")) {
    if (entry.integer("redeem_item_type") != 1 || entry.integer("has_redeemed_cnt") != 0) continue;
    const int64_t id = entry.integer("collect_id");
    form.cards.push_back(
        {id,
         cardLabel(shownName(entry.text("card_item.card_asset_info.card_item.card_name")),
                   entry.integer("owned_item_amount"), entry.integer("require_item_amount"), id)});
  }
  co_return form;
}

// ---- the polls

asio::awaitable<IssuedCounts> collectActivity(
    RelayPool& pool, logger::Logger& log, const std::function<void(const std::string&)>& status) {
  const auto [client, position] = pool.current();
  IssuedCounts counts;
  if (!client) co_return counts;
  const request::Reply reply = co_await client->AssetBagWithProxy();
  const auto answer = request::answered(reply, log);
  if (!answer) {
    // The same relay takes the next poll, up to its last failure in a row.
    const int inRow = pool.fail(position);
    if (status && inRow > 0) {
      std::string text = "relay " + std::to_string(position + 1) + " of " +
                         std::to_string(pool.size()) + " failed";
      if (inRow > 1) text += " " + std::to_string(inRow) + " times in a row";
      text += ": " + (reply ? std::string("unreadable reply") : reply.error().text());
      if (inRow >= RelayPool::kRelayFailures) text += "; moved on to the next relay";
      status(text);
    }
    co_return counts;
  }
  pool.advance(position);
  // The counts fire a one-shot volley of claims: read only from the service's own answer.
  if (!answer->accepted()) {
    if (status) status("watching: the last reply was not the service's answer");
    co_return counts;
  }
  if (status) status("watching: the last poll read the counts");
  for (const auto& entry : answer->json.list("data.collect_list"))
    if (entry.integer("redeem_item_type") == 1)
      counts[entry.integer("collect_id")] =
          entry.integer("card_item.card_asset_info.card_item.total_cnt");
  co_return counts;
}

void PollPace::report(std::uint64_t seq, bool near) {
  if (seq < latest_) return;  // an older poll that finished late says nothing new
  latest_ = seq;
  fast_ = near;
}

namespace {

asio::awaitable<void> claim(WatchContext ctx, int64_t collectId, int64_t target) {
  const request::Reply reply = co_await ctx.drawReq->DrawReward(collectId);
  const auto answer = request::answered(reply, *ctx.logger);
  if (!answer) co_return;
  ctx.logger->info(
      "尝试领取典藏卡",
      logger::Data("activity_id", ctx.drawReq->activityId, "lottery_id", ctx.drawReq->lotteryId,
                   "collect_id", collectId, "target_number", target, "response", answer->body()));
}

logger::Fields nearFields(const WatchContext& ctx, int64_t collectId, int64_t target,
                          int64_t current) {
  return logger::Data("activity_id", ctx.drawReq->activityId, "lottery_id", ctx.drawReq->lotteryId,
                      "collect_id", collectId, "target_number", target, "current_number", current);
}

asio::awaitable<void> keepAlive(WatchContext ctx) {
  runtime::SteadyPoint next = ctx.clock->steadyNow();
  while (!*ctx.stopKeepAlive) {
    ctx.tasks->spawn("DrawItemKeepAlive",
                     [](std::shared_ptr<request::Request> client) -> asio::awaitable<void> {
                       const request::Reply ignored = co_await client->DrawItemKeepAlive();
                       (void)ignored;
                     }(ctx.drawReq));
    next += ctx.timings.keepAlive;
    co_await runtime::sleepUntil(*ctx.clock, next);
  }
}

asio::awaitable<void> watchLoop(WatchContext ctx, std::shared_ptr<WatchList> watch) {
  auto pace = std::make_shared<PollPace>();
  // The pace is looked at every `step` while an interval runs, so a report that comes in during
  // a slow interval shortens it at once: the next poll then starts `fast` after the last one
  // (or at the next look, when that moment has passed), not a whole slow interval later.
  const std::chrono::nanoseconds step = std::min(ctx.timings.fast, ctx.timings.slow);
  std::uint64_t seq = 0;
  for (;;) {
    const runtime::SteadyPoint started = ctx.clock->steadyNow();
    ctx.tasks->spawn("collectActivity poll", watchPoll(ctx, watch, pace, ++seq));
    for (;;) {
      const runtime::SteadyPoint due =
          started + (pace->fast() ? ctx.timings.fast : ctx.timings.slow);
      const runtime::SteadyPoint now = ctx.clock->steadyNow();
      if (now >= due) break;
      co_await runtime::sleepUntil(*ctx.clock, std::min(due, now + step));
    }
    if (watch->empty()) co_return;
  }
}

}  // namespace

asio::awaitable<void> watchPoll(WatchContext ctx, std::shared_ptr<WatchList> watch,
                                std::shared_ptr<PollPace> pace, std::uint64_t seq) {
  logger::Logger& log = *ctx.logger;
  const IssuedCounts counts = co_await collectActivity(*ctx.relays, log, ctx.status);
  if (counts.empty()) co_return;
  bool near = false;
  // No suspension from here on: another poll cannot change the list under this loop.
  for (auto it = watch->begin(); it != watch->end();) {
    const auto [collectId, target] = *it;
    const auto found = counts.find(collectId);
    const int64_t current = found == counts.end() ? 0 : found->second;
    log.debug("看看结果", logger::Data("collectId", collectId, "target_number", target,
                                       "current_number", current));
    // The issued count is the last serial given out: the next claim gets current + 1.
    const int64_t difference = target - current;
    if (difference == 1) {
      for (int i = 0; i < ctx.timings.volley; ++i)
        ctx.tasks->spawn("drawReward target", claim(ctx, collectId, target));
      it = watch->erase(it);
      continue;
    }
    if (difference == 2) {
      log.info("编号快要到了", nearFields(ctx, collectId, target, current));
      near = true;
    } else if (difference <= 0) {
      log.info("已经过号", nearFields(ctx, collectId, target, current));
      it = watch->erase(it);
      continue;
    }
    ++it;
  }
  pace->report(seq, near);
}

void collectDrawMonitor(const WatchContext& ctx, WatchList watch) {
  ctx.tasks->spawn("collectDrawMonitor keep-alive", keepAlive(ctx));
  ctx.tasks->spawn("collectDrawMonitor",
                   watchLoop(ctx, std::make_shared<WatchList>(std::move(watch))));
}

}  // namespace tui::run
