/*
 * Picks the fastest address of one API host by measuring each candidate. BestAddress::selectBestIP
 * sleeps until a lead before t, resolves the host, then runs one probe per address until t. Every
 * sample goes through one callback into a shared IpCollector, which has no lock and so relies on
 * the probes staying on the loop. The callback paints the footer and publishes the new ranking to
 * IpResults, whose mutex-guarded version number lets other coroutines wait for a newer one.
 */
#include "tui/best_address.hpp"

#include <algorithm>
#include <exception>
#include <numeric>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"

namespace tui {

namespace {

using std::chrono::nanoseconds;

constexpr int kGreen = 2;
constexpr int kYellow = 11;

/// One address: HEAD every `spacing` on one kept-alive HTTP/1.1 connection until t. The first
/// request opens the connection and measures the handshake too, so only replies on a reused
/// connection count, by their server time alone.
asio::awaitable<void> probe(BestAddressContext ctx, asio::ip::address addr, std::int64_t t,
                            std::function<void(const asio::ip::address&, nanoseconds)> sample) {
  net::ClientOptions o;
  o.transport = net::Transport::PinnedHttp1;
  o.pinnedAddress = net::addressText(addr.to_string());
  o.tlsServerName = ctx.profile->cert_name;
  o.caFile = ctx.profile->ca_file;
  o.timeout = ctx.options.probeTimeout;
  o.defaultHeaders = {{"user-agent", kProbeUserAgent}};
  net::HttpClient client(*ctx.loop, std::move(o));
  runtime::Clock& clock = *ctx.clock;
  for (;;) {
    // Taken before the request, so the spacing runs from start to start and the reply time is not
    // added to it.
    const runtime::SteadyPoint s = clock.steadyNow();
    // Checked only between requests: one in flight when t arrives still finishes and may deliver a
    // sample after t.
    if (runtime::unixSeconds(clock.now()) >= t) co_return;
    net::HttpRequest req;
    req.method = "HEAD";
    req.url = "https://" + ctx.profile->api_host + kProbePath;
    req.trace = true;
    auto reply = co_await client.send(std::move(req));
    // A failed request gives no sample and does not end the probe; the next turn tries again.
    if (reply && reply->trace && reply->trace->reused) sample(addr, reply->trace->server);
    co_await runtime::sleepUntil(clock, s + ctx.options.spacing);
  }
}

}  // namespace

// ---- IpCollector -------------------------------------------------------------------------------

Ranking IpCollector::add(const asio::ip::address& addr, nanoseconds delay) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const IpResult& e) { return e.Addr == addr; });
  if (it == entries_.end()) {
    // The first sample stands alone as the average and stays out of the history.
    entries_.push_back(IpResult{addr, delay, delay, {}});
  } else {
    // The history starts with the second sample, so delays of 10, 20 and 30 ms give averages of
    // 10, 20 and 25 ms. history_ must be at least 1, or the division below has no sample to divide
    // by.
    it->TotalDelay.push_back(delay);
    while (it->TotalDelay.size() > history_) it->TotalDelay.pop_front();
    const nanoseconds sum =
        std::accumulate(it->TotalDelay.begin(), it->TotalDelay.end(), nanoseconds(0));
    it->AverageDelay = sum / static_cast<nanoseconds::rep>(it->TotalDelay.size());
    it->CurrentDelay = delay;
  }
  // An entry whose latest delay is zero sits out this ranking but stays in entries_, and returns
  // with its next non-zero sample.
  Ranking ranking;
  for (const auto& e : entries_)
    if (e.CurrentDelay != nanoseconds(0)) ranking.push_back(e);
  std::sort(ranking.begin(), ranking.end(),
            [](const IpResult& a, const IpResult& b) { return a.AverageDelay < b.AverageDelay; });
  // An empty ranking leaves the earlier winner in place.
  if (!ranking.empty()) result_ = ranking.front().Addr;
  return ranking;
}

const IpResult* IpCollector::find(const asio::ip::address& addr) const {
  for (const auto& e : entries_)
    if (e.Addr == addr) return &e;
  return nullptr;
}

// ---- IpResults ---------------------------------------------------------------------------------

void IpResults::publish(Ranking ranking) {
  std::list<std::shared_ptr<asio::steady_timer>> wake;
  {
    // The version bump and the swap share one critical section with the check in next(), so a
    // waiter either sees the new version or is in the list being woken.
    std::lock_guard lock(mutex_);
    latest_.version += 1;
    latest_.ranking = std::make_shared<const Ranking>(std::move(ranking));
    wake.swap(waiters_);
  }
  // A timer is touched only on its own executor; the post keeps it alive until then.
  for (auto& timer : wake) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

IpResults::Published IpResults::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

// Returns the latest ranking, not the one after `seen`: a caller passing 3 when the version is 5
// gets 5 and skips 4.
asio::awaitable<IpResults::Published> IpResults::next(std::uint64_t seen) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, runtime::SteadyPoint::max());
  {
    std::lock_guard lock(mutex_);
    if (latest_.version > seen) co_return latest_;
    waiters_.push_back(timer);
  }
  // Cancellation lands in ec instead of throwing, so the cleanup below runs however the wait ends.
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  // Does nothing after publish(), which already emptied the list; it matters when the caller
  // cancelled.
  waiters_.remove(timer);
  // The timer never expires: only publish() or the caller's cancellation ends the wait.
  if (latest_.version > seen) co_return latest_;
  throw std::system_error(make_error_code(asio::error::operation_aborted));
}

// ---- BestAddress -------------------------------------------------------------------------------

BestAddress::BestAddress(BestAddressContext context) : context_(std::move(context)) {}

// A resolver's failure is only logged and text that is not an address is dropped, so the result
// may be empty.
asio::awaitable<std::vector<asio::ip::address>> BestAddress::getAllDnsRecord() const {
  const auto& ctx = context_;
  auto sweep = co_await net::sweepResolvers(*ctx.loop, ctx.profile->api_host,
                                            ctx.profile->dns_resolvers, ctx.options.sweep);
  for (const auto& e : sweep.errors)
    ctx.log->error(e.error.text(), logger::Data("dns", e.resolver));
  std::vector<asio::ip::address> found;
  for (const auto& text : sweep.addresses) {
    std::error_code ec;
    auto addr = asio::ip::make_address(text, ec);
    if (!ec) found.push_back(addr);
  }
  ctx.log->info("Resolved IPs", logger::Data("ips", found.size()));
  co_return found;
}

asio::awaitable<std::optional<asio::ip::address>> BestAddress::selectBestIP(std::int64_t t) const {
  const auto& ctx = context_;
  runtime::Clock& clock = *ctx.clock;
  // With t = 1000, a lead of 30 s and the clock at 900, this waits 70 s; a zero or negative result
  // starts the resolving at once.
  const nanoseconds wait = std::chrono::seconds(t) - ctx.options.lead -
                           std::chrono::duration_cast<nanoseconds>(clock.now().time_since_epoch());
  ctx.log->debug("等待 IP 优选", logger::Data("sleeping", runtime::durationText(wait)));
  if (wait > nanoseconds(0)) co_await runtime::sleepFor(clock, wait);

  const auto addresses = co_await getAllDnsRecord();
  const auto ex = co_await asio::this_coro::executor;
  // Shared with the callback because the probes can outlive this coroutine when its caller gives
  // up.
  auto collector = std::make_shared<IpCollector>();

  // Runs for every sample: footer, result and publication, all on the loop.
  auto take = [collector, ctx](const asio::ip::address& addr, nanoseconds delay) {
    Ranking ranking = collector->add(addr, delay);
    if (ranking.empty()) return;
    // Refers into ranking, so the move into publish() has to come last.
    const IpResult& best = ranking.front();
    if (ctx.footerMiddleLeft)
      ctx.footerMiddleLeft("Best Avg Delay: " + runtime::durationText(best.AverageDelay), kGreen);
    if (ctx.footerMiddleRight) ctx.footerMiddleRight("Address: " + best.Addr.to_string(), kYellow);
    if (ctx.ipResults) ctx.ipResults->publish(std::move(ranking));
  };

  // A lone address needs no probing and is returned without waiting for t. Its nominal delay must
  // not be zero, since add() would leave it out of the ranking and set no result.
  if (addresses.size() == 1) {
    take(addresses.front(), std::chrono::milliseconds(1));
    co_return collector->result();
  }
  auto probes = runtime::TaskGroup::make(
      ex, [log = ctx.log](const runtime::Error& e) { log->error(e.text()); });
  for (const auto& addr : addresses) probes->spawn("probe", probe(ctx, addr, t, take));
  // The probes stop by themselves at t; a caller that gives up only stops waiting for them.
  co_await probes->wait();
  co_return collector->result();
}

}  // namespace tui
