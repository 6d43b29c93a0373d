// Redemption mode: the option form, and the details screen whose fetch starts the check.

#include "tui/modes/redemption.hpp"

#include <utility>

#include "runtime/task_group.hpp"
#include "tui/modes/menu.hpp"

namespace tui::modes {

namespace {

// The text of a number field by its rule, or an Error whose message names the field.
runtime::Result<int64_t> fieldInt(const FormData& data, const char* label, const NumberRule& rule) {
  return readNumber(label, formText(data, label), rule);
}

asio::awaitable<UI::ScreenBuilder> fetchAndStart(UI& ui, run::RedemptionContext ctx, int64_t actId,
                                                 int64_t startTime) {
  run::RedemptionDetails d = co_await run::collectDraw(ctx, actId, startTime);
  // The builder runs only while the user waits on the working screen: Cancel there starts no
  // check. Once started, the check goes on when the user leaves its details.
  co_return [&ui, ctx, d = std::move(d)]() {
    ctx.tasks->spawn("collectDrawRewardCheck",
                     run::collectDrawRewardCheck(ctx, d.known, d.actId, d.lotteryId, d.startTime));
    GridPtr screen = collectDrawDetails(d);
    ui.setBack(
        screen, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the check goes on)");
    return screen;
  };
}

}  // namespace

run::RedemptionContext redemptionContext(UI& ui) {
  run::RedemptionContext ctx;
  // The check writes the activity id on its client: a copy of its own, never the base client.
  ctx.request = request::RunCopy(*ui.request);
  ctx.logger = ui.logger;
  ctx.clock = ui.localClock.get();
  ctx.tasks = &ui.engine->tasks();
  ctx.claim = [engine = ui.engine.get(), client = ctx.request](int64_t collectId,
                                                               std::string name) {
    return engine->drawRewardLong(client, collectId, std::move(name));
  };
  return ctx;
}

GridPtr collectDrawOption(UI& ui) {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("Act ID", "", 15);
  form->addInputField("Start Time", "", 15);
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView] {
    auto f = weakForm.lock();
    if (!f) return;
    const FormData data = getFormData(*f);
    auto actId = fieldInt(data, "Act ID", NumberRule::id());
    if (!actId) {
      ui.refuseInput(*errorView, actId.error().message);
      return;
    }
    int64_t start = runtime::unixSeconds(ui.localClock->now());
    if (!formText(data, "Start Time").empty()) {
      auto given = fieldInt(data, "Start Time", NumberRule::time());
      if (!given) {
        ui.refuseInput(*errorView, given.error().message);
        return;
      }
      start = *given;
    }
    ui.updateContent(collectDraw(ui, *actId, start));
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, "Collect Draw Option", errorView);
}

GridPtr collectDraw(UI& ui, int64_t actId, int64_t startTime) {
  return ui.showWhenDone("Collect Draw",
                         fetchAndStart(ui, redemptionContext(ui), actId, startTime));
}

GridPtr collectDrawDetails(const run::RedemptionDetails& d) {
  auto form = std::make_shared<widgets::Form>();
  // One line a row: a lottery with many rewards still fits a 40-line terminal.
  form->setItemPadding(0);
  auto row = [&form](std::string label, std::string value, int width) {
    form->addTextView(std::move(label), std::move(value), width, 1, false, false);
  };
  row("Act ID", std::to_string(d.actId), 15);
  row("Lottery ID", std::to_string(d.lotteryId), 15);
  row("Activity Name", d.actTitle, 30);
  row("Lottery Name", d.lotteryName, 30);
  row("Start Time", localDateTime(d.startTime), 30);
  for (const auto& r : d.rows)
    row("Collect_" + std::to_string(r.position),
        r.name + " (" + std::to_string(r.owned) + "/" + std::to_string(r.required) + ")", 50);

  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Collect Draw"), 0, 0);
  box->addItem(form, 1, 0, 1, 1, 0, 0, true);
  return inContent(box);
}

}  // namespace tui::modes
