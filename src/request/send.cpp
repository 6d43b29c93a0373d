// Each operation builds its request (api.cpp, pay.cpp) and sends it once on this Request's client.
#include <utility>

#include "request/api.hpp"
#include "request/option.hpp"
#include "request/pay.hpp"

namespace request {

namespace {

// The coroutine holds the client itself, so the transfer outlives a Request dropped meanwhile.
asio::awaitable<Reply> sendOn(std::shared_ptr<net::HttpClient> client, net::HttpRequest request) {
  if (!client) co_return runtime::Error{"request", "no HTTP client: the request has no loop"};
  co_return co_await client->send(std::move(request));
}

}  // namespace

asio::awaitable<Reply> Request::send(net::HttpRequest request) const {
  return sendOn(client, std::move(request));
}

asio::awaitable<Reply> Request::ActList(int64_t offset) const {
  return send(build::ActList(*this, offset));
}
asio::awaitable<Reply> Request::ActBasic(int64_t id) const {
  return send(build::ActBasic(*this, id));
}
asio::awaitable<Reply> Request::Nav() const {
  return send(build::Nav(*this));
}
asio::awaitable<Reply> Request::DrawItem() const {
  return send(build::DrawItem(*this));
}
asio::awaitable<Reply> Request::DrawItemKeepAlive() const {
  return send(build::DrawItemKeepAlive(*this));
}
asio::awaitable<Reply> Request::HomeDetail(int64_t actId, int64_t lotId) const {
  return send(build::HomeDetail(*this, actId, lotId));
}
asio::awaitable<Reply> Request::AssetBag() const {
  return send(build::AssetBag(*this));
}
asio::awaitable<Reply> Request::AssetBagWithProxy() const {
  return send(build::AssetBagWithProxy(*this));
}
asio::awaitable<Reply> Request::DrawReward(int64_t collectId) const {
  return send(build::DrawReward(*this, collectId));
}
asio::awaitable<Reply> Request::DrawRewardKeepAlive() const {
  return send(build::DrawRewardKeepAlive(*this));
}
asio::awaitable<Reply> Request::CouponUse() const {
  return send(build::CouponUse(*this));
}
asio::awaitable<Reply> Request::CouponUseKeepAlive() const {
  return send(build::CouponUseKeepAlive(*this));
}
asio::awaitable<Reply> Request::CouponUsable() const {
  return send(build::CouponUsable(*this));
}
asio::awaitable<Reply> Request::CouponList() const {
  return send(build::CouponList(*this));
}
asio::awaitable<Reply> Request::CouponListUsed() const {
  return send(build::CouponListUsed(*this));
}
asio::awaitable<Reply> Request::ActBook() const {
  return send(build::ActBook(*this));
}
asio::awaitable<Reply> Request::PayPanel() const {
  return send(build::PayPanel(*this));
}
asio::awaitable<Reply> Request::RankRecent(int64_t itemId) const {
  return send(build::RankRecent(*this, itemId));
}
asio::awaitable<Reply> Request::BpOrderCreate() const {
  return send(build::BpOrderCreate(*this));
}

asio::awaitable<Reply> Request::CardActivityDetail(int64_t id) const {
  return send(build::CardActivityDetail(*this, id));
}
asio::awaitable<Reply> Request::CardActivityDraw(int64_t id, int64_t num) const {
  return send(build::CardActivityDraw(*this, id, num));
}
asio::awaitable<Reply> Request::CardActivityCreateOrder(int64_t spu, int64_t sku, int64_t price,
                                                        int64_t id, int64_t buyCount) const {
  return send(build::CardActivityCreateOrder(*this, spu, sku, price, id, buyCount));
}
asio::awaitable<Reply> Request::CardActivityCreateOrderKeepAlive() const {
  return send(build::CardActivityCreateOrderKeepAlive(*this));
}
asio::awaitable<Reply> Request::CardActivityDoPray(int64_t id, int64_t prayId) const {
  return send(build::CardActivityDoPray(*this, id, prayId));
}
asio::awaitable<Reply> Request::MonopolyHome() const {
  return send(build::MonopolyHome(*this));
}
asio::awaitable<Reply> Request::MonopolyShop() const {
  return send(build::MonopolyShop(*this));
}
asio::awaitable<Reply> Request::MonopolySweep() const {
  return send(build::MonopolySweep(*this));
}
asio::awaitable<Reply> Request::MonopolyCreateOrder(int64_t spu, int64_t sku, int64_t price,
                                                    int64_t id, int64_t buyCount) const {
  return send(build::MonopolyCreateOrder(*this, spu, sku, price, id, buyCount));
}
asio::awaitable<Reply> Request::MonopolyCreateOrderKeepAlive() const {
  return send(build::MonopolyCreateOrderKeepAlive(*this));
}

asio::awaitable<Reply> Request::RequestRecharge(int64_t amount) const {
  return send(build::RequestRecharge(*this, amount));
}
asio::awaitable<Reply> Request::QueryOrderV2(std::string_view queryOrderParam) const {
  return send(build::QueryOrderV2(*this, queryOrderParam));
}

}  // namespace request
