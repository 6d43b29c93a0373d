// The test draw screens. The test itself runs on the loop (run/test_draw.cpp).

#include "tui/modes/test_draw.hpp"

#include <cstdio>
#include <utility>

#include "logger/logger.hpp"
#include "runtime/task_group.hpp"
#include "tui/confirm.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/run/activity.hpp"

namespace tui::modes {

namespace {

// The title, the details and a yellow status line; also the screen the address lines go on.
GridPtr testDrawWaitingScreen(const UI& ui, const LotteryDetails& d, const std::string& status,
                              bool centred, const TextViewPtr& line, Readiness ready) {
  // Twelve one-line rows and one per reward: the status below must stay on a 40-line terminal.
  const int rows = static_cast<int>(d.activity.RedeemInfo.size()) + 13;
  return detailsScreen(ui, "Activity Details", activityDetailsForm(d), rows, "Test Draw Mode",
                       status, centred, line, std::move(ready));
}

// The latest logged draw reply under the purchase details.
GridPtr testDrawResult(const UI& ui, const LotteryDetails& d, const std::string& body,
                       const TextViewPtr& line) {
  const int rows = static_cast<int>(d.activity.RedeemInfo.size()) + 13;
  return detailsScreen(ui, "Test Draw Result", activityDetailsForm(d), rows, "Purchase Mode", body,
                       true, line);
}

}  // namespace

GridPtr testDrawItemSelection(UI& ui) {
  return ui.showWhenDone(
      "Test Activity Selection", run::discoverActivities(ui.discoveryContext()),
      [&ui](const std::vector<ActivityInfo>& found) {
        return activitySelection(
            found, [&ui](const ActivityInfo& a) { ui.updateContent(testDrawDelaySetting(ui, a)); },
            [&ui] { ui.updateContent(modeMenu(ui)); }, "Test Activity Selection");
      });
}

GridPtr testDrawDelaySetting(UI& ui, const ActivityInfo& a) {
  const run::TestDrawOptions defaults;
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  for (const auto& f : run::kTestDrawFields)
    form->addInputField(f.label, std::to_string(defaults.*f.value), 10);
  form->addDropDown("Mode", {std::begin(run::kTestStartNames), std::end(run::kTestStartNames)}, 0);
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, a, weakForm, errorView] {
    auto f = weakForm.lock();
    if (!f) return;
    const FormData data = getFormData(*f);
    std::vector<FixUp> fixUps;
    auto options = run::parseTestDrawOptions(data, &fixUps);
    if (!options) {
      ui.refuseInput(*errorView, options.error().message);
      return;
    }
    if (ui.showChanges(*f, *errorView, fixUps)) return;
    // Anything but "hour" or "now" keeps the lottery's own sale.
    run::TestStart start = run::TestStart::Sale;
    if (const auto it = data.find("Mode"); it != data.end())
      if (const auto* index = std::get_if<int>(&it->second)) {
        if (*index == 1) start = run::TestStart::Hour;
        if (*index == 2) start = run::TestStart::Now;
      }
    // Armed only once the user says so.
    const int64_t at =
        run::testStartTime(start, a.StartTime, runtime::unixSeconds(ui.localClock->now()));
    askToArm(ui, "the test draw of " + a.poolName(), testDrawFacts(ui, *options, at),
             [&ui, a, o = *options, start] { ui.updateContent(testDrawWaiting(ui, a, o, start)); });
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(modeMenu(ui)); });
  return formLayout(form, "Test Draw Delay Setting", errorView);
}

GridPtr testDrawWaiting(UI& ui, ActivityInfo a, const run::TestDrawOptions& options,
                        run::TestStart start) {
  const int64_t saleTime = a.StartTime;
  a.StartTime = run::testStartTime(start, saleTime, runtime::unixSeconds(ui.localClock->now()));

  auto runObject =
      run::Run::make(*ui.loop, {"Test draw " + a.ActTitle, "test:" + std::to_string(a.LotteryId)},
                     *ui.request, a.StartTime * 1000);
  auto ctx = std::make_shared<run::RunContext>();
  ctx->status = runObject->status();
  ctx->tasks = runObject->tasks();
  ctx->activity = a;
  // Without a chosen purchase mode the order client gets no warm-up of its own.
  ctx->mode = ui.plan.mode.value_or(run::PurchaseMode::CouponDynamic);
  ctx->settings = *ui.config;
  ctx->bcoin = calculateBp(ui.isVip, a.Price, a.DiscountPrice, ui.config->Purchase.Count);
  ctx->base = runObject->client();
  // A test buys nothing; its outcome still names the lottery it drew on.
  ctx->status->spends(run::Spending::Nothing, 0, a.poolName());
  const run::ReadinessFacts facts = testDrawFacts(ui, options, a.StartTime);
  GridPtr waiting = RunScreens::follow(
      ui, runObject, "等待测试中...",
      [&ui, details = testDrawDetails(ui, a, options), status = ctx->status, facts](
          const std::string& text, bool centred, const TextViewPtr& line) {
        return testDrawWaitingScreen(ui, details, text, centred, line,
                                     waitingReadiness(ui, status, facts));
      },
      [&ui, details = lotteryDetails(ui, a)](const std::string& text, bool,
                                             const TextViewPtr& line) {
        return testDrawResult(ui, details, text, line);
      });
  // The replies go to this run's own screens (the run holds its tasks: a weak hold back).
  std::weak_ptr<run::Run> run = runObject;
  run::TestDrawDeps deps{.engine = *ui.engine,
                         .clock = *ui.serviceClock,
                         .logger = ui.logger,
                         .show = [run](const std::string& body) {
                           if (auto r = run.lock()) r->showResult(body);
                         }};
  runObject->tasks()->spawn("testDrawInit",
                            run::testDrawInit(std::move(deps), std::move(ctx), options, saleTime));
  return waiting;
}

LotteryDetails testDrawDetails(const UI& ui, const ActivityInfo& a,
                               const run::TestDrawOptions& options) {
  LotteryDetails d = lotteryDetails(ui, a);
  d.rows = {"Nil", std::to_string(options.fixedDelay1) + " " + std::to_string(options.fixedDelay2),
            run::testStreamSummary(options), "testing"};
  return d;
}

std::shared_ptr<widgets::Form> TestActivityInfoForm(const UI& ui, const ActivityInfo& a,
                                                    const run::TestDrawOptions& options) {
  return activityDetailsForm(testDrawDetails(ui, a, options));
}

}  // namespace tui::modes
