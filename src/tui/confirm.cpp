#include "tui/confirm.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "service/profile.hpp"

namespace tui {

namespace {

using run::ReadyLevel;
using run::ReadyLine;

std::string tagged(const ReadyLine& line) {
  switch (line.level) {
    case ReadyLevel::Green:
      return "[green]\u2713 " + widgets::escapeTags(line.text) + "[-]";
    case ReadyLevel::Yellow:
      return "[yellow]! " + widgets::escapeTags(line.text) + "[-]";
    case ReadyLevel::Red:
      break;
  }
  return "[red]\u2717 " + widgets::escapeTags(line.text) + "[-]";
}

// Each line that is not green on a row of its own, the green ones together after them, then
// the plan: a ready run takes few rows.
std::string fullText(const run::ReadinessFacts& facts) {
  std::string text, green;
  for (const auto& line : run::readinessLines(facts)) {
    if (line.level != ReadyLevel::Green)
      text += tagged(line) + "\n";
    else
      green += (green.empty() ? "" : " \u00b7 ") + widgets::escapeTags(line.text);
  }
  if (!green.empty()) text += "[green]\u2713 " + green + "[-]\n";
  return text + "Plan: " + widgets::escapeTags(run::planText(facts));
}

// The inner width of a details box on a terminal `width` wide, or a cell less: three of the
// content's five columns inside the frame's borders, less the box's own.
int boxWidth(int width) {
  return std::max(10, (width - 2) * 3 / 5 - 3);
}

int rowsAt(const std::string& text, int width) {
  widgets::TextView probe;
  probe.setDynamicColors(true).setWordWrap(true).setText(text);
  return static_cast<int>(probe.layout(width).size());
}

// Redraws its text from the facts each time it is drawn.
class ReadinessView : public widgets::TextView {
 public:
  explicit ReadinessView(std::function<run::ReadinessFacts()> facts) : facts_(std::move(facts)) {
    setDynamicColors(true).setWordWrap(true).setScrollable(false);
  }

 protected:
  void drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) override {
    const run::ReadinessFacts facts = facts_();
    std::string text = fullText(facts);
    if (rowsAt(text, inner.w) > inner.h) text = worstFirst(run::readinessLines(facts), inner);
    // One row: the worst line, cut at the edge rather than wrapped out of sight.
    setWrap(inner.h > 1);
    if (text != this->text()) setText(text);
    TextView::drawContent(canvas, inner);
  }

 private:
  // As many lines as fit, red before yellow before green, and what was left out.
  static std::string worstFirst(std::vector<ReadyLine> lines, const widgets::Rect& inner) {
    std::stable_sort(lines.begin(), lines.end(), [](const ReadyLine& a, const ReadyLine& b) {
      return static_cast<int>(a.level) > static_cast<int>(b.level);
    });
    if (inner.h <= 1)
      return lines.front().level == ReadyLevel::Green ? "[green]\u2713 Every check is green[-]"
                                                      : tagged(lines.front());
    std::string text;
    std::size_t shown = 0;
    for (; shown < lines.size(); ++shown) {
      const std::string next = text + tagged(lines[shown]) + "\n";
      // The line's rows, and one for the count of the rest.
      if (rowsAt(next, inner.w) > inner.h) break;
      text = next;
    }
    if (shown == lines.size()) return text.substr(0, text.size() - 1);
    std::size_t bad = 0;
    for (std::size_t i = shown; i < lines.size(); ++i) bad += lines[i].level != ReadyLevel::Green;
    return text + "\u2026 " + std::to_string(lines.size() - shown) + " more" +
           (bad ? ", " + std::to_string(bad) + " not green" : ", all green");
  }

  std::function<run::ReadinessFacts()> facts_;
};

}  // namespace

void addAccountFacts(const UI& ui, run::ReadinessFacts& f) {
  switch (ui.account) {
    case UI::Account::LoggedIn:
      f.account = run::AccountAnswer::LoggedIn;
      break;
    case UI::Account::LoggedOut:
      f.account = run::AccountAnswer::LoggedOut;
      break;
    case UI::Account::Unreachable:
      f.account = run::AccountAnswer::Unreachable;
      break;
    case UI::Account::Unknown:
      f.account = run::AccountAnswer::Unknown;
      break;
  }
  f.accountTrouble = ui.accountTrouble;
  f.missingSigning =
      ui.profile ? service::missingSigningValues(*ui.profile) : std::vector<std::string>{};
  // The offset task stores a round trip with every offset it publishes: none yet, none measured.
  f.offset.reset();
  if (ui.serviceClock->roundTrip().count() > 0) f.offset = ui.serviceClock->offset();
  f.nowMs = ui.serviceClock->nowMs();
  f.have = f.spending == run::Spending::Coupons ? ui.usableCoupons : ui.bcoinBalance;
}

void addRunFacts(run::ReadinessFacts& f, const run::RunSnapshot& snap) {
  f.saleMs = snap.saleMs;
  f.addressFixedMs = snap.addressFixedMs;
  f.addressSettled = snap.phase != run::RunPhase::ChoosingAddress;
  f.address = snap.address;
}

run::ReadinessFacts lotteryFacts(const UI& ui, const ActivityInfo& a) {
  const bool coupons = !ui.plan.mode || run::spendsCoupons(*ui.plan.mode);
  run::ReadinessFacts f;
  f.saleMs = a.StartTime * 1000;
  f.orders.delays = ui.plan.orders;
  f.scheduleLabel = coupons ? "Coupon Use" : "Create Order";
  f.count = ui.config->Purchase.Count;
  f.spending = coupons ? run::Spending::Coupons : run::Spending::Bcoins;
  // A coupon use spends Count coupons; a B-coin order costs Count draws.
  f.perOrder = coupons ? f.count : calculateBp(ui.isVip, a.Price, a.DiscountPrice, f.count);
  addAccountFacts(ui, f);
  return f;
}

namespace {

// The play runs put up to 100 workers on one pinned connection.
std::int64_t connectionsFor(std::size_t workers) {
  return (static_cast<std::int64_t>(std::max<std::size_t>(workers, 1)) + 99) / 100;
}

run::ReadinessFacts playFacts(const UI& ui, std::int64_t saleTime, std::int64_t price,
                              std::int64_t count, const std::vector<std::int64_t>& orders) {
  run::ReadinessFacts f;
  f.saleMs = saleTime * 1000;
  f.orders = {orders, "order", connectionsFor(orders.size())};
  f.count = count;
  f.spending = run::Spending::Bcoins;
  f.perOrder = price * count * 10;  // hundredths × count, in thousandths
  addAccountFacts(ui, f);
  return f;
}

}  // namespace

run::ReadinessFacts cardActivityFacts(const UI& ui, const run::CardActivityRun& r) {
  run::ReadinessFacts f =
      playFacts(ui, r.activity.SaleTime, r.activity.Price, r.settings.Count, r.orders);
  f.scheduleLabel = "Card Activity Order";
  f.countLabel = "Card Activity Buy Num";
  return f;
}

run::ReadinessFacts monopolyFacts(const UI& ui, const run::MonopolyRun& r) {
  run::ReadinessFacts f =
      playFacts(ui, r.activity.SaleTime, r.activity.Price, r.settings.Count, r.orders);
  f.scheduleLabel = "Monopoly Order";
  f.countLabel = "Monopoly Buy Num";
  f.sweeps = run::RequestPlan{r.sweeps, "sweep", connectionsFor(r.sweeps.size())};
  return f;
}

run::ReadinessFacts testDrawFacts(const UI& ui, const run::TestDrawOptions& o,
                                  std::int64_t startUnix) {
  run::ReadinessFacts f;
  f.saleMs = startUnix * 1000;
  f.orders.noun = "draw";
  f.orders.connections = 3;
  for (const auto& w : run::testDrawWorkers(o)) f.orders.delays.push_back(w.delay);
  f.scheduleLabel = "Stream Delay";
  f.countLabel.clear();
  f.spending = run::Spending::Nothing;
  addAccountFacts(ui, f);
  return f;
}

Readiness waitingReadiness(const UI& ui, std::shared_ptr<run::RunStatus> status,
                           run::ReadinessFacts facts) {
  // Once the run fires, the results say more than the check.
  if (status->snapshot().phase >= run::RunPhase::Firing) return {};
  auto live = [&ui, status, facts] {
    run::ReadinessFacts f = facts;
    addAccountFacts(ui, f);
    addRunFacts(f, status->snapshot());
    return f;
  };
  const int rows = rowsAt(fullText(live()), boxWidth(ui.app->size().x));
  return {std::make_shared<ReadinessView>(live), rows};
}

void askFirst(UI& ui, const std::string& title, const std::string& text, const std::string& yes,
              std::function<void()> onYes) {
  auto question = leftText(text);
  question->setDynamicColors(true).setWordWrap(true);

  GridPtr before = ui.content;
  // The screen before goes back first, so that a question `onYes` asks in turn (another run of
  // the same sale) goes back to it, not to this question.
  auto yesButton = std::make_shared<widgets::Button>(yes, [&ui, before, onYes = std::move(onYes)] {
    if (before) ui.updateContent(before);
    onYes();
  });
  auto cancel = std::make_shared<widgets::Button>("Cancel", [&ui, before] {
    if (before) ui.updateContent(before);
  });
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 1}).setColumns({0, 0, 0, 0, 0}).setBorders(true);
  box->addItem(centerText(title), 0, 0, 1, 5);
  box->addItem(question, 1, 0, 1, 5);
  // The answer first: Enter gives it at once; Tab reaches Cancel.
  box->addItem(yesButton, 2, 1, 1, 1, 0, 0, true);
  box->addItem(cancel, 2, 3, 1, 1, 0, 0, true);
  // The whole width: the red lines must fit a small terminal.
  auto screen = contentLayout();
  screen->addItem(box, 1, 0, 1, 5, 0, 0, true);
  ui.updateContent(screen);
}

void askToArm(UI& ui, const std::string& what, const run::ReadinessFacts& facts,
              std::function<void()> arm) {
  std::string text = "Arm " + widgets::escapeTags(what) + " for " +
                     runtime::localTimeOfDay(facts.saleMs / 1000) + "? Enter / Esc\n" +
                     "Plan: " + widgets::escapeTags(run::planText(facts));
  const auto red = run::redTexts(run::readinessLines(facts));
  if (!red.empty()) {
    text += "\n\n[red]It arms as it stands, with:";
    for (const auto& r : red) text += "\n\u2717 " + widgets::escapeTags(r);
    text += "[-]";
  }
  askFirst(ui, "Arm the run?", text, "Arm", std::move(arm));
}

}  // namespace tui
