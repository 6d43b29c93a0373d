#pragma once
/// The application object `UI`: the screen frame, the settings, the logger, the clients, the
/// login object and the tasks that keep the header and footer current.
//
// Threads. The interface thread runs the widget loop (`Run`) and every menu, list and button
// action; widgets are touched only there. Background tasks are coroutines on `loop` (the network
// loop). They change a screen only through its `Slot` (slot.hpp), which builds on the interface
// thread and shows only while that screen is the one shown, and reach the frame's own views
// through `onUi`, which queues the change and resumes the coroutine once it has run; the loop
// thread never blocks on the interface, nor the interface on the loop: a screen that needs a
// reply first shows a working screen at once and is put in place when the reply is in
// (`showWhenDone`), so the clock runs and Ctrl+C quits whatever the network does.
//
// Settings. `config` is one shared record, written only on the interface thread: form saves
// (`saveForm`) and the end of a QR-code login (the poll task hands the confirmed reply to the
// interface thread, which stores the cookies and tokens, writes the file and hands the account
// to the base client). Code on the loop never reads `config` while the interface may write it:
// whatever a task needs is copied on the interface thread before the task starts (a run copies
// the settings, the login poll works on its own copy of the Login and of the settings), and the
// clients read the account from their own snapshot, replaced as a whole, atomically.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "login/option.hpp"
#include "request/option.hpp"
#include "runtime/clock.hpp"
#include "runtime/loop.hpp"
#include "runtime/result.hpp"
#include "runtime/service_clock.hpp"
#include "service/profile.hpp"
#include "tui/layouts.hpp"
#include "tui/parameter.hpp"
#include "tui/run/activity.hpp"
#include "tui/run/best_address.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/health_check.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/target_redemption.hpp"
#include "tui/shell.hpp"
#include "tui/status_bar.hpp"
#include "widgets/widgets.hpp"

namespace logger {
class Logger;
}

namespace tui {

namespace modes {
class RunScreens;
}

class Slot;
class UI;

/// A construction option of `Ready`, applied in the order given; an Error stops the start.
using Option = std::function<runtime::Result<void>(UI&)>;

/// Stores the logger in `UI.logger`.
Option WithLogger(std::shared_ptr<logger::Logger> log);
/// Stores the path in `UI.fileName`, reads the settings file there (creating it when missing)
/// into `UI.config`, and the service profile (service.yaml) beside it into `UI.profile`.
Option WithConfig(std::string path);
/// Replaces the service profile (tests point the program at loopback with it).
Option WithProfile(std::shared_ptr<const service::Profile> profile);

/// What the program runs on; tests swap the terminal and the clock.
struct Platform {
  /// Null: the process's terminal.
  std::shared_ptr<widgets::Backend> backend;
  /// Null: the machine's clocks.
  std::shared_ptr<runtime::Clock> clock;
  /// False leaves the clock and status tasks unstarted (tests of the screens alone).
  bool startTasks = true;
};

/// How often the polling screens ask; tests shorten them.
struct Periods {
  std::chrono::nanoseconds clock = std::chrono::seconds(1);
  std::chrono::nanoseconds loginPoll = std::chrono::seconds(3);
  std::chrono::nanoseconds statusAfterLogin = std::chrono::seconds(1);
  std::chrono::nanoseconds rechargePoll = std::chrono::seconds(3);
};

/// What a mode's Save adds around the form's own values (UI::saveForm), all on the copy that is
/// saved.
struct SaveSteps {
  /// Forced before the form's values go in, so that a check box still has the last word.
  void (*force)(config::Purchase&) = nullptr;
  /// Refuses the result (its message on the error line) before anything is written.
  std::function<runtime::Result<void>(const config::Purchase&)> check;
};

/// Made once by `Ready`, lives as long as the process, never copied.
class UI {
 public:
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // ---- start-up and the event loop (option.cpp)

  /// Root grid full-screen, focus on the content, mouse on; the first half of `Run`.
  void show();
  /// Runs the event loop on the calling thread until Ctrl+C; an error of the loop is a fatal
  /// record (which ends the process).
  void Run();

  // ---- the frame, the keys and the switch of screens (shell.cpp)

  /// A red line under the footer while records cannot be written to the log (`trouble` says
  /// why); removed when `trouble` is empty. On the interface thread.
  void showLogTrouble(const std::string& trouble);

  /// Makes `screen` the content. On the interface thread it is applied at once. From another
  /// thread the change is queued and the call returns once it is on screen; from the loop thread
  /// it is only queued (the loop never waits for the interface: coroutines use showContent).
  void updateContent(GridPtr screen);
  /// From a coroutine on the loop: queues the change and resumes once it is on screen.
  asio::awaitable<void> showContent(GridPtr screen);
  /// From a coroutine on the loop: runs `fn` on the interface thread (then redraws) and resumes
  /// once it has run, or once it is on screen when `drawn`.
  asio::awaitable<void> onUi(std::function<void()> fn, bool drawn = false);

  /// Builds a screen on the interface thread.
  using ScreenBuilder = std::function<GridPtr()>;
  /// On the interface thread: shows a working screen titled `title` at once, with a "Cancel"
  /// button back to the screen shown before it, and returns it. `task` runs on the loop; the
  /// screen its builder makes (on the interface thread) then takes the working screen's place,
  /// or the screen before it when the builder gives none. Once the user has left the working
  /// screen, the builder is not called: the result is dropped.
  GridPtr showWhenDone(std::string title, asio::awaitable<ScreenBuilder> task);
  /// The same for a task that gives a value: `next(value)` builds the screen on the interface
  /// thread.
  template <class T, class Next>
  GridPtr showWhenDone(std::string title, asio::awaitable<T> task, Next next);

  // ---- the status bar (status_bar.cpp)

  /// The clock task: every second the footer's right cell shows `currentTime`.
  void flashTimer();
  /// The clock-offset task: an SNTP query a second, its average in `timeOffset` and the footer.
  void flashTimeOffset();

  /// Starts the account status task (Nav); returns at once.
  void updateUserInfo();
  /// Starts the coupon count task (CouponUsable); returns at once.
  void updatePrivileges();

  // ---- forms (form_save.cpp)

  /// What became of a Save.
  enum class Saved {
    Refused,      ///< nothing stored; the red line says why and the field has the cursor
    WithChanges,  ///< stored, but a value other than as typed: the form shows it and stays
    AsTyped,      ///< stored as typed: the screen goes on
  };
  /// Applies the form's values to the settings and writes the settings file. A refused field or
  /// a failed write shows a red line in `errorView`, is logged, and changes neither the settings
  /// nor the file. A value of the form stored other than as typed (a 0 stored as 1, an end
  /// raised above its start) is put back into its field and named in `errorView`, so nothing
  /// changes unseen; such a change to a setting that is not on the form is logged.
  Saved saveForm(widgets::Form& form, widgets::TextView& errorView, const SaveSteps& steps = {});
  /// A refused form input: `message` in red on the form's error line and in an error record, and
  /// the cursor on the field the message names. Only the message that the check made is logged,
  /// never the form's values, so a field is logged only as far as its parser quotes it.
  void refuseInput(widgets::TextView& errorView, const std::string& message);
  /// Values a form took other than as typed (a 0 taken as 1): each is put back into its field
  /// and said in yellow in `errorView`, "<lead> with changes: …. Save again to go on."; a value
  /// of a setting not on the form goes to the log. False when none was on the form.
  bool showChanges(widgets::Form& form, widgets::TextView& errorView,
                   const std::vector<FixUp>& fixUps, std::string_view lead = "Taken");

  /// What the lottery scans need, taken on the interface thread (settings are read only there);
  /// in discovery_context.cpp.
  run::DiscoveryContext discoveryContext() const;

  // ---- the home screen (home.cpp; the message screen in page.cpp). The login and the recharge
  // are screens of their own (login_screen.hpp, recharge_screen.hpp), as the modes are.

  /// The menu, what keeps the program from working, and the runs of this session to reopen.
  GridPtr home();
  /// The home menu with `text` under it, in `color`.
  GridPtr homeSaying(const std::string& text, widgets::Color color);
  /// Builds the home screen anew if it is the one shown: what it says has changed.
  void refreshHome();
  /// A recharge was paid: the home notice gets the new balance once the account status is in.
  void expectPaidBalance() { paidPending_ = true; }
  /// What Esc does on `screen` (shell.cpp), for a screen whose way back is not a Back, Cancel or
  /// Home button; `hint` names it on the key line ("Esc home", say).
  void setBack(const GridPtr& screen, std::function<void()> back, std::string hint);
  /// Esc that no widget used: the way back of the screen shown (registered, or its Back, Cancel
  /// or Home button); false when it has none.
  bool goBack();
  /// The keys of the screen shown, in at most `width` cells.
  std::string keyHint(int width) const;

  /// A screen that shows `text` (in `color`) and a "Back" button that runs `back`.
  GridPtr messageScreen(const std::string& title, const std::string& text, widgets::Color color,
                        std::function<void()> back);

  /// Network time minus local time: what `timeOffset` holds.
  std::chrono::nanoseconds timeOffset() const { return serviceClock->offset(); }

  // ---- fields, in the order the rest of the program knows them

  std::unique_ptr<runtime::Loop> loop;  // first made, last gone: every task runs on it
  std::shared_ptr<widgets::Application> app;
  GridPtr layout;
  GridPtr header;
  GridPtr footer;
  GridPtr content;
  TextViewPtr headerLeft;
  TextViewPtr headerMiddleLeft;
  TextViewPtr headerMiddle;
  TextViewPtr headerMiddleRight;
  TextViewPtr headerRight;
  TextViewPtr footerLeft;
  TextViewPtr footerMiddleLeft;
  TextViewPtr footerMiddleRight;
  TextViewPtr footerRight;
  TextViewPtr logNotice;  // under the footer while the log cannot be written
  std::shared_ptr<config::Config> config;
  std::shared_ptr<login::Login> login;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<request::Request> request;
  std::string fileName;
  std::atomic<bool> isVip{false};
  std::shared_ptr<const service::Profile> profile;
  /// Where the program reads local time and sets its timers.
  std::shared_ptr<runtime::Clock> localClock;
  /// Local time plus `timeOffset`; the clock-offset task sets the offset.
  std::unique_ptr<runtime::ServiceClock> serviceClock;
  Periods periods;
  /// The best-address rankings, for the waiting screens.
  std::shared_ptr<IpResults> ipResults = std::make_shared<IpResults>();
  std::shared_ptr<BestAddress> bestAddress;
  /// What the purchase form last saved, for the lottery runs started after it (interface thread).
  run::PurchasePlan plan;
  /// The usable coupons as last known, from any thread: the account status sets it, the coupon
  /// detectors of a run lower it.
  std::atomic<std::int64_t> couponUsable{0};
  /// The run engine; made once the base client exists.
  std::unique_ptr<run::Engine> engine;
  /// The relay clients of target-number redemption: every option form "Save" adds to them.
  std::shared_ptr<run::RelayPool> relays = std::make_shared<run::RelayPool>();
  /// Every run of this session, live and ended, oldest first (interface thread only): the home
  /// screen lists them.
  std::vector<std::shared_ptr<modes::RunScreens>> runs;
  /// Warnings met while the options were applied, logged once the logger is known.
  std::vector<std::string> startWarnings;
  /// Where service.yaml was looked for, and whether it was there (a profile given with
  /// WithProfile counts as found).
  std::string profileFile;
  bool profileFound = true;

  /// What the account status call last said.
  enum class Account { Unknown, LoggedIn, LoggedOut, Unreachable };
  Account account = Account::Unknown;
  std::string accountTrouble;  // why the call failed, when Unreachable
  /// What the account has as the last replies said (none before one did): the B-coin balance in
  /// thousandths, and the usable coupons. For the readiness check of a run.
  std::optional<std::int64_t> bcoinBalance;
  std::optional<std::int64_t> usableCoupons;

  /// One line each, with what to do, for what keeps the program from working: no service.yaml,
  /// signing values missing, not logged in. The home screen shows them under its menu.
  struct Note {
    std::string text;
    widgets::Color color;
  };
  std::vector<Note> startNotes() const;

 private:
  friend runtime::Result<std::shared_ptr<UI>> Ready(const Platform&, std::initializer_list<Option>);
  UI() = default;

  void applyContent(const GridPtr& screen);
  struct Back {
    std::weak_ptr<widgets::Grid> screen;
    std::function<void()> action;
    std::string hint;
  };
  std::vector<Back> backs_;
  asio::awaitable<void> clockTick();
  asio::awaitable<void> userInfoTask(asio::awaitable<request::Reply> nav);
  asio::awaitable<void> privilegesTask(asio::awaitable<request::Reply> usable);
  GridPtr homeWith(std::optional<Note> notice);
  std::shared_ptr<Slot> homeSlot_;  // holds the home screen last built
  std::optional<Note> homeNotice_;  // the notice of the home screen last built
  /// A recharge was paid: the notice gets the new balance once the account status is in.
  bool paidPending_ = false;
};

/// The lottery list screen: `activities` in order with shortcut '0' + index, "Back" under it.
GridPtr activitySelection(const std::vector<ActivityInfo>& activities,
                          std::function<void(const ActivityInfo&)> choose,
                          std::function<void()> back,
                          const std::string& title = "Activity Selection");
/// A local date and time as "2024-05-01 18:00:00".
using runtime::localDateTime;

/// Builds the UI on the process's terminal and starts its background tasks.
runtime::Result<std::shared_ptr<UI>> Ready(std::initializer_list<Option> options);
/// The same on a chosen backend and clock.
runtime::Result<std::shared_ptr<UI>> Ready(const Platform& platform,
                                           std::initializer_list<Option> options);

// ---- form values (form_save.cpp)

/// Label → value of every field of the form, in form order (a later label wins).
FormData getFormData(const widgets::Form& form);
/// One field's value by its kind; a kind without a value gives "Unsupported field type".
FormValue fieldValue(const widgets::FormItem& item);

// ---- template definitions

namespace detail {
// The value is kept in a shared_ptr: a ScreenBuilder must be copyable, and T need not be.
template <class T, class Next>
asio::awaitable<UI::ScreenBuilder> buildWith(asio::awaitable<T> task, Next next) {
  T value = co_await std::move(task);
  auto kept = std::make_shared<T>(std::move(value));
  co_return [kept, next = std::move(next)]() -> GridPtr { return next(std::move(*kept)); };
}
}  // namespace detail

template <class T, class Next>
GridPtr UI::showWhenDone(std::string title, asio::awaitable<T> task, Next next) {
  return showWhenDone(std::move(title), detail::buildWith(std::move(task), std::move(next)));
}

}  // namespace tui
