// Target-number redemption: the option form, the target form and the watch screen.

#include "tui/modes/target_redemption.hpp"

#include <cstdint>
#include <utility>

#include "logger/logger.hpp"
#include "request/option.hpp"
#include "tui/modes/menu.hpp"
#include "tui/slot.hpp"

namespace tui::modes {

namespace {

// More relay clients than this is a typing slip, not a plan: each is a connection pool.
constexpr int64_t kMaxClients = 1000;
constexpr const char* kDefaultProxy = "socks5://127.0.0.1:10808";

runtime::Result<int64_t> fieldInt(const FormData& data, const std::string& label,
                                  const NumberRule& rule) {
  return readNumber(label, formText(data, label), rule);
}

// Reads the fields in form order and stops at the first refusal, so one message is shown at a time
// and no half-filled options leave here. The labels are lookup keys: each must match the text
// given to addInputField in collectDrawTargetOption.
runtime::Result<run::TargetOptions> readOptions(const FormData& data) {
  run::TargetOptions o;
  auto actId = fieldInt(data, "Act ID", NumberRule::id());
  if (!actId) return actId.error();
  auto lotteryId = fieldInt(data, "Lottery ID", NumberRule::id());
  if (!lotteryId) return lotteryId.error();
  // A poll needs a relay client, and a pace below 1 ms would be a busy loop.
  auto clients = fieldInt(data, "Clients", NumberRule::between(1, kMaxClients));
  if (!clients) return clients.error();
  const NumberRule pace = NumberRule::between(1, kMaxDelayMs, Unit::Milliseconds);
  auto slow = fieldInt(data, "Slow Mode", pace);
  if (!slow) return slow.error();
  auto fast = fieldInt(data, "Fast Mode", pace);
  if (!fast) return fast.error();
  o.actId = *actId;
  o.lotteryId = *lotteryId;
  o.proxyUrl = formText(data, "Proxy URL");
  o.clients = *clients;
  o.slow = std::chrono::milliseconds(*slow);
  o.fast = std::chrono::milliseconds(*fast);
  return o;
}

// The three read-only rows both the target form and the watch screen start with.
void idRows(widgets::Form& form, const run::TargetOptions& o, const std::string& lotteryName) {
  form.addTextView("Activity ID", std::to_string(o.actId), 15, 1, false, false);
  form.addTextView("Lottery ID", std::to_string(o.lotteryId), 15, 1, false, false);
  form.addTextView("Name", lotteryName, 30, 1, false, false);
}

// `errorView` may be null, and the box then has just the title and form rows. Otherwise the third
// row, one line high, holds the refusal on the target form or the poll status on the watch screen.
GridPtr collectDrawScreen(std::shared_ptr<widgets::Form> form, TextViewPtr errorView) {
  auto box = std::make_shared<widgets::Grid>();
  box->setRows(errorView ? std::vector<int>{1, 0, 1} : std::vector<int>{1, 0})
      .setColumns({0})
      .setBorders(true);
  box->addItem(centerText("Collect Draw"), 0, 0);
  box->addItem(form, 1, 0, 1, 1, 0, 0, true);
  if (errorView) box->addItem(errorView, 2, 0);
  return inContent(box);
}

// The shared pointers and the options are taken by value because the coroutine runs on after its
// caller has returned. `ui` is a plain reference and must outlive it.
asio::awaitable<UI::ScreenBuilder> setUpAndRead(UI& ui, std::shared_ptr<request::Request> base,
                                                std::shared_ptr<run::RelayPool> relays,
                                                run::TargetOptions options) {
  const run::TargetSession session = setUpTarget(*base, *relays, options);
  run::TargetForm cards =
      co_await run::collectDrawWithTarget(session.request, ui.logger, options.lotteryId);
  // No widget is made here: the returned builder runs later on the interface thread, and only if
  // the working screen is still shown. It carries its own copies of the session and cards, since
  // the coroutine's locals are gone by then.
  co_return [&ui, session, cards = std::move(cards)]() { return targetForm(ui, session, cards); };
}

}  // namespace

GridPtr collectDrawTargetOption(UI& ui) {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("Act ID", "", 15);
  form->addInputField("Lottery ID", "", 15);
  form->addInputField("Proxy URL", kDefaultProxy, 25);
  form->addInputField("Clients", "40", 5);
  form->addInputField("Slow Mode", "100", 5);
  form->addInputField("Fast Mode", "20", 5);
  // The form owns its buttons and they own their handlers, so a shared pointer captured here would
  // keep the form alive for good.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView] {
    auto f = weakForm.lock();
    if (!f) return;
    auto options = readOptions(getFormData(*f));
    if (!options) {
      ui.refuseInput(*errorView, options.error().message);
      return;
    }
    ui.updateContent(collectDrawWithTarget(ui, *options));
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, "Collect Draw Option", errorView);
}

GridPtr collectDrawWithTarget(UI& ui, const run::TargetOptions& options) {
  // showWhenDone remembers the screen shown at this moment, so Cancel during the wait leads back
  // to the option form with its typed values intact.
  return ui.showWhenDone("Collect Draw", setUpAndRead(ui, ui.request, ui.relays, options));
}

GridPtr targetForm(UI& ui, const run::TargetSession& session, const run::TargetForm& cards) {
  auto form = std::make_shared<widgets::Form>();
  form->setItemPadding(0);
  auto errorView = errorLine();
  idRows(*form, session.options, cards.lotteryName);
  // The label is the link back to the card: Save recovers the collect ID from it through
  // collectIdOfLabel. Starting at 0 leaves a card out of the watch until the user enters a number.
  for (const auto& card : cards.cards) form->addInputField(card.label, "0", 10);

  std::weak_ptr<widgets::Form> weakForm = form;
  // Save can be pressed long after the builder that owns `cards` is gone, so the handler keeps its
  // own copy of the name.
  const std::string name = cards.lotteryName;
  form->addButton("Save", [&ui, weakForm, errorView, session, name] {
    auto f = weakForm.lock();
    if (!f) return;
    // Every target is read before anything starts: one bad field and nothing is watched.
    run::WatchList watch;
    std::vector<std::pair<std::string, int64_t>> rows;
    const FormData data = getFormData(*f);
    for (const auto& entry : data) {
      const std::string& label = entry.first;
      // The form data also contains the read-only rows from idRows. The test is on the label, so a
      // lottery whose name contains this word is still skipped under "Name".
      if (label.find("典藏卡") == std::string::npos) continue;
      const auto collectId = run::collectIdOfLabel(label);
      if (!collectId) continue;  // not a card field
      auto target = fieldInt(data, label, NumberRule::atLeast(0));
      if (!target) {
        ui.refuseInput(*errorView, target.error().message);
        return;
      }
      if (*target == 0) continue;  // 0: this card is not watched
      // A target of 888 puts 888 under the card's collect ID for the watch and adds a row with its
      // label for the screen; a target of 0 reaches neither.
      watch[*collectId] = *target;
      rows.emplace_back(label, *target);
    }
    ui.updateContent(collectDrawMonitor(ui, session, name, rows, std::move(watch)));
  });
  // This builds a fresh option form, so it shows the default values again, not the ones entered
  // before.
  form->addButton("Cancel", [&ui] { ui.updateContent(collectDrawTargetOption(ui)); });
  return collectDrawScreen(form, errorView);
}

GridPtr collectDrawMonitor(UI& ui, const run::TargetSession& session,
                           const std::string& lotteryName,
                           const std::vector<std::pair<std::string, int64_t>>& rows,
                           run::WatchList watch) {
  run::WatchContext ctx;
  ctx.relays = ui.relays;
  ctx.drawReq = session.drawReq;
  ctx.logger = ui.logger;
  // The clock and the task group are borrowed as raw pointers, so the UI and its engine must
  // outlive the watch, which goes on after this screen is left.
  ctx.clock = ui.localClock.get();
  ctx.tasks = &ui.engine->tasks();
  ctx.timings.slow = session.options.slow;
  ctx.timings.fast = session.options.fast;
  // The status line says how the polls go; a relay that fails shows there, not only in the log.
  auto statusLine = leftText("watching: waiting for the first poll");
  statusLine->setTextColor(widgets::colors::Yellow);
  // Shared, so that copies of the status callback compare against the same last text. It starts
  // empty, so the first non-empty status is drawn.
  auto lastStatus = std::make_shared<std::string>();
  // The slot is made before its screen because the status callback needs it when the watch starts;
  // adopt hands it the finished screen at the end.
  auto slot = Slot::make(
      ui, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the watch goes on)");
  ctx.status = [slot, statusLine, lastStatus](const std::string& text) {
    if (text == *lastStatus) return;  // polls run ten times a second: redraw on a change only
    *lastStatus = text;
    // Tests the start of the text only: "relay 3: timeout" turns red, while "polling relay 3"
    // stays yellow. The colour therefore depends on how the watch words its failures.
    const bool failed = text.rfind("relay ", 0) == 0;
    slot->change([statusLine, text, failed] {
      statusLine->setText(text).setTextColor(failed ? widgets::colors::Red
                                                    : widgets::colors::Yellow);
    });
  };
  // The watch list is moved away here, so the rows below are built from `rows`.
  run::collectDrawMonitor(ctx, std::move(watch));

  auto form = std::make_shared<widgets::Form>();
  form->setItemPadding(0);
  idRows(*form, session.options, lotteryName);
  for (const auto& [label, target] : rows)
    form->addTextView(label, std::to_string(target), 15, 1, false, false);
  return slot->adopt(collectDrawScreen(form, statusLine));
}

}  // namespace tui::modes
