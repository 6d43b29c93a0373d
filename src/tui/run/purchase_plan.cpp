/*
 * Turns the purchase settings into the delays and summary texts of a PurchasePlan. updateSchedules
 * runs checkRunSettings first, then parses the fixed draws and builds the schedules in locals, and
 * writes to the plan only after the last step that can fail. The mode's traits decide which
 * settings feed the orders and whether stream draws join the timed ones.
 */
#include "tui/run/purchase_plan.hpp"

#include <utility>

#include "tui/parameter.hpp"

namespace tui::run {

namespace {

// A schedule that would never end or would make more than kMaxWorkers workers, named by the
// form's labels.
runtime::Result<void> checkSchedule(const char* name, int64_t start, int64_t end, int64_t interval,
                                    int64_t threads) {
  // The size error is wrapped so that its message opens with the quoted form label, as in "Coupon
  // Use": and then the cause.
  if (auto size = checkedScheduleSize(start, end, interval, threads); !size)
    return runtime::Error{"run", std::string("\"") + name + "\": " + size.error().message};
  return {};
}

}  // namespace

runtime::Result<void> checkRunSettings(std::optional<PurchaseMode> mode,
                                       const config::Purchase& p) {
  if (!mode) return runtime::Error{"run", "no purchase mode chosen"};
  // Orders that spend no coupons take the Create Order settings and return here, so the stream
  // settings are not checked for them.
  if (!spendsCoupons(*mode))
    return checkSchedule("Create Order", p.CreateOrder.Start, p.CreateOrder.End,
                         p.CreateOrder.Interval, p.CreateOrder.PeriodThread);
  if (auto r = checkSchedule("Coupon Use", p.CouponUse.Start, p.CouponUse.End, p.CouponUse.Interval,
                             p.CouponUse.PeriodThread);
      !r)
    return r;
  return checkSchedule("Stream Draw", p.Draw.StreamStart, p.Draw.StreamEnd, p.Draw.StreamInterval,
                       p.Draw.StreamPeriodThread);
}

runtime::Result<void> updateSchedules(PurchasePlan& plan, const config::Purchase& p) {
  // Must stay ahead of the traits look-up below: it refuses an empty mode, which is dereferenced
  // there.
  if (auto ok = checkRunSettings(plan.mode, p); !ok) return ok;
  auto fixed = parseFixedDraws(p.Draw.FixedDelay);
  if (!fixed) return fixed.error();

  const ModeTraits& mode = traits(*plan.mode);
  const bool bcoin = mode.order == OrderOp::BpOrderCreate;
  Schedule orders = bcoin ? buildSchedule(p.CreateOrder.Start, p.CreateOrder.End,
                                          p.CreateOrder.Interval, p.CreateOrder.PeriodThread)
                          : buildSchedule(p.CouponUse.Start, p.CouponUse.End, p.CouponUse.Interval,
                                          p.CouponUse.PeriodThread);
  const Schedule stream = buildSchedule(p.Draw.StreamStart, p.Draw.StreamEnd, p.Draw.StreamInterval,
                                        p.Draw.StreamPeriodThread);
  std::vector<int64_t> draws = std::move(fixed->delays);
  // Timed stream draws fire on the clock; the other policies start them on an order reply.
  if (mode.draws == DrawPolicy::Timed)
    draws.insert(draws.end(), stream.delays.begin(), stream.delays.end());

  // No step from here on returns an Error, which is what keeps a refused plan whole.
  plan.orders = std::move(orders.delays);
  plan.rawOrders = std::move(orders.summary);
  plan.draws = std::move(draws);
  if (bcoin) {
    // With B-coin orders the summary shows the Draw Delay number instead of the parsed fixed
    // draws.
    plan.rawFixedDraws = std::to_string(p.CreateOrder.DrawDelay);
    plan.rawStreamDraws = "Nil";
  } else {
    plan.rawFixedDraws = std::move(fixed->summary);
    plan.rawStreamDraws = plan.draws.empty() ? "Nil" : stream.summary;
  }
  return {};
}

}  // namespace tui::run
