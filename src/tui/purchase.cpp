// The purchase screens: the mode forms, the lottery lists, the waiting screen with its live
// address lines, and the run view that puts the run's results on screen.

#include <cstdio>
#include <ctime>
#include <utility>

#include "logger/logger.hpp"
#include "runtime/duration_text.hpp"
#include "tui/run/activity.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

namespace {
// Gives whole seconds since the clock's epoch; duration_cast drops the fraction, so 10.9 seconds
// becomes 10. The time comes from the clock passed in, so the caller decides which clock counts.
int64_t unixNow(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}
}  // namespace

std::string localDateTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // localtime_r fills the local tm, where localtime would share one static buffer between threads.
  // The text is therefore in the time zone of the process.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Nothing here refers to the vector after the return: each row's callback holds its own copy of
// the activity and of `choose`. Callers may pass a temporary or a local list.
GridPtr activitySelection(const std::vector<ActivityInfo>& activities,
                          std::function<void(const ActivityInfo&)> choose,
                          std::function<void()> back) {
  auto list = std::make_shared<widgets::List>();
  for (std::size_t i = 0; i < activities.size(); ++i) {
    const ActivityInfo& a = activities[i];
    const std::string main =
        a.ActTitle + "-" + a.LotteryName + " (" + std::to_string(a.ActId) + ")";
    // The shortcut is counted up from '0' by code point: row 0 gets '0', row 9 gets '9' and row 10
    // gets ':', the character after '9'.
    list->addItem(main, localDateTime(a.StartTime), static_cast<char32_t>(U'0' + i),
                  [choose, a] { choose(a); });
  }
  auto button = std::make_shared<widgets::Button>("Back", std::move(back));
  button->setBorder(true);
  auto box = std::make_shared<widgets::Grid>();
  // The last row is three lines high because the Back button has a border: one line for its label
  // and two for the frame.
  box->setRows({1, 0, 3}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Activity Selection"), 0, 0);
  box->addItem(list, 1, 0, 1, 1, 0, 0, true);
  box->addItem(button, 2, 0, 1, 1, 0, 0, true);
  auto grid = contentLayout();
  grid->addItem(box, 1, 1, 1, 3, 0, 0, true);
  return grid;
}

// ---- the mode forms

namespace {

// Test has the fields and the mode of Flexible; what sets it apart is its title and where Save and
// Cancel lead.
enum class FormKind { Flexible, Reliability, Dynamic, Bcoin, Test };

// The position of a name is its number in the config: the forms pass Collect.Mode, cast to int, as
// the index to show. Reordering the names would show the wrong mode.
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
  // The delay list is kept as text, so it goes in without conversion. checkFixedDraws finds the
  // field by this exact label, and with another label the check would be skipped without a word.
  form.addInputField("Fixed Draw Delay", p.Draw.FixedDelay, 10);
  addInt(form, "Stream Draw Start", p.Draw.StreamStart);
  addInt(form, "Stream Draw End", p.Draw.StreamEnd);
  addInt(form, "Stream Draw Interval", p.Draw.StreamInterval);
  addInt(form, "Stream Draw Period Thread", p.Draw.StreamPeriodThread);
  // Left out for Reliability alone, and there modeForm has already set the value to false, so no
  // hidden lock stays on. Dynamic also starts from false but shows the box.
  if (lockNormal) form.addCheckbox("Lock Normal Draw", p.Draw.LockNormal);
  form.addCheckbox("Detect Act Basic", p.Detect.ActBasic);
  form.addCheckbox("Detect Coupon Used", p.Detect.CouponUsed);
  form.addCheckbox("Detect Coupon Usable", p.Detect.CouponUsable);
  form.addCheckbox("Consume Slow Create Order", p.CreateOrder.ConsumeSlowCreateOrder);
  form.addDropDown("Collection Mode", kCollectModes, static_cast<int>(p.Collect.Mode));
}

// No field here for the fixed draws, the normal-draw lock or the two coupon detectors.
// checkFixedDraws therefore passes this form, and forceBcoinSettings has to settle the other
// three.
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

// What the B-coin mode never uses, and the detector it relies on.
void forceBcoinSettings(config::Purchase& p) {
  // This and the two coupon detectors have no field on the B-coin form, so a value left from a
  // coupon mode would stay on unseen. Detect Act Basic does have a box, which starts ticked
  // because of this call.
  p.Draw.LockNormal = false;
  p.Detect.ActBasic = true;
  p.Detect.CouponUsed = false;
  p.Detect.CouponUsable = false;
}

// A bad piece of the fixed draw delays is refused here, before anything is saved.
runtime::Result<void> checkFixedDraws(const widgets::Form& form) {
  const FormData data = getFormData(form);
  const auto it = data.find("Fixed Draw Delay");
  // A form without the field, as for B-coin, has nothing to check and counts as good.
  if (it == data.end() || !std::holds_alternative<std::string>(it->second)) return {};
  // The parsed draws are thrown away, as just the error matters here; updateSchedules builds the
  // run's schedules after the save. The field label is put before the message, since the error
  // line stands for the whole form.
  if (auto parsed = parseFixedDraws(std::get<std::string>(it->second)); !parsed)
    return runtime::Error{"form", "\"Fixed Draw Delay\": " + parsed.error().message};
  return {};
}

struct FormTraits {
  const char* title;
  const char* mode;
};

FormTraits formTraits(FormKind kind) {
  switch (kind) {
    case FormKind::Flexible:
      return {"Flexible Mode Option", run::kCouponFlexible};
    case FormKind::Reliability:
      return {"Reliability Mode Option", run::kCouponReliability};
    case FormKind::Dynamic:
      return {"Dynamic Mode Option", run::kCouponDynamic};
    case FormKind::Bcoin:
      return {"BCoin Mode Option", run::kBcoin};
    case FormKind::Test:
      // Test leaves the switch for the return below it, which also gives the function a result on
      // every path.
      break;
  }
  return {"Test Mode Option", run::kCouponFlexible};
}

// Builds the form for all five kinds. Opening it already sets run.mode, which modeOption reads
// later to find the way back to the same form, so the mode is in place before Save is pressed.
GridPtr modeForm(UI& ui, FormKind kind) {
  const FormTraits traits = formTraits(kind);
  ui.run.mode = traits.mode;
  // A reference to the live config, not a copy: the values forced below must be set before the
  // fields are added, because the fields take their first values from it.
  auto& p = ui.config->Purchase;
  if (kind == FormKind::Reliability || kind == FormKind::Dynamic) p.Draw.LockNormal = false;
  if (kind == FormKind::Bcoin) forceBcoinSettings(p);

  auto form = std::make_shared<widgets::Form>();
  // Sixteen fields: without padding they and the buttons fit a 40-line terminal.
  form->setItemPadding(0);
  auto errorView = errorLine();
  if (kind == FormKind::Bcoin)
    bcoinFields(*form, p);
  else
    couponFields(*form, p, kind != FormKind::Reliability);

  // The form owns its buttons and they own their callbacks. A shared pointer captured here would
  // make a cycle, and the form would never be freed.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView, kind] {
    auto f = weakForm.lock();
    if (!f) return;
    // Runs before the config is touched, so a refusal leaves the settings as they were and the
    // user's input on screen.
    if (auto fixed = checkFixedDraws(*f); !fixed) {
      errorView->setText(fixed.error().message).setTextColor(c::Red);
      return;
    }
    // The forced values go in first, so that the check box still has the last word.
    const config::Purchase before = ui.config->Purchase;
    if (kind == FormKind::Bcoin) forceBcoinSettings(ui.config->Purchase);
    if (!ui.saveForm(*f, *errorView)) {
      // `before` was taken ahead of the forced values, so this undoes them together with whatever
      // the failed save had already written to Purchase.
      ui.config->Purchase = before;
      return;
    }
    // Must follow saveForm, as the schedules are built from the values it has just stored. On an
    // error the form stays open with the reason.
    if (auto built = run::updateSchedules(ui.run, ui.config->Purchase); !built) {
      errorView->setText(built.error().message).setTextColor(c::Red);
      return;
    }
    // Test goes on to the fixed list of past lotteries; the other kinds ask the service which ones
    // are coming.
    ui.updateContent(kind == FormKind::Test ? ui.testItemSelection() : ui.purchaseItemSelection());
  });
  form->addButton("Cancel", [&ui, kind] {
    ui.updateContent(kind == FormKind::Test ? ui.home() : ui.modeGuide());
  });
  return formLayout(form, traits.title, errorView);
}

// The past lotteries of the test-order list.
struct TestEntry {
  // The ids go unchanged into an ActivityInfo and `discount` becomes its DiscountPrice. The full
  // price and the start time are the same for every entry, so testItemSelection sets them.
  int64_t actId, lotteryId, goodsId, discount;
  const char* title;
  const char* name;
};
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

GridPtr UI::flexibleModeOption() {
  return modeForm(*this, FormKind::Flexible);
}
GridPtr UI::reliabilityModeOption() {
  return modeForm(*this, FormKind::Reliability);
}
GridPtr UI::dynamicModeOption() {
  return modeForm(*this, FormKind::Dynamic);
}
GridPtr UI::bCoinOrderOption() {
  return modeForm(*this, FormKind::Bcoin);
}
GridPtr UI::testOrderModeOption() {
  return modeForm(*this, FormKind::Test);
}

// Goes by run.mode alone. Test forms share the mode of Flexible, so this returns the Flexible form
// for them too, which is why the test list names its own way back. The result is null when no mode
// matches, and callers check for that before showing it.
GridPtr UI::modeOption() {
  if (run.mode == run::kBcoin) return bCoinOrderOption();
  if (run.mode == run::kCouponDynamic) return dynamicModeOption();
  if (run.mode == run::kCouponFlexible) return flexibleModeOption();
  if (run.mode == run::kCouponReliability) return reliabilityModeOption();
  return nullptr;
}

// ---- the lottery lists

GridPtr UI::purchaseItemSelection() {
  return showWhenDone("Activity Selection", run::discoverActivities(discoveryContext()),
                      [this](std::vector<ActivityInfo> found) {
                        // The demo entry is added after discoverActivities has sorted its finds,
                        // so it stands last whatever its start time, and the list has at least one
                        // row even when nothing was found.
                        return activitySelection(
                            run::withDemoActivity(std::move(found), unixNow(*localClock)),
                            [this](const ActivityInfo& a) { updateContent(purchaseWaiting(a)); },
                            [this] {
                              // With no mode to go back to, the list simply stays on screen.
                              if (auto form = modeOption()) updateContent(form);
                            });
                      });
}

GridPtr UI::testItemSelection() {
  // Counted from when the list is built, not from the choice: built at 1000, every entry starts at
  // 1060, and a user who takes 20 seconds to choose has 40 left.
  const int64_t start = unixNow(*localClock) + 60;
  std::vector<ActivityInfo> entries;
  for (const auto& e : kTestEntries) {
    ActivityInfo a;
    a.ActId = e.actId;
    a.LotteryId = e.lotteryId;
    a.GoodsId = e.goodsId;
    a.ActTitle = e.title;
    a.LotteryName = e.name;
    a.StartTime = start;
    a.Price = 9900;
    a.DiscountPrice = e.discount;
    entries.push_back(std::move(a));
  }
  return activitySelection(
      entries, [this](const ActivityInfo& a) { updateContent(purchaseWaiting(a)); },
      [this] { updateContent(testOrderModeOption()); });
}

// ---- the details form and the run screens

std::shared_ptr<widgets::Form> UI::ActivityInfoForm() const {
  // The form is a snapshot of the run and the config at the time of the call. Later changes show
  // up because runScreen builds a new one each time.
  const ActivityInfo& a = run.activity;
  auto form = std::make_shared<widgets::Form>();
  // One line a row, so that the run's status line under it fits a 40-line terminal.
  form->setItemPadding(0);
  auto row = [&form](std::string label, std::string value, int width) {
    form->addTextView(std::move(label), std::move(value), width, 1, true, true);
  };
  char cost[64];
  // The stored amount is in thousandths: 4900 is shown as "4.90". The cast comes before the
  // division, so the decimals are kept.
  std::snprintf(cost, sizeof cost, "%.2f", static_cast<double>(run.bcoin) / 1000.0);
  row("Act ID", std::to_string(a.ActId), 30);
  row("Lottery ID", std::to_string(a.LotteryId), 30);
  row("Goods ID", std::to_string(a.GoodsId), 30);
  row("Pool Name", a.ActTitle + "-" + a.LotteryName, 50);
  row("Books", std::to_string(a.BookCount), 30);
  row("Count", std::to_string(config->Purchase.Count), 30);
  row("Cost", cost, 30);
  row("Order Threads", run.rawOrders, 30);
  row("Fixed Draw Threads", run.rawFixedDraws, 30);
  row("Stream Draw Threads", run.rawStreamDraws, 30);
  row("Mode", run.mode, 30);
  row("Start Time", localDateTime(a.StartTime), 50);
  // Numbers the rewards from 1. Each must stay a single one-line row, because runScreen reserves
  // exactly one line for it.
  int n = 0;
  for (const auto& [collectId, name] : a.RedeemInfo)
    row("Redeem Detected " + std::to_string(++n), name + " (" + std::to_string(collectId) + ")",
        30);
  return form;
}

GridPtr UI::runScreen(const std::string& status, bool centred) const {
  // Sets the height of the details: 12 fixed rows, one per reward and one line to spare, so two
  // rewards give 15. A row added to ActivityInfoForm needs the 13 below raised as well.
  const int rewards = static_cast<int>(run.activity.RedeemInfo.size());
  auto box = std::make_shared<widgets::Grid>();
  // Twelve rows and one per reward, without padding: the status below must stay on screen.
  box->setRows({1, rewards + 13, 1, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Activity Details"), 0, 0);
  box->addItem(ActivityInfoForm(), 1, 0, 1, 1, 0, 0, true);
  box->addItem(centerText("Purchase Mode"), 2, 0);
  // Address lines are left-aligned so that they all start in the same column; centred, lines of
  // unequal length would not.
  auto text = centred ? centerText(status) : leftText(status);
  text->setTextColor(c::Yellow);
  box->addItem(text, 3, 0);
  auto grid = contentLayout();
  grid->addItem(box, 1, 1, 1, 3, 0, 0, true);
  return grid;
}

namespace {

// The address lines of the waiting screen: one per ranked address, while the waiting screen (or
// the one this task put up since) is shown. Once a run's result replaced it, the task ends.
struct AddressDisplay {
  GridPtr shown;  // interface thread only
  // Set on the interface thread by the queued update and read by the task's loop, hence atomic.
  std::atomic<bool> done{false};
};

std::string addressLines(const Ranking& ranking) {
  std::string text;
  for (const auto& r : ranking)
    text += "addr: " + r.Addr.to_string() +
            "\tavg_delay: " + runtime::durationText(r.AverageDelay) +
            "\tcurrent_delay:" + runtime::durationText(r.CurrentDelay) + "\n";
  return text;
}

// Runs beside the waiting screen and redraws it for each new ranking. `generation` is the run it
// belongs to: a task started as 3 ends at its next check once purchaseWaiting has counted up to 4.
// The display is shared with the queued updates, which may still need it.
asio::awaitable<void> addressDisplayTask(UI& ui, std::shared_ptr<AddressDisplay> display,
                                         std::uint64_t generation) {
  std::uint64_t seen = ui.ipResults->latest().version;
  while (!display->done && ui.runGeneration == generation) {
    const IpResults::Published next = co_await ui.ipResults->next(seen);
    seen = next.version;
    // Everything is tested again because the wait may have been long: the screen may have been
    // replaced or another run started meanwhile. A result without a ranking also ends the task.
    if (!next.ranking || display->done || ui.runGeneration != generation) break;
    std::string text = addressLines(*next.ranking);
    std::function<void()> apply = [&ui, display, text = std::move(text)] {
      // Compares pointers, so any other screen counts, be it a result or a menu the user went to.
      // Without this test a late ranking would overwrite it.
      if (ui.content != display->shown) {
        display->done = true;
        return;
      }
      // The new screen has to be remembered before the next ranking comes, or the task would take
      // its own update for someone else's screen and stop.
      display->shown = ui.runScreen(text, false);
      ui.updateContent(display->shown);
    };
    co_await ui.onUi(std::move(apply));
  }
}

// Results and cards take the same path: a new run screen replaces the one with the address lines,
// and that change of content is what makes addressDisplayTask stop.
class UiRunView : public run::RunView {
 public:
  explicit UiRunView(UI& ui) : ui_(ui) {}
  void showResult(const std::string& text) override { show(text); }
  void showCards(const std::string& text) override { show(text); }

 private:
  // The queued call captures the UI's address and a copy of the text, not `this`, so it does not
  // depend on the view still existing when it runs. The UI itself must outlive it.
  void show(const std::string& text) {
    // Built on the interface thread, where the run fields it shows are written.
    ui_.app->queueUpdateDraw([ui = &ui_, text] { ui->updateContent(ui->runScreen(text, true)); });
  }
  UI& ui_;
};

}  // namespace

// The class is local to this file, so this is how other code gets a view. It keeps a reference to
// `ui`, which must outlive it.
std::unique_ptr<run::RunView> makeRunView(UI& ui) {
  return std::make_unique<UiRunView>(ui);
}

// The engine is asked first, and a refusal gives a message screen without counting a new run or
// starting an address task. On success the caller must show the returned screen itself, since the
// address task recognises it by pointer.
GridPtr UI::purchaseWaiting(const ActivityInfo& activity) {
  if (auto started = engine->purchase(activity, isVip); !started) {
    logger->error(started.error().text());
    return messageScreen("Activity Selection", started.error().message, c::Red, [this] {
      if (auto form = modeOption()) updateContent(form);
    });
  }
  // Counting up here retires the address task of an earlier run, which holds the old number.
  const std::uint64_t generation = ++runGeneration;
  auto display = std::make_shared<AddressDisplay>();
  // Set before the task is spawned, because its first update already compares this pointer with
  // the content on screen.
  display->shown = runScreen("等待购买中...", true);
  loop->spawn(addressDisplayTask(*this, display, generation), "addressDisplay");
  return display->shown;
}

}  // namespace tui
