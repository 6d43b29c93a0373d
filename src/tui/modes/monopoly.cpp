// The monopoly screens. The run itself is on the loop (run/play.cpp).

#include "tui/modes/monopoly.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "runtime/task_group.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/play_screens.hpp"
#include "tui/modes/run_screen.hpp"

namespace tui::modes {

namespace {

constexpr int64_t kPresetActivity = 436789125317055;

runtime::Result<void> checkSchedules(const config::Purchase& p) {
  if (auto run = run::monopolyRun({}, p.Monopoly); !run) return run.error();
  return {};
}

GridPtr monopolyRunScreen(const UI& ui, const Monopoly& activity, const std::string& status,
                          bool centred, TextViewPtr runLine, Readiness ready) {
  return detailsScreen(ui, "Monopoly Details", monopolyInfoForm(ui, activity), kPlayDetailRows,
                       "Monopoly Purchase Mode", status, centred, std::move(runLine),
                       std::move(ready));
}

}  // namespace

GridPtr MonopolyOption(UI& ui) {
  const config::Monopoly& s = ui.config->Purchase.Monopoly;
  return playOptionForm(ui, "Monopoly Option", kPresetActivity,
                        {{"Monopoly Buy Num", s.Count},
                         {"Monopoly Order Start", s.OrderStart},
                         {"Monopoly Order End", s.OrderEnd},
                         {"Monopoly Order Interval", s.OrderInterval},
                         {"Monopoly Order Period Thread", s.OrderPeriodThread},
                         {"Monopoly Sweep Start", s.SweepStart},
                         {"Monopoly Sweep End", s.SweepEnd},
                         {"Monopoly Sweep Interval", s.SweepInterval},
                         {"Monopoly Sweep Period Thread", s.SweepPeriodThread}},
                        checkSchedules, [&ui](int64_t id) {
                          Monopoly activity;
                          activity.Name = kMonopolyTitle;
                          activity.ActivityID = id;
                          ui.updateContent(monopolyPackageSelection(ui, activity));
                        });
}

GridPtr monopolyPackageSelection(UI& ui, const Monopoly& activity) {
  return ui.showWhenDone(
      "Monopoly", run::getMonopolyPackages(ui.request, ui.logger, activity),
      [&ui](run::MonopolyInfo info) {
        const auto rows = packageRows(info.packages);
        return packageSelection(
            packageTitle(info.activity.Name, info.activity.ActivityID, info.activity.SpuID), rows,
            [&ui, info](std::size_t i) {
              Monopoly chosen = info.activity;
              const MonopolyPackage& p = info.packages.at(i);
              chosen.SkuID = p.GoodsID;
              chosen.Price = p.Price;
              chosen.PackageName = p.Name;
              // Armed only once the user says so; a refused schedule shows why at once.
              auto planned = run::monopolyRun(chosen, ui.config->Purchase.Monopoly);
              auto arm = [&ui, chosen] { ui.updateContent(monopolyPurchaseWaiting(ui, chosen)); };
              if (!planned) return arm();
              askToArm(ui, chosen.Name + " " + chosen.PackageName, monopolyFacts(ui, *planned),
                       arm);
            },
            [&ui] { ui.updateContent(MonopolyOption(ui)); });
      });
}

std::shared_ptr<widgets::Form> monopolyInfoForm(const UI& ui, const Monopoly& a) {
  const config::Monopoly& s = ui.config->Purchase.Monopoly;
  return playInfoForm({a.ActivityID, a.Name, a.PackageName, a.Price, s.Count, s.OrderStart,
                       s.OrderEnd, s.OrderPeriodThread, s.OrderInterval, a.SpuID, a.SkuID,
                       a.SaleTime});
}

GridPtr monopolyPurchaseWaiting(UI& ui, const Monopoly& activity) {
  // The run works on the settings as they are now; a form saved meanwhile changes the next one.
  auto run = run::monopolyRun(activity, ui.config->Purchase.Monopoly);
  if (!run) {
    ui.logger->error(run.error().text());
    return ui.messageScreen("Monopoly", run.error().message, widgets::colors::Red,
                            [&ui] { ui.updateContent(MonopolyOption(ui)); });
  }
  auto status = std::make_shared<run::RunStatus>(activity.SaleTime * 1000);
  const run::ReadinessFacts facts = monopolyFacts(ui, *run);
  run::PlayDeps deps = playDeps(ui);
  deps.status = status;
  ui.engine->tasks().spawn("monopolyPurchaseInit",
                           run::monopolyPurchaseInit(std::move(deps), std::move(*run)));
  return RunScreens::follow(ui, status, "等待购买中...",
                            [&ui, activity, status, facts](const std::string& text, bool centred,
                                                           const TextViewPtr& line) {
                              return monopolyRunScreen(ui, activity, text, centred, line,
                                                       waitingReadiness(ui, status, facts));
                            });
}

}  // namespace tui::modes
