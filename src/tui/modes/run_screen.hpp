#pragma once
/// What the run modes share on screen: the details screen with the run's status line, the
/// address lines while a run waits, the results, and the summary once the run is finished.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tui/confirm.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/run.hpp"
#include "tui/run/run_status.hpp"
#include "tui/run_notices.hpp"
#include "tui/slot.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The screen every run mode waits and reports on: a bordered column of `title`, the read-only
/// `details` (`detailRows` high), `caption` and `status` in yellow (left-aligned unless
/// `centred`, for the address lines).
GridPtr detailsScreen(const std::string& title, std::shared_ptr<widgets::Form> details,
                      int detailRows, const std::string& caption, const std::string& status,
                      bool centred = true);

/// The same with the run's status line (`runLine`, three rows: it wraps on a narrow terminal)
/// under the title, and the readiness check (when `ready` has a view) under that. The details get
/// fewer rows when the terminal is short, so that the status line and the text under them stay
/// on screen; the details form scrolls. Where no row is left for the readiness, it takes the
/// caption's.
GridPtr detailsScreen(const UI& ui, const std::string& title,
                      std::shared_ptr<widgets::Form> details, int detailRows,
                      const std::string& caption, const std::string& status, bool centred,
                      TextViewPtr runLine, Readiness ready = {});

/// Starts a run of `what` firing at `saleMs`: makes the run object (its client copy, tasks and
/// status) and hands it to `start`, which returns the run's first screen. When a run of the same
/// sale is still going on, a screen asks first; Esc there goes back to the screen shown before.
GridPtr startRun(UI& ui, run::Run::What what, std::int64_t saleMs,
                 std::function<GridPtr(const std::shared_ptr<run::Run>&)> start);

/// One run followed on its screens (interface thread only). Its status line, shared by every
/// screen of the run, shows the countdown and the phase ten times a second; the address lines
/// and the run's own results go on the run's screen while the user stays there; once the run is
/// finished the summary takes its place and the header's account figures are fetched again. When
/// the user leaves (Esc), the run goes on in the background; the home screen lists it, and
/// reopens it, live or ended. "c" (or Ctrl+X) on its screen cancels it, once confirmed.
class RunScreens : public std::enable_shared_from_this<RunScreens> {
 public:
  /// Builds one screen of the run: `text` in its last row, `line` as its status line.
  using Builder =
      std::function<GridPtr(const std::string& text, bool centred, const TextViewPtr& line)>;

  /// Follows `run`: lists it in `ui.runs`, sends its results to
  /// its own screen, starts the address lines and the status ticker, and returns the waiting
  /// screen with `waitingText`. `result` builds the result screens (default: `waiting`).
  static GridPtr follow(UI& ui, std::shared_ptr<run::Run> run, const std::string& waitingText,
                        Builder waiting, Builder result = {});

  /// Puts `text` on the run's result screen (or its waiting screen, for address lines), unless
  /// the user has left the run's screens or the summary is shown.
  void show(const std::string& text, bool centred, bool result);
  /// True while the waiting screen is shown (no result yet).
  bool showsWaiting() const;
  /// The run's status line (colour tags), for the home screen; empty once it is finished.
  std::string inProgress() const;
  /// The run on the home list: what it is, and where it stands or how it ended.
  std::string homeLine() const;
  /// Puts the run's screen back as it stands now: the summary once it has ended.
  void reopen();
  bool ended() const { return finished_; }
  const std::shared_ptr<run::RunStatus>& status() const { return run_->status(); }
  const std::shared_ptr<run::Run>& run() const { return run_; }

 private:
  RunScreens(UI& ui, std::shared_ptr<run::Run> run, Builder waiting, Builder result);
  void put(GridPtr screen);
  /// The run's screen as it stands, its way back and its cancel key.
  GridPtr current();
  GridPtr keyed(GridPtr screen);
  void askCancel();
  void startTicker();
  /// One tick on the interface thread; false when the ticker may stop.
  bool tick();
  /// Whether the summary takes the run's screen now: once it ended, after its last result has
  /// stood a moment (at once on a cancel).
  bool summaryDue(const run::RunSnapshot& snap) const;
  GridPtr summaryScreen(const run::RunSnapshot& snap);
  std::string summaryBody(const run::RunSnapshot& snap) const;
  friend asio::awaitable<void> tickRun(UI& ui, std::weak_ptr<RunScreens> run);

  UI& ui_;
  std::shared_ptr<run::Run> run_;
  std::shared_ptr<Slot> slot_;
  Builder waiting_, result_;
  TextViewPtr line_;
  std::string lastText_;
  bool lastCentred_ = true, lastResult_ = false;
  int lastHeight_ = 0;
  std::uint64_t rankingSeen_ = 0;  // rankings up to this one are older than the run
  TextViewPtr summaryText_;
  bool finished_ = false;
  bool ticking_ = false;
  bool firedShown_ = false;  // the screen was built since the run fired
  runtime::TimePoint finishedAt_{};
  runtime::TimePoint lastResultAt_{};
  RunNotices notices_;
  std::atomic<bool> onScreen_{true};  // read by the ticker on the loop
};

}  // namespace tui::modes
