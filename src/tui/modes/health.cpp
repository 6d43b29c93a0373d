// The health check screens: its lottery list, its option form and the details screen that starts
// the check task.

#include "tui/modes/health.hpp"
#include "tui/modes/run_screen.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/run/activity.hpp"

namespace tui::modes {

namespace {

asio::awaitable<void> runHealthCheck(HealthCheckContext ctx, std::int64_t startTime,
                                     HealthCheckPeriods periods) {
  co_await healthCheckTask(std::move(ctx), startTime, periods);
}

}  // namespace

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
    ui.updateContent(healthCheckDetails(ui, a, *chosen));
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

  auto screen = detailsScreen("Check Details", form, 11, "Health Check Mode", "");
  ui.setBack(
      screen, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the check goes on)");
  return screen;
}

}  // namespace tui::modes
