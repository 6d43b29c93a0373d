// The screens both play activities share.

#include "tui/modes/play_screens.hpp"

#include <numeric>
#include <utility>

#include "runtime/task_group.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/run_screen.hpp"

namespace tui::modes {

std::shared_ptr<widgets::Form> playInfoForm(const PlayDetails& d) {
  auto form = std::make_shared<widgets::Form>();
  // One line a row: the readiness check above the details needs the rest.
  form->setItemPadding(0);
  auto row = [&form](const char* label, std::string text) {
    form->addTextView(label, std::move(text), 30, 1, true, true);
  };
  row("Activity ID", std::to_string(d.activityId));
  row("Activity Name", d.name);
  row("Package Name", d.packageName);
  row("Price", run::priceText(d.price, d.count));
  row("Count", std::to_string(d.count));
  // Start 0, end 500, two threads and interval 50 read "(0~500) * 2 / 50".
  row("Order", "(" + std::to_string(d.orderStart) + "~" + std::to_string(d.orderEnd) + ") * " +
                   std::to_string(d.orderThreads) + " / " + std::to_string(d.orderInterval));
  row("Spu ID", std::to_string(d.spuId));
  row("Sku ID", std::to_string(d.skuId));
  row("Sale Time", localDateTime(d.saleTime));
  return form;
}

std::string packageTitle(const std::string& name, int64_t activityId, int64_t spuId) {
  return name + " Activity ID: " + std::to_string(activityId) + " Spu ID: " + std::to_string(spuId);
}

GridPtr packageSelection(const std::string& title, const std::vector<PackageRow>& rows,
                         std::function<void(std::size_t)> choose, std::function<void()> back) {
  // Sorts positions instead of the rows, so that a choice still names the caller's row. Prices
  // 300, 100, 100 give the order 1, 2, 0, and picking the first line calls choose(1). playPackages
  // depends on this, as it uses the position to index its own unsorted packages.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&rows](std::size_t a, std::size_t b) { return rows[a].price < rows[b].price; });
  auto list = std::make_shared<widgets::List>();
  for (std::size_t i = 0; i < order.size(); ++i) {
    // This reference serves the current pass only; the callback copies the position, because
    // `order` is gone by the time the user picks a line.
    const PackageRow& p = rows[order[i]];
    // Past the tenth item the shortcuts go on through ':' ';' '<' …, as the codes follow '9'.
    list->addItem(p.name, run::packageLine(p.goodsId, p.price, p.buyLimit),
                  static_cast<char32_t>(U'0' + i), [choose, at = order[i]] { choose(at); });
  }
  auto button = std::make_shared<widgets::Button>("Back", std::move(back));
  button->setBorder(true);
  auto box = std::make_shared<widgets::Grid>();
  // One row for the title and three for the button, whose border takes a line above and below its
  // text.
  box->setRows({1, 0, 3}).setColumns({0}).setBorders(true);
  box->addItem(centerText(title), 0, 0);
  box->addItem(list, 1, 0, 1, 1, 0, 0, true);
  box->addItem(button, 2, 0, 1, 1, 0, 0, true);
  return inContent(box);
}

runtime::Result<int64_t> checkPlayForm(
    const UI& ui, const FormData& data,
    const std::function<runtime::Result<void>(const config::Purchase&)>& check) {
  auto id = readNumber("Activity ID", formText(data, "Activity ID"), NumberRule::id());
  if (!id) return id.error();
  // A whole copy, so that a value refused half way through the form leaves the live settings as
  // they were.
  config::Config next = *ui.config;
  if (auto applied = applyFormData(data, next); !applied) return applied.error();
  // Runs last because it judges the fields together, after the typed values are in the copy.
  if (auto ok = check(next.Purchase); !ok) return ok.error();
  return *id;
}

GridPtr playOptionForm(UI& ui, const std::string& title, int64_t activityId,
                       const std::vector<BoundField>& fields,
                       std::function<runtime::Result<void>(const config::Purchase&)> check,
                       std::function<void(int64_t activityId)> saved) {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("Activity ID", std::to_string(activityId), 10);
  for (const auto& f : fields) form->addInputField(f.label, std::to_string(f.value), 10);
  // The form owns its buttons and their callbacks; a shared pointer in the callback would make the
  // form own itself and never be freed.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save",
                  [&ui, weakForm, errorView, check = std::move(check), saved = std::move(saved)] {
                    auto f = weakForm.lock();
                    if (!f) return;
                    // Comes before saveForm, so a bad id or schedule is reported while the
                    // settings are still untouched.
                    auto id = checkPlayForm(ui, getFormData(*f), check);
                    if (!id) {
                      ui.refuseInput(*errorView, id.error().message);
                      return;
                    }
                    // With another outcome the user stays on the form and the id is dropped; the
                    // next Save reads every field again.
                    if (ui.saveForm(*f, *errorView) != UI::Saved::AsTyped) return;
                    saved(*id);
                  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, title, errorView);
}

GridPtr playRunWaiting(UI& ui, const PlayKind& kind, int64_t activityId, int64_t saleTime,
                       run::ReadinessFacts facts,
                       std::function<std::shared_ptr<widgets::Form>()> form,
                       std::function<asio::awaitable<void>(run::PlayDeps)> init) {
  // The first text is the title, the second the key that marks runs of one activity: "Monopoly
  // 436789125317055" and "monopoly:436789125317055".
  const run::Run::What what{std::string(kind.name) + " " + std::to_string(activityId),
                            std::string(kind.key) + ":" + std::to_string(activityId)};
  // The sale time is in seconds and startRun takes milliseconds: 1700000000 becomes 1700000000000.
  // `kind` is held by reference through all later redraws, so callers must pass an object that
  // outlives the run's screen.
  return startRun(ui, what, saleTime * 1000, [&ui, &kind, facts, form, init](const auto& run) {
    // The set-up goes into the run's own task group, not the engine's, so it belongs to this run.
    // It is spawned before the screen is built and reports through the status that the screen
    // reads.
    run->tasks()->spawn("playPurchaseInit", init(playDeps(ui, *run)));
    return RunScreens::follow(ui, run, "等待购买中...",
                              [&ui, &kind, facts, form, status = run->status()](
                                  const std::string& text, bool centred, const TextViewPtr& line) {
                                // form() is called on each redraw and returns a new form, so no
                                // widget is shared between two versions of the screen.
                                return detailsScreen(ui, kind.details, form(), kPlayDetailRows,
                                                     kind.caption, text, centred, line,
                                                     waitingReadiness(ui, status, facts));
                              });
  });
}

run::PlayDeps playDeps(UI& ui, const run::Run& run) {
  run::PlayDeps deps;
  deps.group = run.tasks();
  // A plain pointer that does not own the clock: the UI's service clock must live as long as the
  // run's tasks use it.
  deps.clock = ui.serviceClock.get();
  deps.logger = ui.logger;
  // The run's own client, so what the set-up writes on it does not reach the UI's base client.
  deps.base = run.client();
  deps.chooseAddress = ui.engine->addressChooser();
  deps.status = run.status();
  return deps;
}

}  // namespace tui::modes
