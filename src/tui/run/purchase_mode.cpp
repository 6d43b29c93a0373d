#include "tui/run/purchase_mode.hpp"

namespace tui::run {

namespace {

void forceNothing(config::Purchase&) {}

// The modes that start their stream draws on a reply open their forms with the lock off.
void unlockNormalDraw(config::Purchase& p) {
  p.Draw.LockNormal = false;
}

// The B-coin mode has no coupons to watch.
void bcoinHidden(config::Purchase& p) {
  p.Draw.LockNormal = false;
  p.Detect.CouponUsed = false;
  p.Detect.CouponUsable = false;
}

// ... and relies on the act-basic detector, which its form offers switched on.
void forceBcoin(config::Purchase& p) {
  bcoinHidden(p);
  p.Detect.ActBasic = true;
}

constexpr ModeTraits kModes[] = {
    {PurchaseMode::CouponFlexible, "coupon flexible", "Flexible Mode Option", FormFields::Coupon,
     OrderOp::CouponUse, OrderKeepAlive::CouponUseKeepAlive, DrawPolicy::Timed, forceNothing,
     forceNothing},
    {PurchaseMode::CouponReliability, "coupon reliability", "Reliability Mode Option",
     FormFields::CouponWithoutLockNormal, OrderOp::CouponUse, OrderKeepAlive::CouponUseKeepAlive,
     DrawPolicy::AfterFirstGood, unlockNormalDraw, unlockNormalDraw},
    {PurchaseMode::CouponDynamic, "coupon dynamic", "Dynamic Mode Option", FormFields::Coupon,
     OrderOp::CouponUse, OrderKeepAlive::None, DrawPolicy::AfterAnyReply, unlockNormalDraw,
     forceNothing},
    {PurchaseMode::Bcoin, "bcoin", "BCoin Mode Option", FormFields::Bcoin, OrderOp::BpOrderCreate,
     OrderKeepAlive::PayPanel, DrawPolicy::PerOrder, forceBcoin, bcoinHidden},
};

}  // namespace

const ModeTraits& traits(PurchaseMode mode) {
  for (const auto& t : kModes)
    if (t.mode == mode) return t;
  return kModes[0];
}

std::optional<PurchaseMode> modeNamed(std::string_view name) {
  for (const auto& t : kModes)
    if (name == t.name) return t.mode;
  return std::nullopt;
}

}  // namespace tui::run
