// The rank monitor screens. The watch itself runs on the loop (run/rank_monitor.cpp).

#include "tui/modes/card_monitor.hpp"

#include <optional>
#include <utility>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/option.hpp"
#include "runtime/task_group.hpp"
#include "tui/modes/menu.hpp"
#include "tui/run/play.hpp"
#include "tui/slot.hpp"

namespace tui::modes {

namespace {

// What the forms read besides the bound draw count.
struct MonitorFields {
  // Read by the B-coin form only; it stays 0 for the balance form, whose draw count is stored by
  // saveForm under its bound label.
  int64_t count = 0;
  int64_t activityId = 0;
  int64_t itemId = 0;
  int64_t start = 0;
  int64_t target = 0;
  int64_t skuId = 0;
  int64_t price = 0;
};
using Field = IntField<MonitorFields>;
// Serial numbers count from 1; the order count is the bound draw count by its own rule.
const Field kBCoinFields[] = {
    {"Order Count", &MonitorFields::count, *boundRule("Card Activity Draw Num")},
    {"Start Number", &MonitorFields::start, NumberRule::atLeast(0)},
    {"Target Number", &MonitorFields::target, NumberRule::atLeast(0)},
    {"Activity ID", &MonitorFields::activityId, NumberRule::id()},
    {"Item ID", &MonitorFields::itemId, NumberRule::id()},
    {"Sku ID", &MonitorFields::skuId, NumberRule::id()},
    {"Price", &MonitorFields::price, NumberRule::price()},
};
// The balance form has no sku or price input, so those two members keep their 0 and reach the
// activity record that way.
const Field kBalanceFields[] = {
    {"Start Number", &MonitorFields::start, NumberRule::atLeast(0)},
    {"Target Number", &MonitorFields::target, NumberRule::atLeast(0)},
    {"Activity ID", &MonitorFields::activityId, NumberRule::id()},
    {"Item ID", &MonitorFields::itemId, NumberRule::id()},
};

constexpr const char* kTitle = "Card Activity Monitor";

// What the monitor screen starts from: the record after the detail fetch and the balance.
struct MonitorStart {
  CardActivity activity;
  std::optional<int64_t> balance;  // none: the detail request failed on the wire
  // Why `balance` is none: the transport error's text, or that the reply was nested too deep.
  // Empty when the balance was read.
  std::string error;
};

// Makes two requests in turn: the first completes the activity record, the second asks for the
// detail by that record's id to read the balance. The parameters are taken by value because the
// coroutine suspends and its frame has to keep them alive until both replies are in.
asio::awaitable<MonitorStart> readBalance(std::shared_ptr<request::Request> base,
                                          std::shared_ptr<logger::Logger> logger,
                                          CardActivity activity, bool logBalance) {
  // `base` is copied here, not moved, since the second request below still needs it.
  auto fetch = run::getCardActivityInfo(base, logger, std::move(activity));
  run::CardActivityInfo info = co_await std::move(fetch);
  MonitorStart out{std::move(info.activity), std::nullopt, {}};
  const request::Reply reply = co_await base->CardActivityDetail(out.activity.ActivityID);
  if (!reply) {
    out.error = reply.error().text();
    logger->error(out.error);
    co_return out;
  }
  const auto answer = request::answered(reply, *logger);
  // A reply that arrived but could not be parsed also leaves the balance unset, so the caller
  // treats it like a failed request and no watch starts.
  if (!answer) {
    out.error = "reply refused: JSON nested too deep";
    co_return out;
  }
  // From here on the balance has a value, which is what monitorStarted takes as success.
  out.balance = answer->json.integer("data.draw_module.balance");
  if (logBalance) logger->debug("Balance: " + std::to_string(*out.balance));
  co_return out;
}

// Builds the whole screen anew for each status text. It works only from its arguments and reads no
// settings, so every redraw of one watch shows the count and balance that watch began with.
GridPtr monitorScreen(run::MonitorAction action, const CardActivity& a, int64_t count,
                      int64_t balance, const std::string& status) {
  auto form = std::make_shared<widgets::Form>();
  auto row = [&form](const char* label, int64_t value) {
    form->addTextView(label, std::to_string(value), 30, 1, true, true);
  };
  row("Order Count", count);
  row("Activity ID", a.ActivityID);
  row("Item ID", a.ItemID);
  row("Start Number", a.StartNumber);
  row("Target Number", a.TargetNumber);
  row("Balance", balance);
  auto box = std::make_shared<widgets::Grid>();
  // Title, details at a fixed height that depends on the kind of monitor, then the status, which
  // takes the height left over (0 means flexible).
  box->setRows({1, action == run::MonitorAction::BCoin ? 12 : 13, 0})
      .setColumns({0})
      .setBorders(true);
  box->addItem(centerText(kTitle), 0, 0);
  box->addItem(form, 1, 0, 1, 1, 0, 0, true);
  box->addItem(leftText(status), 2, 0, 1, 1, 0, 0, true);
  return inContent(box);
}

// Declared ahead because the screens form a circle: the form leads to the monitor, and a failed
// start leads back to the form.
GridPtr monitorOption(UI& ui, run::MonitorAction action);

// Runs once readBalance is done. Without a balance it only shows the reason; otherwise it spawns
// the watch and returns the first screen, joined to the watch by the slot.
GridPtr monitorStarted(UI& ui, run::MonitorAction action, MonitorStart start) {
  auto back = [&ui, action] { ui.updateContent(monitorOption(ui, action)); };
  if (!start.balance)
    return ui.messageScreen(kTitle, "The activity detail could not be read: " + start.error,
                            widgets::colors::Red, std::move(back));
  // Copied once, so that the watch and its screen keep the same count even if the setting is
  // changed while they run.
  const int64_t count = ui.config->Purchase.CardActivity.Count;
  const int64_t balance = *start.balance;
  const CardActivity activity = start.activity;
  // Redrawn only while it is the screen shown: a monitor left behind watches on unseen.
  auto slot = Slot::make(
      ui, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the monitor goes on)");
  run::RankMonitorDeps deps;
  deps.group = ui.engine->tasks().shared_from_this();
  deps.clock = ui.localClock;
  deps.request = request::RunCopy(*ui.request);
  deps.logger = ui.logger;
  // Captures everything by value: the watch calls this long after monitorStarted has returned,
  // possibly with its screen already left. The inner lambda builds the screen, so the work is left
  // to the slot.
  deps.show = [slot, action, activity, count, balance](std::string status) {
    slot->update([action, activity, count, balance, status = std::move(status)] {
      return monitorScreen(action, activity, count, balance, status);
    });
  };
  ui.engine->tasks().spawn("cardActivityMonitor",
                           run::cardActivityMonitor(std::move(deps), action, activity, count));
  // Shows "waiting..." until the watch reports its first status through `show`.
  return slot->adopt(monitorScreen(action, activity, count, balance, "waiting..."));
}

// One form for both monitors; `bcoin` picks the labels, the presets and the two extra inputs. The
// labels here must stay the same as those in kBCoinFields and kBalanceFields, which name the
// values to read.
GridPtr monitorOption(UI& ui, run::MonitorAction action) {
  const bool bcoin = action == run::MonitorAction::BCoin;
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  const std::string count = std::to_string(ui.config->Purchase.CardActivity.Count);
  // Both variants start from the same setting, but the label decides how it is saved: the draw
  // count label is bound and goes through saveForm, while "Order Count" is stored by hand in the
  // Save handler.
  form->addInputField(bcoin ? "Order Count" : "Card Activity Draw Num", count, 15);
  form->addInputField("Activity ID", bcoin ? "431390869946480" : "8576", 15);
  form->addInputField("Item ID", "74114", 15);
  form->addInputField("Start Number", "", 15);
  form->addInputField("Target Number", "", 15);
  if (bcoin) {
    form->addInputField("Sku ID", "3190434015", 15);
    form->addInputField("Price", "17900", 15);
  }
  // The form owns its buttons and their handlers, so a shared pointer in the handler would make
  // the form own itself and never be freed.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView, action, bcoin] {
    auto f = weakForm.lock();
    if (!f) return;
    MonitorFields v;
    const FormData data = getFormData(*f);
    std::vector<FixUp> fixUps;
    // Only the B-coin read collects fix-ups; for the balance form the list stays empty.
    auto read = bcoin ? readIntFields(data, kBCoinFields, v, &fixUps)
                      : readIntFields(data, kBalanceFields, v);
    if (!read) {
      ui.refuseInput(*errorView, read.error().message);
      return;
    }
    // Stops before anything is stored, so a value that was altered on reading is seen by the user
    // before it is used.
    if (ui.showChanges(*f, *errorView, fixUps)) return;
    // The B-coin form's count is not a bound field: it goes in beside the form's values.
    int64_t& stored = ui.config->Purchase.CardActivity.Count;
    // The count has to be in the settings before saveForm writes them, so the old one is kept to
    // undo a refusal. With 5 stored and 8 typed, 8 goes in; a refused save puts 5 back, any other
    // result keeps 8.
    const int64_t before = stored;
    if (bcoin) stored = v.count;
    const UI::Saved saved = ui.saveForm(*f, *errorView);
    if (saved == UI::Saved::Refused) stored = before;
    // The monitor opens only if the values were saved just as typed; every other result leaves the
    // user on the form.
    if (saved != UI::Saved::AsTyped) return;
    CardActivity activity;
    activity.ActivityID = v.activityId;
    activity.ItemID = v.itemId;
    activity.StartNumber = v.start;
    activity.TargetNumber = v.target;
    activity.SkuID = v.skuId;
    activity.Price = v.price;
    // The count is not passed along: monitorStarted reads it from the settings just saved.
    ui.updateContent(cardActivityMonitor(ui, action, activity));
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, "Card Activity Monitor Option", errorView);
}

}  // namespace

GridPtr cardActivityMonitorBCoinOption(UI& ui) {
  return monitorOption(ui, run::MonitorAction::BCoin);
}

GridPtr cardActivityMonitorBalanceOption(UI& ui) {
  return monitorOption(ui, run::MonitorAction::Balance);
}

// readBalance takes the record by value, so the caller's `activity` need not outlive this call.
// The balance is logged for the balance monitor only.
GridPtr cardActivityMonitor(UI& ui, run::MonitorAction action, const CardActivity& activity) {
  const bool logBalance = action == run::MonitorAction::Balance;
  return ui.showWhenDone(
      kTitle, readBalance(ui.request, ui.logger, activity, logBalance),
      [&ui, action](MonitorStart start) { return monitorStarted(ui, action, std::move(start)); });
}

}  // namespace tui::modes
