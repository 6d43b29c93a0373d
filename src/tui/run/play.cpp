// The play activities: their records, look-ups and purchase runs.

#include "tui/run/play.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/post.hpp>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/api.hpp"
#include "request/option.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "runtime/wait.hpp"
#include "tui/run/client_pool.hpp"
#include "tui/run/records.hpp"
#include "tui/run/series.hpp"
#include "tui/run/volley.hpp"

namespace tui::run {

// ---- pure parts -------------------------------------------------------------------------

namespace {

PlayPackage readPackage(const net::JsonReader& e) {
  PlayPackage p;
  p.Name = e.text("name");
  p.GoodsID = e.integer("goods_id");
  p.Price = e.integer("price");
  p.BuyLimit = e.integer("single_buy_limit");
  p.PackageID = e.integer("package_id");
  return p;
}

// Wide enough for the product of two 64-bit values.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

std::string decimal(UWide v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

}  // namespace

std::vector<CardActivityPackage> readCardActivityDetail(const net::JsonReader& reply,
                                                        CardActivity& activity) {
  activity.Name = reply.text("data.name");
  activity.SaleTime = reply.integer("data.start_time");
  activity.SpuID = reply.integer("data.spu_id");
  std::vector<CardActivityPackage> out;
  for (const auto& e : reply.list("data.buy_detail")) out.push_back(readPackage(e));
  return out;
}

void readMonopolyHome(const net::JsonReader& reply, Monopoly& activity) {
  activity.SaleTime = reply.integer("data.act_info.start_time");
  activity.SpuID = reply.integer("data.act_info.spu_id");
}

std::vector<MonopolyPackage> readMonopolyShop(const net::JsonReader& reply) {
  std::vector<MonopolyPackage> out;
  for (const auto& e : reply.list("data.items")) out.push_back(readPackage(e));
  return out;
}

std::string priceText(int64_t hundredths, int64_t count) {
  // In 128 bits: the product of two 64-bit values always fits, so no price shows wrapped.
  const Wide total = static_cast<Wide>(hundredths) * count;
  const UWide magnitude =
      total < 0 ? static_cast<UWide>(-(total + 1)) + 1 : static_cast<UWide>(total);
  const auto cents = static_cast<int>(magnitude % 100);
  return (total < 0 ? "-" : "") + decimal(magnitude / 100) + "." + (cents < 10 ? "0" : "") +
         std::to_string(cents);
}

std::string packageLine(int64_t goodsId, int64_t price, int64_t buyLimit) {
  return "Goods ID: " + std::to_string(goodsId) + ", Price: " + priceText(price) +
         ", Buy Limit: " + std::to_string(buyLimit);
}

runtime::Result<Schedule> playSchedule(const char* intervalLabel, int64_t start, int64_t end,
                                       int64_t interval, int64_t threads) {
  // A step below 1 never reaches the end: refused rather than run as an empty schedule.
  if (interval < 1)
    return runtime::Error{"form", "\"" + std::string(intervalLabel) +
                                      "\": must be at least 1 (got " + std::to_string(interval) +
                                      ")"};
  // Checked as every schedule is: more than kMaxWorkers is refused with the number it would make.
  if (auto size = checkedScheduleSize(start, end, interval, threads); !size) {
    std::string_view name = intervalLabel;
    if (name.ends_with(" Interval")) name.remove_suffix(std::string_view(" Interval").size());
    return runtime::Error{"form", "\"" + std::string(name) + "\": " + size.error().message};
  }
  return buildSchedule(start, end, interval, threads);
}

runtime::Result<CardActivityRun> cardActivityRun(const CardActivity& activity,
                                                 const config::CardActivity& s) {
  auto orders = playSchedule("Card Activity Order Interval", s.OrderStart, s.OrderEnd,
                             s.OrderInterval, s.OrderPeriodThread);
  if (!orders) return orders.error();
  return CardActivityRun{activity, s, std::move(orders->delays)};
}

runtime::Result<MonopolyRun> monopolyRun(const Monopoly& activity, const config::Monopoly& s) {
  auto orders = playSchedule("Monopoly Order Interval", s.OrderStart, s.OrderEnd, s.OrderInterval,
                             s.OrderPeriodThread);
  if (!orders) return orders.error();
  auto sweeps = playSchedule("Monopoly Sweep Interval", s.SweepStart, s.SweepEnd, s.SweepInterval,
                             s.SweepPeriodThread);
  if (!sweeps) return sweeps.error();
  return MonopolyRun{activity, s, std::move(orders->delays), std::move(sweeps->delays)};
}

// ---- the look-ups -----------------------------------------------------------------------

asio::awaitable<CardActivityInfo> getCardActivityInfo(std::shared_ptr<const request::Request> base,
                                                      std::shared_ptr<logger::Logger> logger,
                                                      CardActivity activity) {
  const request::Reply reply = co_await base->CardActivityDetail(activity.ActivityID);
  CardActivityInfo info{std::move(activity), {}};
  if (!reply) {
    logger->error("Error getting card activity detail", logger::Data("response", ""));
    co_return info;
  }
  // A refused reply leaves the record as a failed fetch does.
  if (const auto a = request::answered(reply, *logger))
    info.packages = readCardActivityDetail(a->json, info.activity);
  co_return info;
}

asio::awaitable<MonopolyInfo> getMonopolyPackages(std::shared_ptr<request::Request> base,
                                                  std::shared_ptr<logger::Logger> logger,
                                                  Monopoly activity) {
  MonopolyInfo info{std::move(activity), {}};
  // Set before each fetch: another screen may have pointed the base client elsewhere meanwhile.
  base->activityId = info.activity.ActivityID;
  const request::Reply home = co_await base->MonopolyHome();
  if (!home)
    logger->error("Error getting monopoly home detail", logger::Data("error", home.error().text()));
  else if (const auto a = request::answered(home, *logger))
    readMonopolyHome(a->json, info.activity);

  base->activityId = info.activity.ActivityID;
  const request::Reply shop = co_await base->MonopolyShop();
  if (!shop)
    logger->error("Error getting monopoly shop detail", logger::Data("error", shop.error().text()));
  else if (const auto a = request::answered(shop, *logger))
    info.packages = readMonopolyShop(a->json);
  co_return info;
}

// ---- the runs ----------------------------------------------------------------------------

namespace {

// The local clock's Unix second as a worker of `instantMs` fires (at once when that is past): what
// an order built at its instant would carry as its time stamp.
int64_t localSecondAt(int64_t instantMs, const runtime::ServiceClock& clock) {
  const int64_t localMs =
      std::max(instantMs, clock.nowMs()) -
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.offset()).count();
  return localMs / 1000;
}

// The service's answer for an order or sweep that the sale does not take yet: not worth a record.
using request::kPlayNotStarted;

// The orders each client of a pool has still to send. Its connection keeps that many streams
// free of prays: an order never waits for a stream that a pray holds, whatever the server's
// limit and however slowly it answers.
class StreamReserve {
 public:
  StreamReserve() = default;
  StreamReserve(const ClientPool& pool, std::size_t workers) {
    for (std::size_t k = 0; k < workers; ++k) ++left_[pool.ofWorker(static_cast<int64_t>(k)).get()];
    for (std::size_t i = 0; i < pool.size(); ++i) apply(*pool.at(i));
  }
  /// One of `client`'s orders is being handed over: it takes its stream itself.
  void sending(const request::Request& client) {
    if (auto it = left_.find(&client); it != left_.end() && it->second > 0) --it->second;
    apply(client);
  }

 private:
  void apply(const request::Request& client) const {
    const auto it = left_.find(&client);
    if (client.client)
      client.client->reserveStreams(static_cast<int>(it == left_.end() ? 0 : it->second));
  }
  std::map<const request::Request*, int64_t> left_;
};

// The prays of a run: how many went out and how many were skipped for want of a stream; told
// once, in one record, when the last burst running ends.
struct PrayTally {
  int64_t bursts = 0;  // running now
  int64_t sent = 0;
  int64_t skipped = 0;
  int64_t toldSkipped = 0;  // already on the status
  int64_t loggedSent = 0, loggedSkipped = 0;
};

/// What every worker of one run shares once the set-up has made the pools.
template <class Run>
struct PlayContext {
  PlayDeps deps;
  Run run;
  ClientPool orders;
  ClientPool sweeps;  // monopoly only
  Volleys orderVolleys, sweepVolleys;
  // Changed by the workers and bursts (on the loop) while the rest stays as the set-up left it.
  std::shared_ptr<StreamReserve> reserve = std::make_shared<StreamReserve>();
  std::shared_ptr<PrayTally> prays = std::make_shared<PrayTally>();

  logger::Logger& log() const { return *deps.logger; }
  int64_t saleMs() const { return run.activity.SaleTime * 1000; }
  std::chrono::nanoseconds offset() const { return deps.clock->offset(); }
};
using CardContext = std::shared_ptr<const PlayContext<CardActivityRun>>;
using MonopolyContext = std::shared_ptr<const PlayContext<MonopolyRun>>;

// What a play run buys, for its outcome: the package, or the activity when it has no name.
std::string itemOf(const PlayActivity& a) {
  return a.PackageName.empty() ? a.Name : a.PackageName;
}

// The account's five cookies as they are now, and the run's activity for the monopoly calls.
std::function<void(request::Request&)> fillFor(int64_t activityId) {
  return [activityId](request::Request& r) {
    r.setCookies(request::accountCookies(*r.account()));
    r.activityId = activityId;
  };
}

asio::awaitable<std::optional<std::string>> chooseAddress(const PlayDeps& deps, int64_t saleTime) {
  std::optional<std::string> address;
  if (deps.chooseAddress) {
    const runtime::TimePoint stopAt =
        runtime::TimePoint(std::chrono::seconds(saleTime)) - deps.addressLead;
    if (deps.status) deps.status->choosingAddress(saleTime * 1000 - deps.addressLead.count());
    address = co_await deps.chooseAddress(stopAt);
    if (!address && deps.status)
      deps.status->fail("choosing address",
                        "no address answered a probe; the clients resolve the host names");
  }
  if (address) deps.logger->info("IP 优选完成!", logger::Data("addr", *address));
  if (deps.status) deps.status->clientsMade(address);
  co_return address;
}

// A worker's reply read as the service's answer: none on a transport error (the caller records
// it) or after the refusal record of a reply nested too deep.
std::optional<request::Answer> answerOf(const request::Reply& reply, logger::Logger& log) {
  if (!reply) return std::nullopt;
  return request::answered(reply, log);
}

// The screen's account of a worker's request: sent, then its reply or its failure.
void reportReply(const PlayDeps& deps, runtime::TimePoint sentAt, int64_t instantMs,
                 const request::Reply& reply, const std::optional<request::Answer>& a) {
  if (!deps.status) return;
  if (!a) {
    deps.status->transportError(reply ? std::string("reply refused") : reply.error().text());
    return;
  }
  deps.status->replied(*a, firingError(sentAt, instantMs, *reply));
}

// The pool's warm-ups beside the workers: a worker that fires first opens its own connection.
template <class Ctx>
void warm(const Ctx& ctx, const ClientPool& pool, WarmUp op) {
  ctx->deps.group->spawn("warm-up",
                         [](Ctx keep, const ClientPool* p, WarmUp send) -> asio::awaitable<void> {
                           auto warming = p->warmUp(*keep->deps.group, std::move(send));
                           co_await std::move(warming);
                           if (const auto& status = keep->deps.status) {
                             status->clientsWarmed();
                             status->ready();
                           }
                         }(ctx, &pool, std::move(op)));
}

// The volleys of a schedule: worker k fires at sale + delays[k] on the pool's client of k.
template <class Ctx>
Volleys volleysOf(const Ctx& ctx, const ClientPool& pool, const std::vector<int64_t>& delays) {
  std::vector<std::pair<const request::Request*, int64_t>> workers;
  workers.reserve(delays.size());
  for (std::size_t k = 0; k < delays.size(); ++k)
    workers.emplace_back(pool.ofWorker(static_cast<int64_t>(k)).get(), ctx.saleMs() + delays[k]);
  return Volleys(workers);
}

// ---- card activity

asio::awaitable<void> cardActivityDoPray(CardContext ctx, StopFlag stop,
                                         std::shared_ptr<request::Request> client) {
  if (*stop) co_return;
  // A pray that cannot go out in its slot is skipped, not queued: queued, the prays of a hundred
  // bursts outgrow any server's stream limit and hold back the orders of later instants.
  if (client->client && !client->client->bulkRoom()) {
    ++ctx->prays->skipped;
    co_return;
  }
  net::HttpRequest pray =
      request::build::CardActivityDoPray(*client, ctx->run.activity.ActivityID, 10);
  pray.priority = net::Priority::Bulk;
  ++ctx->prays->sent;  // counted as it goes: a burst may end with its last prays in flight
  const request::Reply reply = co_await client->send(std::move(pray));
  if (!reply && reply.error().origin == net::kBulkSkipped) {
    --ctx->prays->sent;
    ++ctx->prays->skipped;
    co_return;
  }
  const auto a = request::answered(reply, ctx->log());
  if (!a) co_return;
  if (!a->json.list("list").empty() || !a->json.list("data.list").empty()) {
    ctx->log().info(a->body());
    // The summary counts a prize only from the service's own answer.
    if (ctx->deps.status) ctx->deps.status->prayWon(*a);
    *stop = true;
  }
}

// Skipped prays are counted, not logged one by one: a run of a few hundred bursts skips
// thousands a second while its orders hold the streams.
void prayBurstEnded(const PlayContext<CardActivityRun>& ctx) {
  PrayTally& t = *ctx.prays;
  --t.bursts;
  if (ctx.deps.status && t.skipped > t.toldSkipped)
    ctx.deps.status->skipped(t.skipped - t.toldSkipped);
  t.toldSkipped = t.skipped;
  if (t.bursts > 0 || t.skipped == t.loggedSkipped) return;
  ctx.log().info(
      "prays skipped: no stream free beyond those kept for the orders",
      logger::Data("skipped", t.skipped - t.loggedSkipped, "sent", t.sent - t.loggedSent));
  t.loggedSkipped = t.skipped;
  t.loggedSent = t.sent;
}

asio::awaitable<void> cardActivityDoPrayTask(CardContext ctx,
                                             std::shared_ptr<request::Request> client,
                                             int64_t instantMs) {
  const JobGuard burst(ctx->deps.status);  // the run is not over while its prays go on
  // An order handed over ahead of its instant leaves at the instant, and so does its burst:
  // building prays before the instant would delay the release of the orders.
  co_await runtime::waitUntil(*ctx->deps.clock, instantMs);
  auto stop = stopFlag();
  std::function<asio::awaitable<void>(std::int64_t)> attempt = [ctx, stop, client](std::int64_t) {
    return cardActivityDoPray(ctx, stop, client);
  };
  const SeriesPlan plan = SeriesPlan::times(ctx->deps.prayAttempts, ctx->deps.praySpacing);
  ++ctx->prays->bursts;
  auto started = series(*ctx->deps.group, ctx->deps.clock->local(), "cardActivityDoPray", plan,
                        std::move(attempt), stop);
  (void)co_await std::move(started);
  *stop = true;
  prayBurstEnded(*ctx);
}

asio::awaitable<void> cardActivityPurchase(CardContext ctx, int64_t worker, int64_t delay,
                                           std::shared_ptr<request::Request> client) {
  const CardActivity& a = ctx->run.activity;
  const int64_t instantMs = ctx->saleMs() + delay;
  // Built ahead: at the instant a hundred workers of one client hand theirs over in turn, and
  // building one (its JSON body, cookies, query) costs more than handing it over.
  net::HttpRequest order = request::build::CardActivityCreateOrder(
      *client, a.SpuID, a.SkuID, a.Price, a.ActivityID, ctx->run.settings.Count,
      localSecondAt(instantMs, *ctx->deps.clock));
  co_await ctx->orderVolleys.handOverTime(*ctx->deps.group, *ctx->deps.clock, client, instantMs);
  // The burst goes beside the order, not after its reply; it starts on the next turn, so that
  // the orders of every worker woken with this one reach the wire ahead of the prays.
  asio::post(ctx->deps.group->executor(), [ctx, client, instantMs] {
    ctx->deps.group->spawn("cardActivityDoPrayTask",
                           cardActivityDoPrayTask(ctx, client, instantMs));
  });
  if (ctx->deps.status) ctx->deps.status->fired();
  const runtime::TimePoint sentAt = ctx->deps.clock->now();
  ctx->reserve->sending(*client);
  const request::Reply reply = co_await client->send(std::move(order));
  const auto answer = answerOf(reply, ctx->log());
  reportReply(ctx->deps, sentAt, instantMs, reply, answer);
  if (!reply) {
    ctx->log().error(reply.error().text(), logger::Data("response", ""));
    co_return;
  }
  if (!answer) co_return;
  const int64_t code = answer->code();
  if (code == kPlayNotStarted) co_return;
  ctx->log().info(answer->accepted() ? "小会下单成功" : "小会下单失败",
                  traceRecord(worker, delay, ctx->offset(), *reply));
}

// ---- monopoly

asio::awaitable<void> monopolyPurchase(MonopolyContext ctx, int64_t worker, int64_t delay,
                                       std::shared_ptr<request::Request> client) {
  const Monopoly& a = ctx->run.activity;
  const int64_t instantMs = ctx->saleMs() + delay;
  net::HttpRequest order = request::build::MonopolyCreateOrder(
      *client, a.SpuID, a.SkuID, a.Price, a.ActivityID, ctx->run.settings.Count,
      localSecondAt(instantMs, *ctx->deps.clock));
  co_await ctx->orderVolleys.handOverTime(*ctx->deps.group, *ctx->deps.clock, client, instantMs);
  if (ctx->deps.status) ctx->deps.status->fired();
  const runtime::TimePoint sentAt = ctx->deps.clock->now();
  const request::Reply reply = co_await client->send(std::move(order));
  const auto answer = answerOf(reply, ctx->log());
  // Counted in after the sweep that follows an accepted order, so the run ends after it.
  const bool accepted = answer && answer->accepted();
  const JobGuard sweepAfter(accepted ? ctx->deps.status : std::shared_ptr<RunStatus>());
  reportReply(ctx->deps, sentAt, instantMs, reply, answer);
  if (!reply) {
    ctx->log().error(reply.error().text());
    co_return;
  }
  if (!answer) co_return;
  const int64_t code = answer->code();
  if (code == kPlayNotStarted) co_return;
  if (!accepted) {
    ctx->log().info("大会下单失败", traceRecord(worker, delay, ctx->offset(), *reply));
    co_return;
  }
  // The sweep goes first, on the same connection; the order's record keeps the order's timings.
  const request::Reply swept = co_await client->MonopolySweep();
  ctx->log().info("大会下单成功", traceRecord(worker, delay, ctx->offset(), *reply));
  if (!swept) ctx->log().error(swept.error().text());
  if (const auto sweptAnswer = answerOf(swept, ctx->log()); sweptAnswer && ctx->deps.status)
    ctx->deps.status->swept(*sweptAnswer);
  ctx->log().info("尝试下单成功后扫荡",
                  logger::Data("response", swept ? trimmedBody(*swept) : std::string()));
}

// A sweep is not an order: the status counts it as a job (from its start, so that the run is not
// done before its sweeps), and what a run spent counts orders only.
asio::awaitable<void> monopolySweep(JobGuard, MonopolyContext ctx, int64_t worker, int64_t delay,
                                    std::shared_ptr<request::Request> client) {
  net::HttpRequest sweepRequest = request::build::MonopolySweep(*client);
  co_await ctx->sweepVolleys.handOverTime(*ctx->deps.group, *ctx->deps.clock, client,
                                          ctx->saleMs() + delay);
  const request::Reply reply = co_await client->send(std::move(sweepRequest));
  const auto answer = request::answered(reply, ctx->log());
  if (!answer) co_return;
  if (ctx->deps.status) ctx->deps.status->swept(*answer);
  const int64_t code = answer->code();
  if (code == kPlayNotStarted) co_return;
  ctx->log().info(answer->accepted() ? "大会扫荡成功" : "大会扫荡失败",
                  traceRecord(worker, delay, ctx->offset(), *reply));
}

}  // namespace

asio::awaitable<void> cardActivityPurchaseInit(PlayDeps deps, CardActivityRun run) {
  const std::optional<std::string> address = co_await chooseAddress(deps, run.activity.SaleTime);
  auto ctx = std::make_shared<PlayContext<CardActivityRun>>();
  ctx->deps = std::move(deps);
  ctx->run = std::move(run);
  ctx->orders =
      ClientPool::forWorkers(*ctx->deps.base, address, static_cast<int64_t>(ctx->run.orders.size()),
                             fillFor(ctx->run.activity.ActivityID));
  ctx->orderVolleys = volleysOf(*ctx, ctx->orders, ctx->run.orders);
  ctx->reserve = std::make_shared<StreamReserve>(ctx->orders, ctx->run.orders.size());
  if (const auto& status = ctx->deps.status) {
    status->expectWorkers(static_cast<int64_t>(ctx->run.orders.size()));
    status->plays(true, 0);
    // Hundredths of a yuan, one B-coin each, as thousandths of a B-coin.
    status->spends(Spending::Bcoins, ctx->run.activity.Price * ctx->run.settings.Count * 10,
                   itemOf(ctx->run.activity));
  }
  const CardContext shared = ctx;
  warm(shared, shared->orders,
       [](const request::Request& r) { return r.CardActivityCreateOrderKeepAlive(); });

  // The workers are counted apart, so that the set-up ends when the last one has.
  auto workers = shared->deps.group->subgroup();
  for (std::size_t k = 0; k < shared->run.orders.size(); ++k) {
    const auto worker = static_cast<int64_t>(k);
    workers->spawn("cardActivityPurchase",
                   cardActivityPurchase(shared, worker, shared->run.orders[k],
                                        shared->orders.ofWorker(worker)));
  }
  // Every worker is counted: a run of none is done now.
  if (const auto& status = shared->deps.status) status->allExpected();
  co_await workers->wait();
}

asio::awaitable<void> monopolyPurchaseInit(PlayDeps deps, MonopolyRun run) {
  const std::optional<std::string> address = co_await chooseAddress(deps, run.activity.SaleTime);
  auto ctx = std::make_shared<PlayContext<MonopolyRun>>();
  ctx->deps = std::move(deps);
  ctx->run = std::move(run);
  const auto fill = fillFor(ctx->run.activity.ActivityID);
  ctx->orders = ClientPool::forWorkers(*ctx->deps.base, address,
                                       static_cast<int64_t>(ctx->run.orders.size()), fill);
  ctx->sweeps = ClientPool::forWorkers(*ctx->deps.base, address,
                                       static_cast<int64_t>(ctx->run.sweeps.size()), fill);
  ctx->orderVolleys = volleysOf(*ctx, ctx->orders, ctx->run.orders);
  ctx->sweepVolleys = volleysOf(*ctx, ctx->sweeps, ctx->run.sweeps);
  if (const auto& status = ctx->deps.status) {
    status->expectWorkers(static_cast<int64_t>(ctx->run.orders.size()));
    status->plays(false, static_cast<int64_t>(ctx->run.sweeps.size()));
    status->spends(Spending::Bcoins, ctx->run.activity.Price * ctx->run.settings.Count * 10,
                   itemOf(ctx->run.activity));
  }
  const MonopolyContext shared = ctx;
  // The sweep clients are warmed with the order warm-up too: only the connection matters.
  const WarmUp op = [](const request::Request& r) { return r.MonopolyCreateOrderKeepAlive(); };
  warm(shared, shared->orders, op);
  warm(shared, shared->sweeps, op);

  for (std::size_t k = 0; k < shared->run.orders.size(); ++k) {
    const auto worker = static_cast<int64_t>(k);
    shared->deps.group->spawn(
        "MonopolyPurchase",
        monopolyPurchase(shared, worker, shared->run.orders[k], shared->orders.ofWorker(worker)));
  }
  for (std::size_t k = 0; k < shared->run.sweeps.size(); ++k) {
    const auto worker = static_cast<int64_t>(k);
    shared->deps.group->spawn(
        "MonopolySweep", monopolySweep(JobGuard(shared->deps.status), shared, worker,
                                       shared->run.sweeps[k], shared->sweeps.ofWorker(worker)));
  }
  if (const auto& status = shared->deps.status) status->allExpected();
}

}  // namespace tui::run
