// The card activity screens. The run itself is on the loop (run/play.cpp).

#include "tui/modes/card_activity.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/play_screens.hpp"

namespace tui::modes {

namespace {

constexpr int64_t kPresetActivity = 434200710217808;

constexpr PlayKind kCardActivity{"Card Activity", "Card Activity Details",
                                 "Card Activity Purchase Mode", "card"};

// Tries the settings by planning a run for an empty activity record and dropping the plan, so the
// form is held to the same rules as the run itself. cardActivityRun must therefore keep accepting
// a blank record: if it began to demand an id or a package, this check would fail whatever
// schedule was typed.
runtime::Result<void> checkSchedule(const config::Purchase& p) {
  if (auto run = run::cardActivityRun({}, p.CardActivity); !run) return run.error();
  return {};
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
                          // Only the id is set here. The name and the package shown later come
                          // with the record picked from the fetched package list.
                          CardActivity activity;
                          activity.ActivityID = id;
                          ui.updateContent(cardActivityPackageSelection(ui, activity));
                        });
}

GridPtr cardActivityPackageSelection(UI& ui, const CardActivity& activity) {
  return ui.showWhenDone("Card Activity", run::getCardActivityInfo(ui.request, ui.logger, activity),
                         [&ui](run::CardActivityInfo info) {
                           return playPackages(
                               info,
                               [&ui](const CardActivity& chosen) {
                                 // Armed only once the user says so; a refused schedule shows why
                                 // at once.
                                 auto planned =
                                     run::cardActivityRun(chosen, ui.config->Purchase.CardActivity);
                                 // Holds `chosen` by value: the callback's reference may be gone
                                 // by the time the user answers the question.
                                 auto arm = [&ui, chosen] {
                                   ui.updateContent(cardActivityPurchaseWaiting(ui, chosen));
                                 };
                                 // With no plan there is nothing to ask about. The waiting screen
                                 // plans again from the same settings, fails the same way, and its
                                 // error branch logs the reason and shows it.
                                 if (!planned) return arm();
                                 // This plan only supplies the facts for the question; the run
                                 // that starts is planned afresh once the user confirms.
                                 askToArm(ui, chosen.Name + " " + chosen.PackageName,
                                          cardActivityFacts(ui, *planned), arm);
                               },
                               [&ui] { ui.updateContent(cardActivityOption(ui)); });
                         });
}

std::shared_ptr<widgets::Form> cardActivityInfoForm(const UI& ui, const CardActivity& a) {
  return playInfoForm(playDetails(a, ui.config->Purchase.CardActivity));
}

GridPtr cardActivityPurchaseWaiting(UI& ui, const CardActivity& activity) {
  // The run works on the settings as they are now; a form saved meanwhile changes the next one.
  auto run = run::cardActivityRun(activity, ui.config->Purchase.CardActivity);
  // Nothing has been started at this point. The log gets the error's full text, the screen its
  // message alone, and the way back is the option form, where the schedule can be changed.
  if (!run) {
    ui.logger->error(run.error().text());
    return ui.messageScreen("Card Activity", run.error().message, widgets::colors::Red,
                            [&ui] { ui.updateContent(cardActivityOption(ui)); });
  }
  // Must be read before the plan is moved into the start callback below; after that `run` holds
  // only a moved-from value.
  const run::ReadinessFacts facts = cardActivityFacts(ui, *run);
  return playRunWaiting(
      ui, kCardActivity, activity.ActivityID, activity.SaleTime, facts,
      [&ui, activity] { return cardActivityInfoForm(ui, activity); },
      [started = std::move(*run)](run::PlayDeps deps) {
        // The closure owns the plan and the lambda is not mutable, so starting leaves the stored
        // plan unchanged.
        return run::cardActivityPurchaseInit(std::move(deps), started);
      });
}

}  // namespace tui::modes
