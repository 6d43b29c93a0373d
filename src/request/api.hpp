#pragma once
/// The requests of the service operations, built without sending them, so that what goes on the
/// wire can be checked byte for byte. `Request`'s operations send exactly these.

#include <cstdint>
#include <string>

#include "net/http_client.hpp"
#include "request/option.hpp"

namespace request {

/// The fields of the B-coin order form that differ between the lottery and the play orders.
struct OrderForm {
  int64_t spuId = 0;
  int64_t skuId = 0;
  int64_t price = 0;
  int64_t totalPrice = 0;
  int64_t buyNum = 0;
  int64_t ts = 0;
  int64_t bizId = 0;
  std::string mobileApp;
  std::string bizData;     // a JSON text, carried as a string
  std::string orderExtra;  // a JSON text or "", carried as a string
};

/// The compact order body, keys of every object in ascending byte order.
std::string orderBody(const OrderForm& form, const std::string& csrf, const std::string& logo);

/// `biz_data` of the lottery order: activity_id, lottery_id, f_source, from, in that order.
std::string lotteryBizData(int64_t activityId, int64_t lotteryId);
/// `biz_data` of the card-activity order.
std::string cardActivityBizData(int64_t activityId);
/// `biz_data` of the monopoly order (the service's own spelling, with a blank after the colon).
std::string monopolyBizData(int64_t activityId);

/// Unix seconds of the local clock, without any offset correction.
int64_t localUnixSeconds(const runtime::Clock& clock = *runtime::systemClock());

namespace build {

net::HttpRequest ActList(const Request& r, int64_t offset);
net::HttpRequest ActBasic(const Request& r, int64_t activityId);
net::HttpRequest Nav(const Request& r);
net::HttpRequest DrawItem(const Request& r);
net::HttpRequest DrawItemKeepAlive(const Request& r);
net::HttpRequest HomeDetail(const Request& r, int64_t activityId, int64_t lotteryId);
net::HttpRequest AssetBag(const Request& r);
net::HttpRequest AssetBagWithProxy(const Request& r);
net::HttpRequest DrawReward(const Request& r, int64_t collectId);
net::HttpRequest DrawRewardKeepAlive(const Request& r);
net::HttpRequest CouponUse(const Request& r);
net::HttpRequest CouponUseKeepAlive(const Request& r);
net::HttpRequest CouponUsable(const Request& r);
net::HttpRequest CouponList(const Request& r);
net::HttpRequest CouponListUsed(const Request& r);
net::HttpRequest ActBook(const Request& r);
net::HttpRequest PayPanel(const Request& r);
net::HttpRequest RankRecent(const Request& r, int64_t itemId);
net::HttpRequest BpOrderCreate(const Request& r);

net::HttpRequest CardActivityDetail(const Request& r, int64_t activityId);
net::HttpRequest CardActivityDraw(const Request& r, int64_t activityId, int64_t num);
/// The play orders carry `ts`, the local clock's Unix second: now, or for an order built ahead of
/// its instant, the second it will go out in.
net::HttpRequest CardActivityCreateOrder(const Request& r, int64_t spuId, int64_t skuId,
                                         int64_t price, int64_t activityId, int64_t buyCount);
net::HttpRequest CardActivityCreateOrder(const Request& r, int64_t spuId, int64_t skuId,
                                         int64_t price, int64_t activityId, int64_t buyCount,
                                         int64_t ts);
net::HttpRequest CardActivityCreateOrderKeepAlive(const Request& r);
net::HttpRequest CardActivityDoPray(const Request& r, int64_t activityId, int64_t prayId);
net::HttpRequest MonopolyHome(const Request& r);
net::HttpRequest MonopolyShop(const Request& r);
net::HttpRequest MonopolySweep(const Request& r);
net::HttpRequest MonopolyCreateOrder(const Request& r, int64_t spuId, int64_t skuId, int64_t price,
                                     int64_t activityId, int64_t buyCount);
net::HttpRequest MonopolyCreateOrder(const Request& r, int64_t spuId, int64_t skuId, int64_t price,
                                     int64_t activityId, int64_t buyCount, int64_t ts);
net::HttpRequest MonopolyCreateOrderKeepAlive(const Request& r);

}  // namespace build
}  // namespace request
