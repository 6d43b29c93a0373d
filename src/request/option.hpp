#pragma once
/// The service client `Request`: its fields, construction options and pinned copies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "request/sign.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "service/profile.hpp"

namespace logger {
class Logger;
}

namespace request {

/// One account cookie. The value is a credential and goes nowhere but the Cookie header.
struct Cookie {
  std::string name;
  config::Secret value;
};
using Cookies = std::vector<Cookie>;

/// The five account cookies, in the order the service expects, valued from the settings.
Cookies accountCookies(const config::Account& account);
Cookies accountCookies(const config::Config& cfg);

/// The account section and the cookie list of one setting: what the operations read of the
/// account, taken as one so that a request never mixes two logins.
struct Credentials {
  config::Account account;
  Cookies cookies;
};

/// The list as name/value pairs for the Cookie header: the one place cookie values are revealed.
std::vector<std::pair<std::string, std::string>> wireCookies(const Cookies& list);

using Reply = runtime::Result<net::HttpReply>;

/// The service client. Operations only read it, so any number of tasks may use one at once;
/// `count` is the one field a run changes (the draw batch) and is atomic. The account section and
/// the cookie list are an immutable snapshot replaced as a whole, never edited in place: a login
/// on the interface thread cannot change what a request on the loop is being built from.
class Request {
 public:
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<net::HttpClient> client;
  std::atomic<int64_t> count{0};
  int64_t bp = 0;
  int64_t goodsId = 0;
  int64_t activityId = 0;
  int64_t lotteryId = 0;
  int64_t spuId = 0;
  int64_t saleTime = 0;
  std::string appVersion = "8.21.0";
  std::string appBuildVersion = "8210200";
  std::string proxyUrl;
  /// Hosts, signing values and the other facts about the service.
  std::shared_ptr<const service::Profile> profile = std::make_shared<const service::Profile>();
  /// The network loop that runs this client's transfers.
  asio::io_context* loop = nullptr;
  /// Where the operations read the local time (a fake one in tests).
  std::shared_ptr<runtime::Clock> clock = runtime::systemClock();

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// The account section as last set (never null): an immutable snapshot, replaced as a whole.
  std::shared_ptr<const config::Account> account() const;
  /// Replaces the account snapshot and the cookie list made from it, together, atomically.
  void setAccount(config::Account account);
  /// The current cookie list (never null).
  std::shared_ptr<const Cookies> cookieList() const;
  /// Replaces the cookie list as a whole, keeping the account; copies made earlier keep theirs.
  void setCookies(Cookies list);
  /// The account and the cookie list as one snapshot (never null).
  std::shared_ptr<const Credentials> credentials() const;
  /// Takes `base`'s snapshot as it is now; later changes of either side stay their own.
  void shareCredentialsOf(const Request& base);

  // Building blocks shared by the operations (parameter.cpp, sign.cpp).
  /// The compact `statistics` JSON: appId 1, platform 3, version `appVersion`, abtest "".
  std::string getStatistics() const;
  /// The mobile header set of the draw request, for the current account or the one given.
  net::Headers drawHeaders() const;
  net::Headers drawHeaders(const config::Account& account) const;
  /// `DedeUserID` XOR the aurora key, Base64; "" for an empty user id.
  std::string getXVoroAuroraEid() const;
  std::string getXVoroAuroraEid(const config::Account& account) const;
  /// Encoded query plus "&sign=" and its MD5 with the profile's app secret.
  std::string signQuery(const Params& params) const;
  static std::string strMd5(std::string_view text) { return request::strMd5(text); }

  /// Sends one built request through this client. Errors (and a Request without a client) come
  /// back as values; the request is sent once, never retried.
  asio::awaitable<Reply> send(net::HttpRequest request) const;

  // Collection activity operations.
  asio::awaitable<Reply> ActList(int64_t offset) const;
  asio::awaitable<Reply> ActBasic(int64_t activityId) const;
  asio::awaitable<Reply> Nav() const;
  asio::awaitable<Reply> DrawItem() const;
  asio::awaitable<Reply> DrawItemKeepAlive() const;
  asio::awaitable<Reply> HomeDetail(int64_t activityId, int64_t lotteryId) const;
  asio::awaitable<Reply> AssetBag() const;
  asio::awaitable<Reply> AssetBagWithProxy() const;
  asio::awaitable<Reply> DrawReward(int64_t collectId) const;
  asio::awaitable<Reply> DrawRewardKeepAlive() const;
  asio::awaitable<Reply> CouponUse() const;
  asio::awaitable<Reply> CouponUseKeepAlive() const;
  asio::awaitable<Reply> CouponUsable() const;
  asio::awaitable<Reply> CouponList() const;
  asio::awaitable<Reply> CouponListUsed() const;
  asio::awaitable<Reply> ActBook() const;
  asio::awaitable<Reply> PayPanel() const;
  asio::awaitable<Reply> RankRecent(int64_t itemId) const;
  asio::awaitable<Reply> BpOrderCreate() const;

  // Play-activity operations.
  asio::awaitable<Reply> CardActivityDetail(int64_t activityId) const;
  asio::awaitable<Reply> CardActivityDraw(int64_t activityId, int64_t num) const;
  asio::awaitable<Reply> CardActivityCreateOrder(int64_t spuId, int64_t skuId, int64_t price,
                                                 int64_t activityId, int64_t buyCount) const;
  asio::awaitable<Reply> CardActivityCreateOrderKeepAlive() const;
  asio::awaitable<Reply> CardActivityDoPray(int64_t activityId, int64_t prayId) const;
  asio::awaitable<Reply> MonopolyHome() const;
  asio::awaitable<Reply> MonopolyShop() const;
  asio::awaitable<Reply> MonopolySweep() const;
  asio::awaitable<Reply> MonopolyCreateOrder(int64_t spuId, int64_t skuId, int64_t price,
                                             int64_t activityId, int64_t buyCount) const;
  asio::awaitable<Reply> MonopolyCreateOrderKeepAlive() const;

  // Recharge (pay host).
  asio::awaitable<Reply> RequestRecharge(int64_t amount) const;
  /// `queryOrderParam` is the JSON text of the recharge reply's `data.queryOrderParam`.
  asio::awaitable<Reply> QueryOrderV2(std::string_view queryOrderParam) const;

 private:
  std::atomic<std::shared_ptr<const Credentials>> credentials_{
      std::make_shared<const Credentials>()};
};

/// A construction option of `New`, applied in the order given.
using Option = std::function<void(Request&)>;

/// Seeds the account snapshot (and its cookies) from `cfg->Account` as it is now; the Request
/// keeps no reference to the settings record.
Option WithConfig(std::shared_ptr<config::Config> cfg);
Option WithLogger(std::shared_ptr<logger::Logger> log);
Option WithProfile(std::shared_ptr<const service::Profile> profile);
/// The loop that runs the client's transfers; without it the client cannot send.
Option WithLoop(asio::io_context& loop);
/// The clock the operations read the local time from; the machine's clock when not given.
Option WithClock(std::shared_ptr<runtime::Clock> clock);

/// The client options every client made here starts from: the 15-second timeout, the desktop
/// user agent and the web origin as referer, the profile's CA file and host map.
net::ClientOptions defaultClientOptions(const service::Profile& profile);

/// The base client: an empty account and cookie list, app version 8.21.0 (build 8210200), then the
/// options. Its HTTP client is made after the options, since it needs their loop and profile.
std::shared_ptr<Request> New(std::initializer_list<Option> options);

/// A run's own copy of `base`: every field as it is now, the same HTTP client (its connections)
/// and the account snapshot of this moment. A run writes its identifiers on the copy, so two
/// runs (or a run and the monitor) never send each other's ids.
std::shared_ptr<Request> RunCopy(const Request& base);

/// A copy of `base` on a new client of its own (its own connection pool). With an address (an IP
/// text) every connection goes to it on port 443 over HTTP/1.1, verified against the profile's
/// certificate name; with none the copy talks to the hosts by name.
std::shared_ptr<Request> NewRequest(const Request& base, std::optional<std::string> address);

/// As NewRequest, but pinned copies speak HTTP/2 only over one multiplexed connection and verify
/// the real host name. A non-empty `proxyUrl` sends every request of the copy through that proxy.
std::shared_ptr<Request> NewRequest2(const Request& base, std::optional<std::string> address,
                                     std::string proxyUrl = "");

}  // namespace request
