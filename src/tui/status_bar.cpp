// The header and footer: their views, shortened to fit, the clock, the clock offset, and the
// account status tasks that fill them.

#include "tui/status_bar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/timers.hpp"
#include "tui/run/clock_offset.hpp"
#include "tui/shown_text.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

namespace {

// Cells a line takes, a tab as four.
int lineWidth(std::string_view line) {
  int tabs = 0;
  for (char ch : line) tabs += ch == '\t';
  return widgets::displayWidth(line) + 4 * tabs;
}

// A header or footer text for a narrow cell: each line without its label ("钱包余额: 12.50"
// becomes "12.50"), and a date and time as the time alone, so that a value is never split.
std::string shortened(const std::string& text) {
  // Line breaks are kept, even around empty lines, so a value stays on the row it had in the full
  // text.
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Tabs go first because the date test below needs an exact length: "Time: 2024-01-31
    // 08:05:09\t" loses its tab, then its label, and is then 19 characters long. The label ends at
    // a colon followed by a blank, so the colons inside a time do not count.
    std::erase(line, '\t');
    if (const auto colon = line.find(": "); colon != std::string::npos) line.erase(0, colon + 2);
    // "2024-01-31 08:05:09" → "08:05:09"
    if (line.size() == 19 && line[4] == '-' && line[10] == ' ') line.erase(0, 11);
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// A status text that shortens itself when its cell is too narrow for it.
class FitText : public widgets::TextView {
 protected:
  void drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) override {
    // A copy, because setText() below replaces the view's own text while this one is still needed.
    const std::string full = text();
    int widest = 0;
    for (std::size_t start = 0; start <= full.size();) {
      std::size_t end = full.find('\n', start);
      if (end == std::string::npos) end = full.size();
      widest = std::max(widest, lineWidth(std::string_view(full).substr(start, end - start)));
      start = end + 1;
    }
    // The widest line decides for the whole text: if one line does not fit, all of them are
    // shortened.
    if (widest <= inner.w) {
      TextView::drawContent(canvas, inner);
      return;
    }
    setText(shortened(full));
    TextView::drawContent(canvas, inner);
    // The full text is put back after drawing, so a later, wider cell shows it again and readers
    // of text() never see the short form.
    setText(full);
  }
};

TextViewPtr statusView(std::string text, widgets::Color color) {
  auto view = std::make_shared<FitText>();
  view->setText(std::move(text)).setTextAlign(widgets::Align::Center).setTextColor(color);
  return view;
}

void setView(widgets::TextView& view, const ViewText& t) {
  view.setText(t.text).setTextColor(t.color);
}

}  // namespace

// ---- the current time and the nine views

std::string currentTime(runtime::TimePoint at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  // localtime_r fills the caller's struct instead of a shared static one, so calls on different
  // threads do not disturb each other.
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "Time: %04d-%02d-%02d %02d:%02d:%02d\t", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

TextViewPtr defaultHeaderLeft() {
  // Header texts begin with a line break to sit on the middle of the three rows that newLayout()
  // gives the header. The footer has a single row, so its texts have none.
  return statusView("\n状态: 未登录", c::Red);
}
TextViewPtr defaultHeaderMiddleLeft() {
  return statusView("\nUID: 不知道喵~", c::Red);
}
TextViewPtr defaultHeaderMiddle() {
  return statusView("\nVIP: 不知道喵~", c::Red);
}
TextViewPtr defaultHeaderMiddleRight() {
  return statusView("\n钱包余额: 不知道喵~", c::Red);
}
TextViewPtr defaultHeaderRight() {
  return statusView("\n通兑券: 不知道喵~", c::Red);
}
TextViewPtr defaultFooterLeft() {
  return statusView("\tOffset: NULL", c::Red);
}
TextViewPtr defaultFooterMiddleLeft() {
  return statusView("\tBest Avg Delay: NULL", c::Red);
}
TextViewPtr defaultFooterMiddleRight() {
  return statusView("\tAddress: NULL", c::Red);
}
TextViewPtr defaultFooterRight(runtime::TimePoint now) {
  return statusView(currentTime(now), c::Default);
}

// ---- grids

GridPtr newHeader(const UI& ui) {
  auto grid = std::make_shared<widgets::Grid>();
  grid->setRows({0}).setColumns({0, 0, 0, 0, 0}).setBorders(false);
  grid->addItem(ui.headerLeft, 0, 0);
  grid->addItem(ui.headerMiddleLeft, 0, 1);
  grid->addItem(ui.headerMiddle, 0, 2);
  grid->addItem(ui.headerMiddleRight, 0, 3);
  grid->addItem(ui.headerRight, 0, 4);
  return grid;
}

GridPtr newFooter(const UI& ui) {
  auto grid = std::make_shared<widgets::Grid>();
  grid->setRows({0}).setColumns({0, 0, 0, 0}).setBorders(false);
  grid->addItem(ui.footerLeft, 0, 0);
  grid->addItem(ui.footerMiddleLeft, 0, 1);
  grid->addItem(ui.footerMiddleRight, 0, 2);
  grid->addItem(ui.footerRight, 0, 3);
  return grid;
}

FooterPaint footerPaint(UI& ui, TextViewPtr view) {
  return [&ui, view = std::move(view)](std::string text, int color) {
    // The view is changed inside the queued update, so the returned function may be called away
    // from the interface thread. It copies the view's pointer each time because it can be called
    // repeatedly, and it keeps a reference to `ui`, which must outlive it.
    ui.app->queueUpdateDraw([view, text = std::move(text), color] {
      view->setText(text).setTextColor(widgets::Color::palette(static_cast<std::uint8_t>(color)));
    });
  };
}

// ---- the clock

asio::awaitable<void> UI::clockTick() {
  // The clock is read when the update runs on the interface thread, not when it is queued, so a
  // delayed update still shows the current time.
  std::function<void()> tick = [this] { footerRight->setText(currentTime(localClock->now())); };
  co_await onUi(std::move(tick));
}

void UI::flashTimer() {
  // Passes a function that makes a new clockTick() rather than one awaitable, because an awaitable
  // can be awaited only once.
  loop->spawn(runtime::every(*localClock, periods.clock, [this] { return clockTick(); }),
              "flashTimer");
}

void UI::flashTimeOffset() {
  // The context borrows the loop's context and the service clock as raw pointers, so both must
  // live as long as the spawned task. Its footer callback queues each change for the interface
  // thread.
  ClockOffsetContext ctx;
  ctx.loop = &loop->context();
  ctx.server = profile->ntp_server;
  ctx.serviceClock = serviceClock.get();
  ctx.clock = localClock;
  ctx.footerLeft = footerPaint(*this, footerLeft);
  ctx.logger = logger;
  loop->spawn(runClockOffset(std::move(ctx)), "flashTimeOffset");
}

// ---- account status

UserInfoTexts userInfoTexts(const std::string& body) {
  const net::JsonReader reply(body);
  UserInfoTexts t;
  // A code other than 0 is treated as not logged in and returns before vip and balance are set.
  if (reply.integer("code") != 0) {
    t.left = {"\n状态: 未登录", c::Red};
    t.middleLeft = {"\nUID: 不知道喵~", c::Red};
    t.middle = {"\n身份: 不知道喵~", c::Red};
    t.middleRight = {"\n钱包余额: 不知道喵~", c::Red};
    return t;
  }
  t.left = {"\n帐号: " + shownName(reply.text("data.uname")), c::Green};
  t.middleLeft = {"\nUID: " + shownName(reply.text("data.mid")), c::Blue};
  const std::string label = shownName(reply.text("data.vip_label.text"));
  // A non-empty label is the only sign of a VIP account used here; without one the account is
  // shown as an ordinary user.
  if (!label.empty()) {
    t.middle = {"\nVIP: " + label, c::Pink};
    t.vip = true;
  } else {
    t.middle = {"\nVIP: 普通用户", c::White};
  }
  char balance[64];
  std::snprintf(balance, sizeof balance, "%.2f", reply.number("data.wallet.bcoin_balance"));
  t.middleRight = {std::string("\n钱包余额: ") + balance, c::Yellow};
  // Kept as whole thousandths, so 12.50 becomes 12500. Rounding matters because the floating-point
  // product can lie just below a whole number, where truncation would lose one.
  t.balance = std::llround(reply.number("data.wallet.bcoin_balance") * 1000);
  return t;
}

PrivilegeTexts privilegeTexts(const std::string& body) {
  const net::JsonReader reply(body);
  PrivilegeTexts t;
  if (reply.integer("code") != 0) {
    t.right = {"\n通兑券: 不知道喵~", c::Red};
    return t;
  }
  const int64_t usable = reply.integer("data.usable_num");
  // Set even when the count is 0, so that zero coupons differ from an unknown number. After a
  // refused reply it stays unset, and privilegesTask() then leaves the stored counts alone.
  t.usable = usable;
  t.right = {"\n通兑券: " + std::to_string(usable), c::Green};
  return t;
}

void UI::updateUserInfo() {
  // The request is built here: it reads only the cookie list, which is replaced atomically.
  loop->spawn(userInfoTask(request->Nav()), "updateUserInfo");
}

asio::awaitable<void> UI::userInfoTask(asio::awaitable<request::Reply> nav) {
  auto reply = co_await std::move(nav);
  // This is a request that brought no reply at all; a reply with a non-zero code goes on below and
  // counts as logged out.
  if (!reply) {
    logger->error(reply.error().text());
    // The header keeps its texts; the home screen says the status is not known, and why.
    std::function<void()> unknown = [this, why = reply.error().message] {
      // Without a session cookie it is known all the same: not logged in.
      if (account == Account::LoggedOut) return;
      // Replaces an earlier LoggedIn too, while bcoinBalance keeps the figure of the last reply.
      account = Account::Unreachable;
      accountTrouble = why;
      refreshHome();
    };
    co_await onUi(std::move(unknown));
    co_return;
  }
  // Parsed before the hand-over, so the interface thread only has to apply finished texts.
  const UserInfoTexts t = userInfoTexts(reply->body);
  if (t.vip) isVip.store(true);
  const bool loggedIn = net::JsonReader(reply->body).integer("code") == 0;
  std::function<void()> apply = [this, t, loggedIn] {
    account = loggedIn ? Account::LoggedIn : Account::LoggedOut;
    // Empty rather than 0 when logged out, so an unknown balance is not taken for an empty wallet.
    bcoinBalance = loggedIn ? std::optional<std::int64_t>(t.balance) : std::nullopt;
    // The notice is rewritten once, by the first reply applied while a payment is pending. If
    // there is no home notice, the flag stays set for a later reply. This comes before
    // refreshHome(), so the refresh already finds the new text.
    if (paidPending_ && homeNotice_) {
      // The figure alone: "\n钱包余额: 101.00" → "101.00".
      const std::string& wallet = t.middleRight.text;
      homeNotice_->text = "Recharge paid: new balance " + wallet.substr(wallet.rfind(' ') + 1);
      paidPending_ = false;
    }
    refreshHome();
    setView(*headerLeft, t.left);
    setView(*headerMiddleLeft, t.middleLeft);
    setView(*headerMiddle, t.middle);
    setView(*headerMiddleRight, t.middleRight);
  };
  co_await onUi(std::move(apply));
}

void UI::updatePrivileges() {
  loop->spawn(privilegesTask(request->CouponUsable()), "updatePrivileges");
}

asio::awaitable<void> UI::privilegesTask(asio::awaitable<request::Reply> usable) {
  auto reply = co_await std::move(usable);
  // On failure only the log changes: the header text and both coupon counts keep their last
  // values.
  if (!reply) {
    logger->error(reply.error().text());
    co_return;
  }
  const PrivilegeTexts t = privilegeTexts(reply->body);
  // The one counter the coupon detectors read and lower.
  if (t.usable) couponUsable.store(*t.usable);
  // usableCoupons is changed on the interface thread, while couponUsable was already stored from
  // the task. A refused reply still reaches this point and turns the header text red, but keeps
  // the old count.
  std::function<void()> apply = [this, t] {
    if (t.usable) usableCoupons = t.usable;
    setView(*headerRight, t.right);
  };
  co_await onUi(std::move(apply));
}

}  // namespace tui
