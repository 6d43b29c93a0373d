// The monitoring screens. The monitor itself runs on the loop (run/monitor.cpp).

#include "tui/modes/monitoring.hpp"
#include "tui/modes/run_screen.hpp"

#include <utility>

#include "runtime/task_group.hpp"
#include "tui/modes/menu.hpp"
#include "tui/slot.hpp"

namespace tui::modes {

namespace {

GridPtr monitorScreen(const run::MonitorOptions& o, const std::string& reply) {
  auto form = std::make_shared<widgets::Form>();
  auto row = [&form](const char* label, std::string value) {
    form->addTextView(label, std::move(value), 30, 1, false, false);
  };
  row("Count", std::to_string(o.count));
  row("Act ID", std::to_string(o.actId));
  row("Lottery ID", std::to_string(o.lotteryId));
  row("Interval", std::to_string(o.interval));
  row("End Time", localDateTime(o.endTime));

  return detailsScreen("Purchase Details", form, 11, "Monitor Mode", reply);
}

}  // namespace

GridPtr MonitorModeOption(UI& ui) {
  // Not a purchase mode: the lottery list's Back has no form to go back to.
  ui.plan.mode.reset();
  const run::MonitorOptions defaults;
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("Count", std::to_string(ui.config->Purchase.Count), 10);
  form->addInputField("Activity ID", std::to_string(defaults.actId), 10);
  form->addInputField("Lottery ID", std::to_string(defaults.lotteryId), 10);
  form->addInputField("Interval", std::to_string(defaults.interval), 10);
  form->addInputField("Times", std::to_string(defaults.times), 10);
  form->addInputField(
      "End Time", std::to_string(run::comingMidnight(runtime::unixSeconds(ui.localClock->now()))),
      15);
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView] {
    auto f = weakForm.lock();
    if (!f) return;
    std::vector<FixUp> fixUps;
    auto options = run::parseMonitorOptions(getFormData(*f), &fixUps);
    if (!options) {
      ui.refuseInput(*errorView, options.error().message);
      return;
    }
    if (ui.showChanges(*f, *errorView, fixUps)) return;
    // Kept in memory for the later screens of this program run; the file stays as it is.
    ui.config->Purchase.Count = options->count;
    ui.config->Purchase.CreateOrder.Interval = options->interval;
    ui.updateContent(MonitorLottery(ui, *options));
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, "Monitor Mode Option", errorView);
}

GridPtr MonitorLottery(UI& ui, const run::MonitorOptions& options) {
  // Each refused reply redraws the monitor's screen, only while the user is on it.
  auto slot = Slot::make(
      ui, [&ui] { ui.updateContent(ui.home()); }, "Esc home (monitoring goes on)");
  run::MonitorDeps deps{
      .group = ui.engine->tasks().shared_from_this(),
      .clock = ui.localClock,
      .request = ui.request,
      .logger = ui.logger,
      .show = [slot, options](std::string reply) {
        slot->update([options, reply = std::move(reply)] { return monitorScreen(options, reply); });
      }};
  ui.engine->tasks().spawn("MonitorTryCreateOrder",
                           run::MonitorTryCreateOrder(std::move(deps), options));
  return slot->adopt(monitorScreen(options, ""));
}

}  // namespace tui::modes
