#pragma once
/// The four purchase modes and everything that sets them apart, in one table.

#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace tui::run {

enum class PurchaseMode { CouponFlexible, CouponReliability, CouponDynamic, Bcoin };

/// The request each order worker sends.
enum class OrderOp { CouponUse, BpOrderCreate };

/// What warms the order client three seconds before the sale.
enum class OrderKeepAlive { CouponUseKeepAlive, PayPanel, None };

/// What starts draws besides the timed ones.
enum class DrawPolicy {
  Timed,           // the stream schedule is part of the timed draws
  AfterFirstGood,  // the stream draws start once, K ms after the first good order
  AfterAnyReply,   // the stream draws start once, 2·K ms after the first order reply of any kind
  PerOrder,        // every good order starts its own draw, 2·Draw Delay ms after the reply
};

/// Which fields the mode's option form has.
enum class FormFields { Coupon, CouponWithoutLockNormal, Bcoin };

struct ModeTraits {
  PurchaseMode mode;
  const char* name;   // the mode's name in records and on the details form ("Mode")
  const char* title;  // the title of its option form
  FormFields fields;
  OrderOp order;
  OrderKeepAlive keepAlive;
  DrawPolicy draws;
  /// Forced before the mode's form is built and again by Save before the form is applied, so
  /// that a check box on the form still has the last word.
  void (*forceOnForm)(config::Purchase&);
  /// Forced on a run's copy of the settings: what the mode's form does not show, whatever the
  /// file says.
  void (*forceOnRun)(config::Purchase&);
};

/// The traits of `mode`.
const ModeTraits& traits(PurchaseMode mode);

/// The mode whose name is `name`, if any.
std::optional<PurchaseMode> modeNamed(std::string_view name);

/// Whether the mode spends coupons (its orders are coupon uses).
inline bool spendsCoupons(PurchaseMode mode) {
  return traits(mode).order == OrderOp::CouponUse;
}

}  // namespace tui::run
