// The monopoly screens. The run itself is on the loop (run/play.cpp).

#include "tui/modes/monopoly.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "request/option.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/play_screens.hpp"

namespace tui::modes {

namespace {

// Prefills the Activity ID field; the id typed there at Save is the one looked up.
constexpr int64_t kPresetActivity = 436789125317055;

// playRunWaiting keeps a reference to this in its redraw callback, so it needs static storage. The
// last field begins the run's key, as in "monopoly:436789125317055".
constexpr PlayKind kMonopoly{"Monopoly", "Monopoly Details", "Monopoly Purchase Mode", "monopoly"};

// Builds a run for an empty activity just to learn whether the schedules are accepted; the run is
// dropped and an error is passed on.
runtime::Result<void> checkSchedules(const config::Purchase& p) {
  if (auto run = run::monopolyRun({}, p.Monopoly); !run) return run.error();
  return {};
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
                          // The record starts with a title and an id. The look-up works from it,
                          // and the package chosen later sets SkuID, Price and PackageName.
                          Monopoly activity;
                          activity.Name = kMonopolyTitle;
                          activity.ActivityID = id;
                          ui.updateContent(monopolyPackageSelection(ui, activity));
                        });
}

GridPtr monopolyPackageSelection(UI& ui, const Monopoly& activity) {
  // The look-ups write the activity on the client they use: a copy, never the base client.
  return ui.showWhenDone(
      "Monopoly", run::getMonopolyPackages(request::RunCopy(*ui.request), ui.logger, activity),
      [&ui](run::MonopolyInfo info) {
        return playPackages(
            info,
            [&ui](const Monopoly& chosen) {
              // Armed only once the user says so; a refused schedule shows why at once.
              auto planned = run::monopolyRun(chosen, ui.config->Purchase.Monopoly);
              // Holds its own copy of the choice: playPackages passes a local record that is gone
              // once its callback returns, while the answer may come later.
              auto arm = [&ui, chosen] { ui.updateContent(monopolyPurchaseWaiting(ui, chosen)); };
              // No question for a run that cannot start: monopolyPurchaseWaiting builds the run
              // again, meets the same refusal and shows its message.
              if (!planned) return arm();
              askToArm(ui, chosen.Name + " " + chosen.PackageName, monopolyFacts(ui, *planned),
                       arm);
            },
            [&ui] { ui.updateContent(MonopolyOption(ui)); });
      });
}

std::shared_ptr<widgets::Form> monopolyInfoForm(const UI& ui, const Monopoly& a) {
  return playInfoForm(playDetails(a, ui.config->Purchase.Monopoly));
}

GridPtr monopolyPurchaseWaiting(UI& ui, const Monopoly& activity) {
  // The run works on the settings as they are now; a form saved meanwhile changes the next one.
  auto run = run::monopolyRun(activity, ui.config->Purchase.Monopoly);
  // Needed although the choice was planned before the question: the settings are read again here,
  // and a refused run must not be dereferenced below.
  if (!run) {
    ui.logger->error(run.error().text());
    return ui.messageScreen("Monopoly", run.error().message, widgets::colors::Red,
                            [&ui] { ui.updateContent(MonopolyOption(ui)); });
  }
  // Worked out before the run is moved into the set-up callback below; after that move *run no
  // longer holds the plan.
  const run::ReadinessFacts facts = monopolyFacts(ui, *run);
  return playRunWaiting(
      ui, kMonopoly, activity.ActivityID, activity.SaleTime, facts,
      [&ui, activity] { return monopolyInfoForm(ui, activity); },
      [started = std::move(*run)](run::PlayDeps deps) {
        return run::monopolyPurchaseInit(std::move(deps), started);
      });
}

}  // namespace tui::modes
