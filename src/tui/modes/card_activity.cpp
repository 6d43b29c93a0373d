// The card activity screens. The run itself is on the loop (run/play.cpp).

#include "tui/modes/card_activity.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "runtime/task_group.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/play_screens.hpp"
#include "tui/modes/run_screen.hpp"

namespace tui::modes {

namespace {

constexpr int64_t kPresetActivity = 434200710217808;

runtime::Result<void> checkSchedule(const config::Purchase& p) {
  if (auto run = run::cardActivityRun({}, p.CardActivity); !run) return run.error();
  return {};
}

GridPtr cardActivityRunScreen(const UI& ui, const CardActivity& activity, const std::string& status,
                              bool centred, TextViewPtr runLine, Readiness ready) {
  return detailsScreen(ui, "Card Activity Details", cardActivityInfoForm(ui, activity),
                       kPlayDetailRows, "Card Activity Purchase Mode", status, centred,
                       std::move(runLine), std::move(ready));
}

}  // namespace

GridPtr cardActivityOption(UI& ui) {
  const config::CardActivity& s = ui.config->Purchase.CardActivity;
  return playOptionForm(ui, "Card Activity Option", kPresetActivity,
                        {{"Card Activity Buy Num", s.Count},
                         {"Card Activity Order Start", s.OrderStart},
                         {"Card Activity Order End", s.OrderEnd},
                         {"Card Activity Order Interval", s.OrderInterval},
                         {"Card Activity Order Period Thread", s.OrderPeriodThread}},
                        checkSchedule, [&ui](int64_t id) {
                          CardActivity activity;
                          activity.ActivityID = id;
                          ui.updateContent(cardActivityPackageSelection(ui, activity));
                        });
}

GridPtr cardActivityPackageSelection(UI& ui, const CardActivity& activity) {
  return ui.showWhenDone(
      "Card Activity", run::getCardActivityInfo(ui.request, ui.logger, activity),
      [&ui](run::CardActivityInfo info) {
        const auto rows = packageRows(info.packages);
        return packageSelection(
            packageTitle(info.activity.Name, info.activity.ActivityID, info.activity.SpuID), rows,
            [&ui, info](std::size_t i) {
              CardActivity chosen = info.activity;
              const CardActivityPackage& p = info.packages.at(i);
              chosen.SkuID = p.GoodsID;
              chosen.Price = p.Price;
              chosen.PackageName = p.Name;
              // Armed only once the user says so; a refused schedule shows why at once.
              auto planned = run::cardActivityRun(chosen, ui.config->Purchase.CardActivity);
              auto arm = [&ui, chosen] {
                ui.updateContent(cardActivityPurchaseWaiting(ui, chosen));
              };
              if (!planned) return arm();
              askToArm(ui, chosen.Name + " " + chosen.PackageName, cardActivityFacts(ui, *planned),
                       arm);
            },
            [&ui] { ui.updateContent(cardActivityOption(ui)); });
      });
}

std::shared_ptr<widgets::Form> cardActivityInfoForm(const UI& ui, const CardActivity& a) {
  const config::CardActivity& s = ui.config->Purchase.CardActivity;
  return playInfoForm({a.ActivityID, a.Name, a.PackageName, a.Price, s.Count, s.OrderStart,
                       s.OrderEnd, s.OrderPeriodThread, s.OrderInterval, a.SpuID, a.SkuID,
                       a.SaleTime});
}

GridPtr cardActivityPurchaseWaiting(UI& ui, const CardActivity& activity) {
  // The run works on the settings as they are now; a form saved meanwhile changes the next one.
  auto run = run::cardActivityRun(activity, ui.config->Purchase.CardActivity);
  if (!run) {
    ui.logger->error(run.error().text());
    return ui.messageScreen("Card Activity", run.error().message, widgets::colors::Red,
                            [&ui] { ui.updateContent(cardActivityOption(ui)); });
  }
  auto status = std::make_shared<run::RunStatus>(activity.SaleTime * 1000);
  const run::ReadinessFacts facts = cardActivityFacts(ui, *run);
  run::PlayDeps deps = playDeps(ui);
  deps.status = status;
  ui.engine->tasks().spawn("cardActivityPurchaseInit",
                           run::cardActivityPurchaseInit(std::move(deps), std::move(*run)));
  return RunScreens::follow(ui, status, "等待购买中...",
                            [&ui, activity, status, facts](const std::string& text, bool centred,
                                                           const TextViewPtr& line) {
                              return cardActivityRunScreen(ui, activity, text, centred, line,
                                                           waitingReadiness(ui, status, facts));
                            });
}

}  // namespace tui::modes
