#include "tui/run/best_address.hpp"

#include <algorithm>
#include <exception>
#include <numeric>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/duration_text.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timers.hpp"

namespace tui {

namespace {

using std::chrono::nanoseconds;

constexpr int kGreen = 2;
constexpr int kYellow = 11;

/// The end of one selection, on the clock its time is given on. Probing starts when the run
/// happens to start, so the probes' grid is not aligned with it: whatever waits, waits for
/// whichever comes first. Lives on the loop; a change of the service clock's offset re-aims it.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  static std::shared_ptr<Deadline> make(const BestAddressContext& ctx, runtime::TimePoint at,
                                        const asio::any_io_executor& ex) {
    std::shared_ptr<Deadline> d(new Deadline(ctx, at, ex));
    if (d->service_) {
      // Told on the thread that changed the offset: the alarm is re-aimed on the loop.
      d->key_ = d->service_->subscribe([weak = d->weak_from_this(), ex] {
        asio::post(ex, [weak] {
          if (auto me = weak.lock()) me->aim();
        });
      });
    }
    d->aim();
    return d;
  }
  ~Deadline() {
    if (key_ != 0) service_->unsubscribe(key_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  nanoseconds left() const { return at_ - now(); }
  bool passed() const { return left() <= nanoseconds(0); }
  /// The steady instant at which it falls, as the clock reads now.
  runtime::SteadyPoint steady() const { return clock_.steadyNow() + left(); }

  /// Returns once it has passed; cancelled (by awaitable operators), throws operation_aborted.
  asio::awaitable<void> reached() {
    if (passed()) co_return;
    std::error_code ec;
    co_await bell_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!passed()) throw std::system_error(make_error_code(asio::error::operation_aborted));
  }

 private:
  Deadline(const BestAddressContext& ctx, runtime::TimePoint at, const asio::any_io_executor& ex)
      : clock_(*ctx.clock),
        service_(ctx.serviceClock),
        at_(at),
        bell_(ex, runtime::SteadyPoint::max()),
        alarm_(ctx.clock->alarm(ex)) {}

  runtime::TimePoint now() const { return service_ ? service_->now() : clock_.now(); }

  void aim() {
    alarm_->arm(steady(), [this] {
      if (passed())
        bell_.cancel();
      else
        aim();  // the clock was moved back meanwhile
    });
  }

  runtime::Clock& clock_;
  runtime::ServiceClock* service_;
  runtime::TimePoint at_;
  std::uint64_t key_ = 0;
  asio::steady_timer bell_;                // never expires: the alarm rings it
  std::unique_ptr<runtime::Alarm> alarm_;  // destroyed first: it never rings a dead bell
};

using Sample = std::function<void(const asio::ip::address&, nanoseconds)>;

/// One address: HEAD every `spacing` on one kept-alive HTTP/1.1 connection until the deadline.
/// The first request opens the connection and measures the handshake too, so only replies on a
/// reused connection count, by their server time alone.
asio::awaitable<void> probe(BestAddressContext ctx, asio::ip::address addr,
                            std::shared_ptr<const Deadline> deadline, Sample sample) {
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
    const runtime::SteadyPoint s = clock.steadyNow();
    if (deadline->passed()) co_return;
    net::HttpRequest req;
    req.method = "HEAD";
    req.url = "https://" + ctx.profile->api_host + kProbePath;
    req.trace = true;
    auto reply = co_await client.send(std::move(req));
    if (reply && reply->trace && reply->trace->reused) sample(addr, reply->trace->server);
    const runtime::SteadyPoint next = s + ctx.options.spacing;
    while (!deadline->passed() && clock.steadyNow() < next)
      co_await runtime::sleepUntil(clock, std::min(next, deadline->steady()));
  }
}

/// The sweep of getAllDnsRecord with the given limits.
asio::awaitable<std::vector<asio::ip::address>> sweep(const BestAddressContext& ctx,
                                                      net::DnsSweepOptions options) {
  auto found = co_await net::sweepResolvers(*ctx.loop, ctx.profile->api_host,
                                            ctx.profile->dns_resolvers, options);
  for (const auto& e : found.errors)
    ctx.log->error(e.error.text(), logger::Data("dns", e.resolver));
  std::vector<asio::ip::address> addresses;
  for (const auto& text : found.addresses) {
    std::error_code ec;
    auto addr = asio::ip::make_address(text, ec);
    if (!ec) addresses.push_back(addr);
  }
  ctx.log->info("Resolved IPs", logger::Data("ips", addresses.size()));
  co_return addresses;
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
    it->TotalDelay.push_back(delay);
    while (it->TotalDelay.size() > history_) it->TotalDelay.pop_front();
    const nanoseconds sum =
        std::accumulate(it->TotalDelay.begin(), it->TotalDelay.end(), nanoseconds(0));
    it->AverageDelay = sum / static_cast<nanoseconds::rep>(it->TotalDelay.size());
    it->CurrentDelay = delay;
  }
  Ranking ranking;
  for (const auto& e : entries_)
    if (e.CurrentDelay != nanoseconds(0)) ranking.push_back(e);
  std::sort(ranking.begin(), ranking.end(),
            [](const IpResult& a, const IpResult& b) { return a.AverageDelay < b.AverageDelay; });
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

asio::awaitable<IpResults::Published> IpResults::next(std::uint64_t seen) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, runtime::SteadyPoint::max());
  {
    std::lock_guard lock(mutex_);
    if (latest_.version > seen) co_return latest_;
    waiters_.push_back(timer);
  }
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  waiters_.remove(timer);
  // The timer never expires: only publish() or the caller's cancellation ends the wait.
  if (latest_.version > seen) co_return latest_;
  throw std::system_error(make_error_code(asio::error::operation_aborted));
}

// ---- BestAddress -------------------------------------------------------------------------------

BestAddress::BestAddress(BestAddressContext context) : context_(std::move(context)) {}

asio::awaitable<std::vector<asio::ip::address>> BestAddress::getAllDnsRecord() const {
  co_return co_await sweep(context_, context_.options.sweep);
}

asio::awaitable<std::optional<asio::ip::address>> BestAddress::selectBestIP(std::int64_t t) const {
  co_return co_await selectBestIP(runtime::TimePoint(std::chrono::seconds(t)));
}

asio::awaitable<std::optional<asio::ip::address>> BestAddress::selectBestIP(
    runtime::TimePoint t) const {
  const auto& ctx = context_;
  runtime::Clock& clock = *ctx.clock;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Deadline::make(ctx, t, ex);
  const nanoseconds wait = deadline->left() - ctx.options.lead;
  ctx.log->debug("等待 IP 优选", logger::Data("sleeping", runtime::durationText(wait)));
  if (wait > nanoseconds(0)) co_await runtime::sleepFor(clock, wait);

  // A lead shorter than the lookups' limit (the run started late) leaves the sweep what is left.
  std::vector<asio::ip::address> addresses;
  net::DnsSweepOptions limits = ctx.options.sweep;
  limits.timeout =
      std::min(limits.timeout, std::chrono::floor<std::chrono::milliseconds>(deadline->left()));
  if (limits.timeout > std::chrono::milliseconds(0)) addresses = co_await sweep(ctx, limits);

  auto collector = std::make_shared<IpCollector>();
  // Set when the selection returns: a reply that comes later moves neither footer nor ranking.
  auto closed = std::make_shared<bool>(false);

  // Runs for every sample: footer, result and publication, all on the loop.
  auto take = [collector, closed, ctx](const asio::ip::address& addr, nanoseconds delay) {
    if (*closed) return;
    Ranking ranking = collector->add(addr, delay);
    if (ranking.empty()) return;
    const IpResult& best = ranking.front();
    if (ctx.footerMiddleLeft)
      ctx.footerMiddleLeft("Best Avg Delay: " + runtime::durationText(best.AverageDelay), kGreen);
    if (ctx.footerMiddleRight) ctx.footerMiddleRight("Address: " + best.Addr.to_string(), kYellow);
    if (ctx.ipResults) ctx.ipResults->publish(std::move(ranking));
  };

  if (addresses.size() == 1) {
    take(addresses.front(), std::chrono::milliseconds(1));
    co_return collector->result();
  }
  auto probes = runtime::TaskGroup::make(
      ex, [log = ctx.log](const runtime::Error& e) { log->error(e.text()); });
  for (const auto& addr : addresses) probes->spawn("probe", probe(ctx, addr, deadline, take));
  {
    // The probes stop by themselves at the deadline, but one may be waiting for a reply then:
    // the selection does not wait for it.
    using namespace asio::experimental::awaitable_operators;
    auto ended = probes->wait();
    auto due = deadline->reached();
    co_await (std::move(ended) || std::move(due));
  }
  *closed = true;
  co_return collector->result();
}

}  // namespace tui
