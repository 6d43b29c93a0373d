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
    std::function<void()> tick = [run, more] {
      *more = run->tick();
      if (!*more) run->ticking_ = false;
    };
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

// A grid around a run's screen that takes the run's own keys before the frame sees them.
class KeyedGrid : public widgets::Grid {
 public:
  explicit KeyedGrid(std::function<bool(const widgets::KeyEvent&)> key) : key_(std::move(key)) {}
  bool handleChildKey(const widgets::KeyEvent& key, const widgets::FocusFn& setFocus) override {
    if (key_ && key_(key)) return true;
    return Grid::handleChildKey(key, setFocus);
  }

 private:
  std::function<bool(const widgets::KeyEvent&)> key_;
};

bool isCancelKey(const widgets::KeyEvent& key) {
  return key.isRune(U'c') || (key.key == widgets::Key::Ctrl && key.rune == U'x');
}

constexpr const char* kRunBack = "Esc home (the run goes on) \u00b7 c cancel run";
constexpr const char* kEndedBack = "Esc home";

// A question with its answer on Enter (the button) and Esc back to where the user was.
GridPtr askScreen(UI& ui, const std::string& title, const std::string& question,
                  const std::string& yes, std::function<void()> onYes, std::function<void()> no) {
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 1}).setColumns({0, 0, 0}).setBorders(true);
  box->addItem(centerText(title), 0, 0, 1, 3);
  auto text = centerText("\n" + question);
  text->setTextColor(widgets::colors::Yellow);
  box->addItem(text, 1, 0, 1, 3);
  box->addItem(std::make_shared<widgets::Button>(yes, std::move(onYes)), 2, 1, 1, 1, 0, 0, true);
  GridPtr screen = inContent(box);
  ui.setBack(screen, std::move(no), "Esc no");
  return screen;
}

}  // namespace

GridPtr startRun(UI& ui, run::Run::What what, std::int64_t saleMs,
                 std::function<GridPtr(const std::shared_ptr<run::Run>&)> start) {
  auto begin = [&ui, what, saleMs, start] {
    return start(run::Run::make(*ui.loop, what, *ui.request, saleMs));
  };
  const auto same = std::find_if(ui.runs.begin(), ui.runs.end(), [&what](const auto& r) {
    return !r->status()->snapshot().finished() && r->run()->what().key == what.key;
  });
  if (same == ui.runs.end()) return begin();
  GridPtr before = ui.content;
  return askScreen(
      ui, "Another Run",
      "A run of this sale is going on already:\n" + (*same)->homeLine() +
          "\n\nStart another one? Enter / Esc",
      "Start another run", [&ui, begin] { ui.updateContent(begin()); },
      [&ui, before] { ui.updateContent(before ? before : ui.home()); });
}

RunScreens::RunScreens(UI& ui, std::shared_ptr<run::Run> run, Builder waiting, Builder result)
    : ui_(ui),
      run_(std::move(run)),
      waiting_(std::move(waiting)),
      result_(result ? std::move(result) : waiting_),
      line_(leftText("")) {
  line_->setDynamicColors(true).setTextColor(widgets::colors::Yellow);
  rankingSeen_ = ui.ipResults->latest().version;
  slot_ = Slot::make(
      ui, [&ui] { ui.updateContent(ui.home()); }, kRunBack);
}

GridPtr RunScreens::follow(UI& ui, std::shared_ptr<run::Run> run, const std::string& waitingText,
                           Builder waiting, Builder result) {
  std::shared_ptr<RunScreens> screens(
      new RunScreens(ui, std::move(run), std::move(waiting), std::move(result)));
  ui.runs.push_back(screens);
  // The offset task holds a step of network time around this run's sale.
  ui.serviceClock->markSale(screens->status()->snapshot().saleMs);
  screens->tick();  // the status line's first text
  screens->lastText_ = waitingText;
  screens->lastHeight_ = ui.app->size().y;

  std::weak_ptr<RunScreens> weak = screens;
  // The run's results reach its own screen only, built on the interface thread.
  screens->run_->showTo([&ui, weak](const std::string& text) {
    ui.app->queueUpdateDraw([weak, text] {
      if (auto r = weak.lock()) r->show(text, true, true);
    });
  });
  // The address lines go to the waiting screen while it is shown, through this run.
  std::function<asio::awaitable<bool>(std::string)> lines = [&ui, weak](std::string text) {
    return linesToRun(ui, weak, std::move(text));
  };
  ui.loop->spawn(run::followRankings(*ui.ipResults, std::move(lines)), "addressDisplay");
  screens->startTicker();
  return screens->current();
}

void RunScreens::startTicker() {
  if (ticking_) return;
  ticking_ = true;
  ui_.loop->spawn(tickRun(ui_, weak_from_this()), "runStatus");
}

GridPtr RunScreens::keyed(GridPtr screen) {
  std::weak_ptr<RunScreens> weak = weak_from_this();
  auto grid = std::make_shared<KeyedGrid>([weak](const widgets::KeyEvent& key) {
    auto self = weak.lock();
    if (!self || self->finished_ || !isCancelKey(key)) return false;
    self->askCancel();
    return true;
  });
  grid->setRows({0}).setColumns({0});
  grid->addItem(std::move(screen), 0, 0, 1, 1, 0, 0, true);
  return grid;
}

GridPtr RunScreens::current() {
  // An ended run comes back as its summary once its last result has had its moment on screen.
  if (const run::RunSnapshot snap = run_->status()->snapshot(); summaryDue(snap)) {
    // Built first: the summary comes with a slot of its own.
    GridPtr summary = summaryScreen(snap);
    return slot_->adopt(std::move(summary));
  }
  return slot_->adopt(keyed((lastResult_ ? result_ : waiting_)(lastText_, lastCentred_, line_)));
}

void RunScreens::put(GridPtr screen) {
  slot_->show(std::move(screen));
}

void RunScreens::askCancel() {
  std::weak_ptr<RunScreens> weak = weak_from_this();
  ui_.updateContent(askScreen(
      ui_, "Cancel Run", "Cancel this run? Enter / Esc\n\n" + homeLine(), "Cancel the run",
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->run_->cancel();
        self->tick();  // ended: the summary at once, no result to hold
        self->reopen();
      },
      [weak] {
        if (auto self = weak.lock()) self->reopen();
      }));
}

void RunScreens::reopen() {
  ui_.updateContent(current());
  onScreen_ = true;
  // The summary's count of tasks still running goes on while it is shown.
  startTicker();
}

void RunScreens::show(const std::string& text, bool centred, bool result) {
  // Once the user went elsewhere the run no longer takes the screen; nor after its summary.
  if (summaryText_) return;
  lastText_ = text;
  lastCentred_ = centred;
  lastResult_ = lastResult_ || result;
  // A result that comes in as the run ends is shown all the same: the hold counts from it.
  if (result) lastResultAt_ = ui_.localClock->now();
  if (slot_->shown()) put(current());
}

bool RunScreens::showsWaiting() const {
  return !lastResult_ && !summaryText_ && slot_->shown();
}

std::string RunScreens::inProgress() const {
  if (finished_) return {};
  const run::RunSnapshot snap = status()->snapshot();
  // Without the countdown: the home screen is not redrawn ten times a second.
  std::string line = "sale at " + localDateTime(snap.saleMs / 1000) + " \u00b7 " +
                     widgets::escapeTags(run::phaseSummary(snap));
  if (!snap.failure.empty()) line += " [red](failed: " + widgets::escapeTags(snap.failure) + ")[-]";
  return line;
}

std::string RunScreens::homeLine() const {
  const run::RunSnapshot snap = status()->snapshot();
  return run_->what().title + " \u00b7 " + (finished_ ? "ended: " : "") + run::phaseSummary(snap);
}

std::string RunScreens::summaryBody(const run::RunSnapshot& snap) const {
  std::string text = run::summaryText(snap, ui_.logger->path());
  // This run's own tasks only: the other runs' are theirs.
  if (const std::size_t busy = run_->activeTasks())
    text += "\nStill running in the background: " + std::to_string(busy) +
            (busy == 1 ? " task" : " tasks") + " of this run (reward sweep, detectors)";
  return text;
}

bool RunScreens::summaryDue(const run::RunSnapshot& snap) const {
  if (summaryText_) return true;
  if (!finished_) return false;
  const runtime::TimePoint now = ui_.localClock->now();
  return snap.cancelled || (now - finishedAt_ >= kResultHold && now - lastResultAt_ >= kResultHold);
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
  slot_ = Slot::make(
      ui_, [&ui = ui_] { ui.updateContent(ui.home()); }, kEndedBack);
  return inContent(box);
}

bool RunScreens::tick() {
  const run::RunSnapshot snap = status()->snapshot();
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
  onScreen_ = slot_->shown();
  notices_.observe(ui_, snap);  // the bell, the desktop notice and the webhook

  if (snap.finished() && !finished_) {
    finished_ = true;
    finishedAt_ = ui_.localClock->now();
    // What the run spent and won shows in the header.
    ui_.updateUserInfo();
    ui_.updatePrivileges();
    // A run that ended in the background says so on the home screen, if that is shown.
    ui_.refreshHome();
  }
  const bool busy = run_->activeTasks() > 0;
  if (!onScreen_) return !finished_ || busy;
  if (!summaryText_ && summaryDue(snap)) {
    put(summaryScreen(snap));
    onScreen_ = true;
  } else if (summaryText_) {
    summaryText_->setText(summaryBody(snap));
  } else if (const int height = ui_.app->size().y;
             height != lastHeight_ || (snap.phase >= run::RunPhase::Firing && !firedShown_)) {
    // The details' share of the screen follows the terminal's height; once the run fires, the
    // screen is built again without its readiness check, which the results now say more than.
    lastHeight_ = height;
    firedShown_ = snap.phase >= run::RunPhase::Firing;
    put(current());
  }
  // Until the summary is up and the run's last task has ended.
  return !finished_ || !summaryText_ || busy;
}

}  // namespace tui::modes
