#include "tui/modes/run_screen.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "logger/logger.hpp"
#include "runtime/timers.hpp"
#include "tui/run/address_display.hpp"

namespace tui::modes {

namespace {

class UiRunView : public run::RunView {
 public:
  UiRunView(UI& ui, RunScreenBuilder screen) : ui_(ui), screen_(std::move(screen)) {}
  void showResult(const std::string& text) override { show(text); }
  void showCards(const std::string& text) override { show(text); }

 private:
  void show(const std::string& text) {
    // Built on the interface thread, where the run fields it shows are written.
    ui_.app->queueUpdateDraw([this, text] {
      if (ui_.currentRun)
        ui_.currentRun->show(text, true, true);
      else
        ui_.updateContent(screen_(text, true));
    });
  }
  UI& ui_;
  RunScreenBuilder screen_;
};

// One ranking's lines onto the screen this display put up last (`shown`, interface thread
// only); false once that screen is gone or a newer run has its own display.
asio::awaitable<bool> showLines(UI& ui, std::shared_ptr<GridPtr> shown, std::uint64_t generation,
                                RunScreenBuilder rebuild, std::string lines) {
  if (ui.runGeneration != generation) co_return false;
  auto still = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> apply = [&ui, shown, rebuild, still, lines = std::move(lines)] {
    if (ui.content != *shown) {
      *still = false;
      return;
    }
    *shown = rebuild(lines, false);
    ui.updateContent(*shown);
  };
  co_await ui.onUi(std::move(apply));
  co_return still->load() && ui.runGeneration == generation;
}

// Lines of the frame and of the details screen around the details: root borders, header and
// footer (8), the content's top gap (2), the box's borders, title, status line and caption (11),
// and at least one line of text under the caption.
constexpr int kAroundDetails = 22;

constexpr std::chrono::seconds kResultHold{3};

}  // namespace

namespace {

// The details box, with the run's status line under the title when there is one.
GridPtr detailsBox(const std::string& title, std::shared_ptr<widgets::Form> details, int detailRows,
                   const std::string& caption, const std::string& status, bool centred,
                   TextViewPtr runLine, const Readiness& ready = {}) {
  // The readiness gets a row of its own, or the caption's one row on a short terminal.
  const bool ownRow = ready.view && ready.rows > 0;
  std::vector<int> rows{1};
  if (runLine) rows.push_back(3);
  if (ownRow) rows.push_back(ready.rows);
  for (int height : {detailRows, 1, 0}) rows.push_back(height);
  auto box = std::make_shared<widgets::Grid>();
  box->setRows(rows).setColumns({0}).setBorders(true);
  int row = 0;
  box->addItem(centerText(title), row++, 0);
  if (runLine) box->addItem(std::move(runLine), row++, 0);
  if (ownRow) box->addItem(ready.view, row++, 0);
  box->addItem(std::move(details), row++, 0, 1, 1, 0, 0, true);
  if (ready.view && !ownRow)
    box->addItem(ready.view, row++, 0);
  else
    box->addItem(centerText(caption), row++, 0);
  auto text = centred ? centerText(status) : leftText(status);
  text->setTextColor(widgets::colors::Yellow);
  box->addItem(text, row, 0);
  return inContent(box);
}

}  // namespace

GridPtr detailsScreen(const std::string& title, std::shared_ptr<widgets::Form> details,
                      int detailRows, const std::string& caption, const std::string& status,
                      bool centred) {
  return detailsBox(title, std::move(details), detailRows, caption, status, centred, nullptr);
}

GridPtr detailsScreen(const UI& ui, const std::string& title,
                      std::shared_ptr<widgets::Form> details, int detailRows,
                      const std::string& caption, const std::string& status, bool centred,
                      TextViewPtr runLine, Readiness ready) {
  // A short terminal gives the details what is left, so the status line and the text stay.
  const int room = ui.app->size().y - kAroundDetails;
  // The readiness row and its border come first, as long as the details keep a row.
  if (ready.view) ready.rows = std::min(ready.rows, room - 2);
  if (ready.view && ready.rows > 0) detailRows = std::min(detailRows, room - ready.rows - 1);
  if (runLine) detailRows = std::max(1, std::min(detailRows, room));
  return detailsBox(title, std::move(details), detailRows, caption, status, centred,
                    std::move(runLine), ready);
}

void followAddresses(UI& ui, GridPtr waiting, RunScreenBuilder rebuild) {
  const std::uint64_t generation = ++ui.runGeneration;
  auto shown = std::make_shared<GridPtr>(std::move(waiting));
  std::function<asio::awaitable<bool>(std::string)> show =
      [&ui, shown, generation, rebuild = std::move(rebuild)](std::string lines) {
        return showLines(ui, shown, generation, rebuild, std::move(lines));
      };
  ui.loop->spawn(run::followRankings(*ui.ipResults, std::move(show)), "addressDisplay");
}

std::unique_ptr<run::RunView> makeRunView(UI& ui, RunScreenBuilder screen) {
  return std::make_unique<UiRunView>(ui, std::move(screen));
}

// ---- a run followed on screen

asio::awaitable<void> tickRun(UI& ui, std::weak_ptr<RunScreens> weak) {
  for (;;) {
    bool onScreen = true;
    if (auto run = weak.lock()) onScreen = run->onScreen_;
    // Tenths of a second on the run's screen; a slow check for its end while the user is away.
    const auto period = onScreen ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    co_await runtime::sleepFor(*ui.localClock, period);
    auto run = weak.lock();
    if (!run) co_return;
    auto more = std::make_shared<bool>(true);
    std::function<void()> tick = [run, more] { *more = run->tick(); };
    co_await ui.onUi(std::move(tick));
    if (!*more) co_return;
  }
}

namespace {

// One ranking's lines onto the run's waiting screen; false once the run has left it.
asio::awaitable<bool> linesToRun(UI& ui, std::weak_ptr<RunScreens> weak, std::string text) {
  auto still = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> apply = [weak, still, text = std::move(text)] {
    auto run = weak.lock();
    if (!run || !run->showsWaiting()) {
      *still = false;
      return;
    }
    run->show(text, false, false);
  };
  co_await ui.onUi(std::move(apply));
  co_return still->load();
}

}  // namespace

RunScreens::RunScreens(UI& ui, std::shared_ptr<run::RunStatus> status, Builder waiting,
                       Builder result)
    : ui_(ui),
      status_(std::move(status)),
      waiting_(std::move(waiting)),
      result_(result ? std::move(result) : waiting_),
      line_(leftText("")) {
  line_->setDynamicColors(true).setTextColor(widgets::colors::Yellow);
  rankingSeen_ = ui.ipResults->latest().version;
}

GridPtr RunScreens::follow(UI& ui, std::shared_ptr<run::RunStatus> status,
                           const std::string& waitingText, Builder waiting, Builder result) {
  std::shared_ptr<RunScreens> run(
      new RunScreens(ui, std::move(status), std::move(waiting), std::move(result)));
  ui.currentRun = run;
  // The offset task holds a step of network time around this run's sale.
  ui.serviceClock->markSale(run->status_->snapshot().saleMs);
  ++ui.runGeneration;  // an older run's address display stops writing
  run->tick();         // the status line's first text
  run->lastText_ = waitingText;
  run->lastHeight_ = ui.app->size().y;
  run->shown_ = run->waiting_(waitingText, true, run->line_);
  ui.setBack(
      run->shown_, [&ui] { ui.updateContent(ui.home()); }, "Esc home (the run goes on)");

  std::weak_ptr<RunScreens> weak = run;
  // The address lines go to the waiting screen while it is shown, through this run.
  std::function<asio::awaitable<bool>(std::string)> lines = [&ui, weak](std::string text) {
    return linesToRun(ui, weak, std::move(text));
  };
  ui.loop->spawn(run::followRankings(*ui.ipResults, std::move(lines)), "addressDisplay");
  ui.loop->spawn(tickRun(ui, weak), "runStatus");
  return run->shown_;
}

void RunScreens::put(GridPtr screen) {
  shown_ = std::move(screen);
  ui_.setBack(
      shown_, [&ui = ui_] { ui.updateContent(ui.home()); }, "Esc home (the run goes on)");
  ui_.updateContent(shown_);
}

void RunScreens::show(const std::string& text, bool centred, bool result) {
  // Once the user went elsewhere the run no longer takes the screen; nor after its summary.
  if (ui_.content != shown_ || summaryText_) return;
  lastText_ = text;
  lastCentred_ = centred;
  lastResult_ = lastResult_ || result;
  put((lastResult_ ? result_ : waiting_)(text, centred, line_));
}

bool RunScreens::showsWaiting() const {
  return !lastResult_ && !summaryText_ && ui_.content == shown_;
}

std::string RunScreens::inProgress() const {
  if (finished_) return {};
  const run::RunSnapshot snap = status_->snapshot();
  // Without the countdown: the home screen is not redrawn ten times a second.
  std::string line = "sale at " + localDateTime(snap.saleMs / 1000) + " \u00b7 " +
                     widgets::escapeTags(run::phaseSummary(snap));
  if (!snap.failure.empty()) line += " [red](failed: " + widgets::escapeTags(snap.failure) + ")[-]";
  return line;
}

std::string RunScreens::summaryBody(const run::RunSnapshot& snap) const {
  std::string text = run::summaryText(snap, ui_.logger->path());
  if (const std::size_t busy = ui_.engine->activeTasks())
    text += "\nStill running in the background: " + std::to_string(busy) +
            " tasks (reward sweep, detectors)";
  return text;
}

GridPtr RunScreens::summaryScreen(const run::RunSnapshot& snap) {
  summaryText_ = leftText(summaryBody(snap));
  summaryText_->setScrollable(true);
  auto home =
      std::make_shared<widgets::Button>("Home", [&ui = ui_] { ui.updateContent(ui.home()); });
  // One line for the button: on a small terminal the summary needs every row.
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 3, 0, 1}).setColumns({0, 0, 0}).setBorders(true);
  box->addItem(centerText("Run Summary"), 0, 0, 1, 3);
  box->addItem(line_, 1, 0, 1, 3);
  // The button first: Enter leads home at once; Tab reaches the text to scroll it.
  box->addItem(home, 3, 1, 1, 1, 0, 0, true);
  box->addItem(summaryText_, 2, 0, 1, 3, 0, 0, true);
  return inContent(box);
}

bool RunScreens::tick() {
  const run::RunSnapshot snap = status_->snapshot();
  std::optional<run::BestNow> best;
  if (snap.phase == run::RunPhase::ChoosingAddress) {
    const IpResults::Published latest = ui_.ipResults->latest();
    if (latest.version > rankingSeen_ && latest.ranking && !latest.ranking->empty())
      best = run::BestNow{latest.ranking->front().Addr.to_string(),
                          latest.ranking->front().AverageDelay};
  }
  std::string line = run::statusLine(snap, ui_.serviceClock->nowMs(), best);
  // A step of network time kept out near the sale, say, shows under the run's own line.
  if (const std::string notice = ui_.serviceClock->notice(); !notice.empty())
    line += "\n[red]" + widgets::escapeTags(notice) + "[-]";
  line_->setText(line);
  onScreen_ = shown_ && ui_.content == shown_;
  notices_.observe(ui_, snap);  // the bell, the desktop notice and the webhook

  if (snap.finished() && !finished_) {
    finished_ = true;
    finishedAt_ = ui_.localClock->now();
    // What the run spent and won shows in the header.
    ui_.updateUserInfo();
    ui_.updatePrivileges();
  }
  if (!onScreen_) return !finished_;
  // The last result stays a moment before the summary takes its place.
  if (finished_ && !summaryText_ && ui_.localClock->now() - finishedAt_ >= kResultHold) {
    put(summaryScreen(snap));
    ui_.setBack(
        shown_, [&ui = ui_] { ui.updateContent(ui.home()); }, "Esc home");
    onScreen_ = true;
  } else if (summaryText_) {
    summaryText_->setText(summaryBody(snap));
  } else if (const int height = ui_.app->size().y; height != lastHeight_) {
    // The details' share of the screen follows the terminal's height.
    lastHeight_ = height;
    put((lastResult_ ? result_ : waiting_)(lastText_, lastCentred_, line_));
  }
  return !finished_ || ui_.engine->activeTasks() > 0;
}

}  // namespace tui::modes
