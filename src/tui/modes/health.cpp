// The health check screens: its lottery list, its option form and the details screen that starts
// the check task.

#include "tui/modes/health.hpp"
#include "tui/modes/run_screen.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "logger/logger.hpp"
#include "service/profile.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/run/activity.hpp"

namespace tui::modes {

namespace {

asio::awaitable<void> runHealthCheck(HealthCheckContext ctx, std::int64_t startTime,
                                     HealthCheckPeriods periods) {
  co_await healthCheckTask(std::move(ctx), startTime, periods);
}

// Ticks of `periodMs` from `fromMs` on while before `untilMs`, the first at `fromMs`.
std::int64_t ticks(std::int64_t fromMs, std::int64_t untilMs, std::int64_t periodMs) {
  if (untilMs <= fromMs) return 0;
  const std::int64_t p = periodMs > 0 ? periodMs : 1;
  return (untilMs - fromMs + p - 1) / p;
}

std::string counted(std::int64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Asks before the first request goes out: the plan, Enter starts it, Esc (Cancel) goes back to
// the form as it was typed.
void askToCheck(UI& ui, const ActivityInfo& a, const HealthCheckPeriods& checks) {
  const std::int64_t nowMs =
      std::chrono::floor<std::chrono::milliseconds>(ui.localClock->now().time_since_epoch())
          .count();
  std::string text = "Check " + widgets::escapeTags(a.poolName()) + " from " +
                     runtime::localTimeOfDay(healthCheckStart(a.StartTime, checks.leadMs)) +
                     "? Enter / Esc\n" +
                     widgets::escapeTags(healthCheckPlan(a.StartTime, checks, nowMs,
                                                         ui.profile ? ui.profile->api_host : ""));
  askFirst(ui, "Start the health check?", text, "Start",
           [&ui, a, checks] { ui.updateContent(healthCheckDetails(ui, a, checks)); });
}

}  // namespace

std::string healthCheckPlan(std::int64_t startTime, const HealthCheckPeriods& checks,
                            std::int64_t nowMs, const std::string& host) {
  const std::int64_t t0 = healthCheckStart(startTime, checks.leadMs);
  const std::int64_t endMs = (startTime + 1) * 1000;
  const std::int64_t fromMs = std::max(t0 * 1000, nowMs);
  const std::int64_t coupon = ticks(fromMs, endMs, checks.couponMs);
  const std::int64_t draw = ticks(fromMs, endMs, checks.drawMs);
  if (coupon == 0 && draw == 0)
    return "The checks' time is over (it ended at " + runtime::localTimeOfDay(startTime + 1) +
           ", one second after the sale): only the two warm-ups would go out to " + host + ".";
  std::string text = "Sends about " + counted(coupon, "coupon-use check") + " (one every " +
                     std::to_string(checks.couponMs) + " ms) and " + counted(draw, "draw check") +
                     " (one every " + std::to_string(checks.drawMs) + " ms) to " + host +
                     ", on 2 connections to its best address, from " +
                     (fromMs > t0 * 1000 ? std::string("now") : runtime::localTimeOfDay(t0)) +
                     " until " + runtime::localTimeOfDay(startTime + 1) +
                     " (one second after the sale).";
  // The selection sweeps and probes the three minutes before it ends, ten seconds before T0.
  const std::int64_t selectionEnd = t0 - 10;
  if (nowMs < (selectionEnd - 180) * 1000)
    text += " From " + runtime::localTimeOfDay(selectionEnd - 180) + " to " +
            runtime::localTimeOfDay(selectionEnd) +
            " the address selection probes the addresses of " + host + " first.";
  else if (nowMs < selectionEnd * 1000)
    text += " Until " + runtime::localTimeOfDay(selectionEnd) +
            " the address selection probes the addresses of " + host + " first.";
  return text + " Nothing is bought; the replies' timings go to the log.";
}

GridPtr healthCheck(UI& ui) {
  // The lotteries as discovery found them: no demonstration entry, nothing real to check there.
  return ui.showWhenDone(
      "Activity Selection", run::discoverActivities(ui.discoveryContext()),
      [&ui](const std::vector<ActivityInfo>& found) {
        return activitySelection(
            found, [&ui](const ActivityInfo& a) { ui.updateContent(healthCheckOption(ui, a)); },
            [&ui] {
              // Without a purchase mode there is no form to go back to.
              auto form = modeOption(ui);
              ui.updateContent(form ? form : modeMenu(ui));
            });
      });
}

GridPtr healthCheckOption(UI& ui, const ActivityInfo& a) {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("Coupon Use Check Internal", "10", 5);
  form->addInputField("Draw Item Check Internal", "10", 5);
  form->addInputField("Start Before", "10000", 10);
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, a, weakForm, errorView] {
    auto f = weakForm.lock();
    if (!f) return;
    const FormData data = getFormData(*f);
    auto chosen = parseHealthCheckOption(formText(data, "Coupon Use Check Internal"),
                                         formText(data, "Draw Item Check Internal"),
                                         formText(data, "Start Before"));
    if (!chosen) {
      ui.refuseInput(*errorView, chosen.error().message);
      return;
    }
    askToCheck(ui, a, *chosen);
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(healthCheck(ui)); });
  return formLayout(form, "Health Check Option", errorView);
}

GridPtr healthCheckDetails(UI& ui, const ActivityInfo& a, const HealthCheckPeriods& checks) {
  HealthCheckContext ctx;
  ctx.loop = &ui.loop->context();
  ctx.base = ui.request;
  ctx.log = ui.logger;
  ctx.serviceClock = ui.serviceClock.get();
  ctx.clock = ui.localClock;
  ctx.bestAddress = ui.bestAddress;
  ui.loop->spawn(runHealthCheck(std::move(ctx), a.StartTime, checks), "healthCheck");

  auto form = std::make_shared<widgets::Form>();
  auto row = [&form](const char* label, std::string value) {
    form->addTextView(label, std::move(value), 30, 1, false, false);
  };
  row("Act ID", std::to_string(a.ActId));
  row("Lottery ID", std::to_string(a.LotteryId));
  row("Coupon Use Interval Check", std::to_string(checks.couponMs));
  row("Draw Item Interval Check", std::to_string(checks.drawMs));
  row("Start Time", localDateTime(healthCheckStart(a.StartTime, checks.leadMs)));

  // Besides the details the frame and the box take 17 lines: a short terminal gets the rows
  // without the blank lines between them, so that the start time and the caption stay on screen.
  const bool compact = ui.app->size().y < 17 + 11;
  if (compact) form->setItemPadding(0);
  auto screen = detailsScreen("Check Details", form, compact ? 5 : 11, "Health Check Mode", "");
  ui.setBack(
      screen, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the check goes on)");
  return screen;
}

}  // namespace tui::modes
