#pragma once
/// Arming a run is a decision: the question asked before a run starts, and the readiness check
/// of a run as the interface sees it (account, signing values, clock offset, what the account
/// has), shown on the run's waiting screen.

#include <functional>
#include <memory>
#include <string>

#include "tui/run/play.hpp"
#include "tui/run/readiness.hpp"
#include "tui/run/run_status.hpp"
#include "tui/run/test_draw.hpp"
#include "tui/ui.hpp"

namespace tui {

// ---- the facts

/// Adds what the interface knows that a run's readiness rests on, for a run that spends
/// `f.spending`: the account status, the signing values, the clock offset, the service time now
/// and what the account has (usable coupons or the B-coin balance).
void addAccountFacts(const UI& ui, run::ReadinessFacts& f);
/// Adds what a waiting run's status knows: the sale instant and the address choice.
void addRunFacts(run::ReadinessFacts& f, const run::RunSnapshot& snap);

/// A lottery run's own facts as the last Save left them: the mode's order schedule, Count and
/// the cost of one order (coupons, or B-coins at the member price when `ui.isVip`).
run::ReadinessFacts lotteryFacts(const UI& ui, const ActivityInfo& a);
/// The same for the play runs: B-coin orders of `Price` × count, 100 workers a connection.
run::ReadinessFacts cardActivityFacts(const UI& ui, const run::CardActivityRun& r);
run::ReadinessFacts monopolyFacts(const UI& ui, const run::MonopolyRun& r);
/// A test draw's: its draws on the three test clients from `startUnix` on; nothing spent.
run::ReadinessFacts testDrawFacts(const UI& ui, const run::TestDrawOptions& o,
                                  std::int64_t startUnix);

// ---- on the waiting screen

/// A run's readiness check on its details screen: the view and the rows it wants.
struct Readiness {
  TextViewPtr view;
  int rows = 0;
};

/// The readiness of a run reporting to `status` while it waits, none once it fires: the lines
/// and the plan of the run's own `facts` with the account's and the status's added, built anew
/// each time the view is drawn (a waiting screen is redrawn ten times a second). When its rows
/// are too few, the worst lines come first and the last row says how many more there are.
Readiness waitingReadiness(const UI& ui, std::shared_ptr<run::RunStatus> status,
                           run::ReadinessFacts facts);

// ---- the question

/// A question before something starts: `text` (colour tags) under `title`, the `yes` button
/// first (Enter), then Cancel (and Esc). Both put the screen shown when it was asked back first;
/// `yes` then runs `onYes`, whose screens come after it.
void askFirst(UI& ui, const std::string& title, const std::string& text, const std::string& yes,
              std::function<void()> onYes);
/// Asks before a run is armed: "Arm <what> for HH:MM:SS? Enter / Esc", the plan and the red
/// lines of the check under it. Enter runs `arm`; Esc (or Cancel) goes back to the screen shown
/// when it was asked. A red line does not stop the user: the question names it.
void askToArm(UI& ui, const std::string& what, const run::ReadinessFacts& facts,
              std::function<void()> arm);

}  // namespace tui
