// The purchase screens: the mode forms, the lottery lists and the waiting screen of a run.

#include "tui/modes/purchase.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "logger/logger.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/run/activity.hpp"

namespace tui {

namespace c = widgets::colors;

// Lists the lotteries in the order given, without sorting, each with its start in local time. Both
// the discovered and the past lotteries are shown through it, so a change here affects both lists.
GridPtr activitySelection(const std::vector<ActivityInfo>& activities,
                          std::function<void(const ActivityInfo&)> choose,
                          std::function<void()> back, const std::string& title) {
  auto list = std::make_shared<widgets::List>();
  for (std::size_t i = 0; i < activities.size(); ++i) {
    const ActivityInfo& a = activities[i];
    const std::string main = a.poolName() + " (" + std::to_string(a.ActId) + ")";
    // Shortcuts count up from '0' and run past '9' into the next character codes: the eleventh row
    // gets ':'. The callback copies the lottery, as the vector passed in may be a temporary that
    // is gone when the user picks a row.
    list->addItem(main, localDateTime(a.StartTime), static_cast<char32_t>(U'0' + i),
                  [choose, a] { choose(a); });
  }
  auto button = std::make_shared<widgets::Button>("Back", std::move(back));
  button->setBorder(true);
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 3}).setColumns({0}).setBorders(true);
  box->addItem(centerText(title), 0, 0);
  box->addItem(list, 1, 0, 1, 1, 0, 0, true);
  box->addItem(button, 2, 0, 1, 1, 0, 0, true);
  return inContent(box);
}

namespace modes {

// ---- the mode forms

namespace {

// The order must match the numeric values of Collect.Mode, because the forms cast the mode to an
// index into this list: a mode of 2 preselects "force".
const std::vector<std::string> kCollectModes = {"default", "ignore", "force"};

void addInt(widgets::Form& form, const char* label, int64_t value) {
  form.addInputField(label, std::to_string(value), 5);
}

// The fields of a coupon mode form, in order; `lockNormal` adds that check box.
void couponFields(widgets::Form& form, const config::Purchase& p, bool lockNormal) {
  addInt(form, "Count", p.Count);
  addInt(form, "Coupon Use Start", p.CouponUse.Start);
  addInt(form, "Coupon Use End", p.CouponUse.End);
  addInt(form, "Coupon Use Interval", p.CouponUse.Interval);
  addInt(form, "Coupon Use Period Thread", p.CouponUse.PeriodThread);
  // Text, unlike the numbers around it, since it can hold several delays; checkFixedDraws parses
  // it at Save.
  form.addInputField("Fixed Draw Delay", p.Draw.FixedDelay, 10);
  // Room for every delay a run may take, each of a few digits and a blank.
  form.getFormItemByLabel("Fixed Draw Delay")
      ->as<widgets::InputField>()
      ->setMaxLength(static_cast<std::size_t>(kMaxWorkers) * 10);
  addInt(form, "Stream Draw Start", p.Draw.StreamStart);
  addInt(form, "Stream Draw End", p.Draw.StreamEnd);
  addInt(form, "Stream Draw Interval", p.Draw.StreamInterval);
  addInt(form, "Stream Draw Period Thread", p.Draw.StreamPeriodThread);
  if (lockNormal) form.addCheckbox("Lock Normal Draw", p.Draw.LockNormal);
  form.addCheckbox("Detect Act Basic", p.Detect.ActBasic);
  form.addCheckbox("Detect Coupon Used", p.Detect.CouponUsed);
  form.addCheckbox("Detect Coupon Usable", p.Detect.CouponUsable);
  form.addCheckbox("Consume Slow Create Order", p.CreateOrder.ConsumeSlowCreateOrder);
  form.addDropDown("Collection Mode", kCollectModes, static_cast<int>(p.Collect.Mode));
}

// Orders are scheduled from the CreateOrder settings here, where the coupon form shows CouponUse.
// One draw delay stands in place of the fixed and stream draw fields.
void bcoinFields(widgets::Form& form, const config::Purchase& p) {
  addInt(form, "Count", p.Count);
  addInt(form, "Create Order Start", p.CreateOrder.Start);
  addInt(form, "Create Order End", p.CreateOrder.End);
  addInt(form, "Create Order Interval", p.CreateOrder.Interval);
  addInt(form, "Create Order Period Thread", p.CreateOrder.PeriodThread);
  addInt(form, "Draw Delay", p.CreateOrder.DrawDelay);
  form.addCheckbox("Detect Act Basic", p.Detect.ActBasic);
  form.addDropDown("Collection Mode", kCollectModes, static_cast<int>(p.Collect.Mode));
}

void addFields(widgets::Form& form, run::FormFields fields, const config::Purchase& p) {
  switch (fields) {
    case run::FormFields::Coupon:
      couponFields(form, p, true);
      break;
    case run::FormFields::CouponWithoutLockNormal:
      couponFields(form, p, false);
      break;
    case run::FormFields::Bcoin:
      bcoinFields(form, p);
      break;
  }
}

// A bad piece of the fixed draw delays is refused here, before anything is saved.
runtime::Result<void> checkFixedDraws(const widgets::Form& form) {
  // Absent from the B-coin form: the empty text, which parses as no draws.
  if (auto parsed = parseFixedDraws(formText(getFormData(form), "Fixed Draw Delay")); !parsed)
    return parsed.error();
  return {};
}

// Ties a form to the run mode it sets up. Two forms may share a mode: Flexible and TestOrder both
// run as CouponFlexible and differ in title and in where their buttons lead.
struct FormTraits {
  PurchaseForm form;
  run::PurchaseMode mode;
  const char* title;  // null: the mode's own
  bool testList;      // Save leads to the past lotteries, Cancel to the home screen
};

// Flexible stays first, since formTraits falls back to the first row for a form that is not
// listed.
constexpr FormTraits kForms[] = {
    {PurchaseForm::Flexible, run::PurchaseMode::CouponFlexible, nullptr, false},
    {PurchaseForm::Reliability, run::PurchaseMode::CouponReliability, nullptr, false},
    {PurchaseForm::Dynamic, run::PurchaseMode::CouponDynamic, nullptr, false},
    {PurchaseForm::Bcoin, run::PurchaseMode::Bcoin, nullptr, false},
    {PurchaseForm::TestOrder, run::PurchaseMode::CouponFlexible, "Test Mode Option", true},
};

// Returns a reference into the static table, which the button callbacks of purchaseOption go on
// using after it returns.
const FormTraits& formTraits(PurchaseForm form) {
  for (const auto& t : kForms)
    if (t.form == form) return t;
  return kForms[0];
}

// The past lotteries of the test-order list.
struct TestEntry {
  int64_t actId, lotteryId, goodsId, discount;
  const char* title;
  const char* name;
};
// Act 148 is here twice, with lotteries 60 and 312. A run's key is made from the lottery id, so
// the two count as different runs.
const TestEntry kTestEntries[] = {
    {113, 16, 2765552101890, 900, "星河列车", "第一弹"},
    {119, 21, 6750820383745, 900, "夏日祭典", "烟火篇"},
    {120, 22, 9481956121601, 900, "秋叶物语", "落叶篇"},
    {123, 24, 9481987580928, 900, "冬夜童话", "初雪篇"},
    {125, 26, 9482016939520, 900, "春日序曲", "樱花篇"},
    {133, 39, 9482121796608, 900, "深海回响", "珊瑚篇"},
    {137, 44, 9482153254400, 900, "云端旅人", "晴空篇"},
    {102235, 102236, 59095782557184, 4900, "星光剧场", "开幕篇"},
    {148, 60, 4591691248640, 4900, "时光信笺", "上卷"},
    {148, 312, 65960906107904, 4900, "时光信笺", "下卷"},
    {103586, 103587, 75569330956288, 4900, "极光之约", "终章"},
};

}  // namespace

GridPtr purchaseOption(UI& ui, PurchaseForm which) {
  const FormTraits& traits = formTraits(which);
  const run::ModeTraits& mode = run::traits(traits.mode);
  // Set when the form opens, not at Save: updateSchedules gets the plan with this mode in it, and
  // modeOption uses it to find the way back from the lottery list. Cancel leaves it set.
  ui.plan.mode = traits.mode;
  // The form shows the forced values; only its Save stores them.
  config::Purchase shown = ui.config->Purchase;
  mode.forceOnForm(shown);

  auto form = std::make_shared<widgets::Form>();
  // Sixteen fields: without padding they and the buttons fit a 40-line terminal.
  form->setItemPadding(0);
  auto errorView = errorLine();
  addFields(*form, mode.fields, shown);

  // A weak pointer, because the form owns the button that owns this callback; a shared one would
  // keep the form alive for good.
  std::weak_ptr<widgets::Form> weakForm = form;
  // Save goes through fixed steps: parse the fixed draws, store the form, build the schedules,
  // open the list. A failure at one step keeps the user on the form. `traits` and `mode` are held
  // by reference, so both must refer to tables that outlive the form.
  form->addButton("Save", [&ui, weakForm, errorView, &traits, &mode] {
    auto f = weakForm.lock();
    if (!f) return;
    if (auto fixed = checkFixedDraws(*f); !fixed) {
      ui.refuseInput(*errorView, fixed.error().message);
      return;
    }
    // Schedules that would never end or are too large are refused before anything is stored.
    const SaveSteps steps{mode.forceOnForm, [&traits](const config::Purchase& p) {
                            return run::checkRunSettings(traits.mode, p);
                          }};
    if (ui.saveForm(*f, *errorView, steps) != UI::Saved::AsTyped) return;
    // Reads the stored settings, so it must come after saveForm. The plan it fills supplies the
    // thread rows of the details form and is what purchaseWaiting later hands to the engine.
    if (auto built = run::updateSchedules(ui.plan, ui.config->Purchase); !built) {
      ui.refuseInput(*errorView, built.error().message);
      return;
    }
    ui.updateContent(traits.testList ? testItemSelection(ui) : purchaseItemSelection(ui));
  });
  form->addButton("Cancel",
                  [&ui, &traits] { ui.updateContent(traits.testList ? ui.home() : modeMenu(ui)); });
  return formLayout(form, traits.title ? traits.title : mode.title, errorView);
}

// Rebuilds the form of the mode in the plan, for the Back buttons. Gives null when no mode is set,
// as after MonitorModeOption, or when no form has that mode, so callers must test the result
// before showing it.
GridPtr modeOption(UI& ui) {
  if (!ui.plan.mode) return nullptr;
  // CouponFlexible matches two rows; passing over the test list makes the answer the Flexible
  // form. The test list has its own Back and does not come through here.
  for (const auto& t : kForms)
    if (t.mode == *ui.plan.mode && !t.testList) return purchaseOption(ui, t.form);
  return nullptr;
}

// ---- the lottery lists

namespace {

// A lottery chosen is armed only once the user says so.
void askToArmLottery(UI& ui, const ActivityInfo& a) {
  // The lottery is copied into the callback because the answer may come after the list and its
  // callbacks are gone.
  askToArm(ui, a.poolName(), lotteryFacts(ui, a),
           [&ui, a] { ui.updateContent(purchaseWaiting(ui, a)); });
}

}  // namespace

// The list appears once discovery has finished. What it found passes through withDemoActivity,
// with the local time in seconds, before it is shown.
GridPtr purchaseItemSelection(UI& ui) {
  return ui.showWhenDone(
      "Activity Selection", run::discoverActivities(ui.discoveryContext()),
      [&ui](std::vector<ActivityInfo> found) {
        return activitySelection(
            run::withDemoActivity(std::move(found), runtime::unixSeconds(ui.localClock->now())),
            [&ui](const ActivityInfo& a) { askToArmLottery(ui, a); },
            [&ui] {
              // Without a form to return to, Back leaves the list on screen.
              if (auto form = modeOption(ui)) ui.updateContent(form);
            });
      });
}

GridPtr testItemSelection(UI& ui) {
  // One start for all entries, a minute after the list opens: at 1700000000 each gets 1700000060.
  // It is not renewed while the list stays open, so time spent choosing comes off that minute.
  const int64_t start = runtime::unixSeconds(ui.localClock->now()) + 60;
  std::vector<ActivityInfo> entries;
  for (const auto& e : kTestEntries) {
    ActivityInfo a;
    a.ActId = e.actId;
    a.LotteryId = e.lotteryId;
    a.GoodsId = e.goodsId;
    a.ActTitle = e.title;
    a.LotteryName = e.name;
    a.StartTime = start;
    // The same full price for each entry; the table supplies just the discounted one, 900 or 4900.
    a.Price = 9900;
    a.DiscountPrice = e.discount;
    entries.push_back(std::move(a));
  }
  return activitySelection(
      entries, [&ui](const ActivityInfo& a) { askToArmLottery(ui, a); },
      [&ui] { ui.updateContent(purchaseOption(ui, PurchaseForm::TestOrder)); });
}

// ---- the details form and the run screens

std::shared_ptr<widgets::Form> activityDetailsForm(const LotteryDetails& d) {
  const ActivityInfo& a = d.activity;
  const RunSummaryRows& rows = d.rows;
  auto form = std::make_shared<widgets::Form>();
  // One line a row, so that the run's status line under it fits a 40-line terminal.
  form->setItemPadding(0);
  auto row = [&form](std::string label, std::string value, int width) {
    form->addTextView(std::move(label), std::move(value), width, 1, true, true);
  };
  char cost[64];
  // The amount is divided by 1000 and shown with two decimals: 12500 reads "12.50". The largest
  // 64-bit value needs under 20 characters here, well within the buffer.
  std::snprintf(cost, sizeof cost, "%.2f", static_cast<double>(d.bcoin) / 1000.0);
  row("Act ID", std::to_string(a.ActId), 30);
  row("Lottery ID", std::to_string(a.LotteryId), 30);
  row("Goods ID", std::to_string(a.GoodsId), 30);
  row("Pool Name", a.poolName(), 50);
  row("Books", std::to_string(a.BookCount), 30);
  row("Count", std::to_string(d.count), 30);
  row("Cost", cost, 30);
  row("Order Threads", rows.orders, 30);
  row("Fixed Draw Threads", rows.fixedDraws, 30);
  row("Stream Draw Threads", rows.streamDraws, 30);
  row("Mode", rows.mode, 30);
  row("Start Time", localDateTime(a.StartTime), 50);
  // Rewards are numbered from 1 and take a row each, after the twelve fixed rows.
  // purchaseRunScreen sizes the form from these counts, so a row added here must be added there
  // too.
  int n = 0;
  for (const auto& [collectId, name] : a.RedeemInfo)
    row("Redeem Detected " + std::to_string(++n), name + " (" + std::to_string(collectId) + ")",
        30);
  return form;
}

// Reads the count, the VIP flag and the plan's texts at the moment of the call, so the caller
// decides which state the screen shows. The mode's name is empty when the plan has no mode.
LotteryDetails lotteryDetails(const UI& ui, const ActivityInfo& a) {
  const std::int64_t count = ui.config->Purchase.Count;
  return {a,
          count,
          calculateBp(ui.isVip, a.Price, a.DiscountPrice, count),
          {ui.plan.rawOrders, ui.plan.rawFixedDraws, ui.plan.rawStreamDraws,
           ui.plan.mode ? run::traits(*ui.plan.mode).name : ""}};
}

GridPtr purchaseRunScreen(const UI& ui, const LotteryDetails& d, const std::string& status,
                          bool centred, TextViewPtr runLine, Readiness ready) {
  // Twelve rows and one per reward, without padding: the status below must stay on screen.
  const int rows = static_cast<int>(d.activity.RedeemInfo.size()) + 13;
  // The height leaves one spare line: two rewards make fourteen rows of details and a height of
  // fifteen.
  return detailsScreen(ui, "Activity Details", activityDetailsForm(d), rows, "Purchase Mode",
                       status, centred, std::move(runLine), std::move(ready));
}

GridPtr purchaseWaiting(UI& ui, const ActivityInfo& activity) {
  // The key uses the lottery id alone, so two lotteries of one act can be told apart: "lottery:60"
  // and "lottery:312".
  const run::Run::What what{"Lottery " + activity.poolName(),
                            "lottery:" + std::to_string(activity.LotteryId)};
  // The start time is in seconds and startRun takes milliseconds, hence the factor of 1000.
  return startRun(ui, what, activity.StartTime * 1000, [&ui, activity](const auto& run) {
    // The engine must accept the run before a waiting screen is made for it. On a refusal the full
    // text goes to the log, the short message to the screen, and leaving that screen leads back to
    // the mode's form if there is one.
    if (auto started = ui.engine->purchase(ui.plan, activity, ui.isVip, run); !started) {
      ui.logger->error(started.error().text());
      return ui.messageScreen("Activity Selection", started.error().message, c::Red, [&ui] {
        if (auto form = modeOption(ui)) ui.updateContent(form);
      });
    }
    // The facts and details as the run took them: a form saved meanwhile, or a lottery run
    // started after it, changes the next run's screen, not this one's.
    const run::ReadinessFacts facts = lotteryFacts(ui, activity);
    // Details, status and facts are captured by value once, and each redraw reuses them.
    // waitingReadiness is called anew each time, so the readiness check can follow the run's
    // status while the details above it stay fixed.
    return RunScreens::follow(
        ui, run, "等待购买中...",
        [&ui, details = lotteryDetails(ui, activity), status = run->status(), facts](
            const std::string& text, bool centred, const TextViewPtr& line) {
          return purchaseRunScreen(ui, details, text, centred, line,
                                   waitingReadiness(ui, status, facts));
        });
  });
}

}  // namespace modes
}  // namespace tui
