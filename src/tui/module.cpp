// The screen frame and its building blocks, the switch of screens and the working screen of
// those that wait for the network, the clock and account status tasks, the save of option forms
// and their refusals, and what the lottery scans take from the UI.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/timers.hpp"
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
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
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
    const std::string full = text();
    int widest = 0;
    for (std::size_t start = 0; start <= full.size();) {
      std::size_t end = full.find('\n', start);
      if (end == std::string::npos) end = full.size();
      widest = std::max(widest, lineWidth(std::string_view(full).substr(start, end - start)));
      start = end + 1;
    }
    if (widest <= inner.w) {
      TextView::drawContent(canvas, inner);
      return;
    }
    setText(shortened(full));
    TextView::drawContent(canvas, inner);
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

// A bordered box whose last row grows to show its text whole: a form's refusal quotes what was
// typed, and a line cut at the box's edge would hide the part that is wrong.
class TitledBox : public widgets::Grid {
 public:
  TitledBox(TextViewPtr under, int minRows) : under_(std::move(under)), minRows_(minRows) {}

 protected:
  void drawContent(widgets::Canvas& canvas, const widgets::Rect& inner) override {
    if (under_) {
      const int lines = static_cast<int>(under_->layout(std::max(1, inner.w - 2)).size());
      // At most half the box: the form above stays in sight.
      const int rows = std::clamp(lines, minRows_, std::max(minRows_, (inner.h - 4) / 2));
      setRows({1, 0, rows});
    }
    Grid::drawContent(canvas, inner);
  }

 private:
  TextViewPtr under_;
  int minRows_;
};

// A bordered box of one column: the title (row 0, height 1), then `body` taking the focus, then
// the optional text under it (at least `underRows` high).
GridPtr titledBox(widgets::WidgetPtr body, std::string title, TextViewPtr under,
                  int underRows = 1) {
  auto box = std::make_shared<TitledBox>(under, underRows);
  box->setRows(under ? std::vector<int>{1, 0, underRows} : std::vector<int>{1, 0})
      .setColumns({0})
      .setBorders(true);
  box->addItem(centerText(std::move(title)), 0, 0);
  box->addItem(std::move(body), 1, 0, 1, 1, 0, 0, true);
  if (under) box->addItem(std::move(under), 2, 0);
  return inContent(std::move(box));
}

}  // namespace

// ---- the current time and the nine views

std::string currentTime(runtime::TimePoint at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "Time: %04d-%02d-%02d %02d:%02d:%02d\t", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

TextViewPtr defaultHeaderLeft() {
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

namespace {

// The root grid. Its bottom border line carries the keys of the screen shown, so they cost no
// line of a small terminal; an Esc that no widget used goes back.
class FrameGrid : public widgets::Grid {
 public:
  explicit FrameGrid(UI& ui) : ui_(ui) {}

  bool handleChildKey(const widgets::KeyEvent& key, const widgets::FocusFn& setFocus) override {
    if (key.key == widgets::Key::Escape) return ui_.goBack();
    return Grid::handleChildKey(key, setFocus);
  }

  void drawOverlay(widgets::Canvas& canvas) override {
    const widgets::Rect r = rect();
    if (r.h >= 2 && r.w > 6) {
      const std::string hint = " " + ui_.keyHint(r.w - 6) + " ";
      const int width = widgets::displayWidth(hint);
      canvas.print(r.x + (r.w - width) / 2, r.bottom() - 1, hint,
                   widgets::Style{c::Default, c::Default, widgets::AttrNone});
    }
    // After the hint: an open drop-down list stays on top of it.
    Grid::drawOverlay(canvas);
  }

 private:
  UI& ui_;
};

// The first Back, Cancel or Home button of a screen (a button of its own or a form's).
widgets::Button* backButton(const widgets::WidgetPtr& w) {
  auto isBack = [](const std::string& label) {
    return label == "Back" || label == "Cancel" || label == "Home";
  };
  if (auto* b = dynamic_cast<widgets::Button*>(w.get())) return isBack(b->label()) ? b : nullptr;
  if (auto* f = dynamic_cast<widgets::Form*>(w.get())) {
    for (int i = 0; i < f->getButtonCount(); ++i)
      if (auto* b = f->getButton(i); b && isBack(b->label())) return b;
    return nullptr;
  }
  if (auto* g = dynamic_cast<widgets::Grid*>(w.get()))
    for (const auto& child : g->widgets())
      if (auto* b = backButton(child)) return b;
  return nullptr;
}

}  // namespace

GridPtr newLayout(UI& ui) {
  auto grid = std::make_shared<FrameGrid>(ui);
  grid->setRows({3, 0, 1}).setColumns({0}).setBorders(true);
  grid->addItem(ui.header, 0, 0);
  grid->addItem(ui.content, 1, 0);
  grid->addItem(ui.footer, 2, 0);
  return grid;
}

void UI::showLogTrouble(const std::string& trouble) {
  if (!logNotice) {
    logNotice = std::make_shared<widgets::TextView>();
    logNotice->setTextColor(c::Red).setTextAlign(widgets::Align::Center);
  }
  const bool shown = layout->contains(logNotice);
  if (trouble.empty()) {
    if (shown) layout->removeItem(logNotice).setRows({3, 0, 1});
    return;
  }
  logNotice->setText("No log is kept: " + trouble);
  if (!shown) layout->setRows({3, 0, 1, 1}).addItem(logNotice, 3, 0);
}

TextViewPtr centerText(std::string text) {
  auto view = std::make_shared<widgets::TextView>();
  view->setText(std::move(text)).setTextAlign(widgets::Align::Center);
  return view;
}

TextViewPtr leftText(std::string text) {
  auto view = std::make_shared<widgets::TextView>();
  view->setText(std::move(text)).setTextAlign(widgets::Align::Left);
  return view;
}

TextViewPtr errorLine() {
  auto view = std::make_shared<widgets::TextView>();
  view->setTextColor(c::Red).setTextAlign(widgets::Align::Center).setWordWrap(true);
  return view;
}

GridPtr contentLayout() {
  auto grid = std::make_shared<widgets::Grid>();
  grid->setRows({2, 0}).setColumns({0, 0, 0, 0, 0}).setBorders(false);
  grid->addItem(std::make_shared<widgets::TextView>(), 0, 0, 1, 5);
  grid->addItem(std::make_shared<widgets::TextView>(), 1, 0);
  grid->addItem(std::make_shared<widgets::TextView>(), 1, 4);
  return grid;
}

GridPtr inContent(widgets::WidgetPtr box) {
  auto grid = contentLayout();
  grid->addItem(std::move(box), 1, 1, 1, 3, 0, 0, true);
  return grid;
}

GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title) {
  return titledBox(std::move(list), std::move(title), nullptr);
}

GridPtr listLayout(std::shared_ptr<widgets::List> list, std::string title, TextViewPtr under) {
  return titledBox(std::move(list), std::move(title), std::move(under), 2);
}

GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title) {
  return titledBox(std::move(form), std::move(title), nullptr);
}

GridPtr formLayout(std::shared_ptr<widgets::Form> form, std::string title, TextViewPtr errorView) {
  // What a field cannot hold is refused as it is typed or pasted, on the same line.
  form->setRefusedHandler([view = std::weak_ptr<widgets::TextView>(errorView)](
                              const widgets::InputField&, const std::string& why) {
    if (auto v = view.lock()) v->setText(why).setTextColor(c::Red);
  });
  return titledBox(std::move(form), std::move(title), std::move(errorView));
}

// ---- keys

void UI::setBack(const GridPtr& screen, std::function<void()> back, std::string hint) {
  std::erase_if(backs_, [&screen](const Back& b) {
    auto s = b.screen.lock();
    return !s || s == screen;
  });
  backs_.push_back({screen, std::move(back), std::move(hint)});
}

bool UI::goBack() {
  for (const auto& b : backs_)
    if (b.screen.lock() == content && b.action) {
      // Copied: the action may register a new screen and change the list.
      auto action = b.action;
      action();
      return true;
    }
  if (auto* button = backButton(content)) {
    button->press();
    return true;
  }
  return false;
}

std::string UI::keyHint(int width) const {
  std::string back;
  for (const auto& b : backs_)
    if (b.screen.lock() == content) back = b.hint;
  if (back.empty() && backButton(content)) back = "Esc back";

  const widgets::Widget* focused = app->focus().get();
  std::string move;
  if (dynamic_cast<const widgets::List*>(focused))
    move = "\u2191/\u2193 move \u00b7 Enter or its key choose";
  else if (dynamic_cast<const widgets::Form*>(focused))
    move = "Tab/Shift+Tab move \u00b7 Enter choose";
  else if (dynamic_cast<const widgets::TextView*>(focused))
    move = "\u2191/\u2193 scroll \u00b7 Tab move";
  else if (focused)
    move = "Tab move \u00b7 Enter choose";

  // The longest that fits: the moves go first, then the way back, and quitting always stays.
  const std::string quit = "Ctrl+C quit";
  for (const auto& parts : {std::vector<std::string>{move, back, quit},
                            std::vector<std::string>{back, quit}, std::vector<std::string>{quit}}) {
    std::string text;
    for (const auto& p : parts)
      if (!p.empty()) text += (text.empty() ? "" : " \u00b7 ") + p;
    if (widgets::displayWidth(text) <= width) return text;
  }
  return {};
}

// ---- switching screens

void UI::applyContent(const GridPtr& screen) {
  if (content) layout->removeItem(content);
  content = screen;
  app->setFocus(screen);
  layout->addItem(screen, 1, 0);
  app->draw();
}

void UI::updateContent(GridPtr screen) {
  if (app->onUiThread()) {
    applyContent(screen);
    return;
  }
  if (loop->onLoopThread()) {
    app->queueUpdateDraw([this, screen] { applyContent(screen); });
    return;
  }
  auto shown = std::make_shared<std::promise<void>>();
  auto done = shown->get_future();
  app->queueUpdateDraw([this, screen, shown] {
    applyContent(screen);
    // Queued from inside a turn, this runs on the next one: after this turn's frame is drawn.
    app->queueUpdate([shown] { shown->set_value(); });
  });
  done.wait();
}

asio::awaitable<void> UI::onUi(std::function<void()> fn, bool drawn) {
  auto ex = co_await asio::this_coro::executor;
  // A timer that never expires, cancelled by the interface thread once the change has run: the
  // coroutine waits without holding the loop's thread.
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  app->queueUpdateDraw([this, fn = std::move(fn), wake, drawn] {
    if (fn) fn();
    auto release = [wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); };
    if (drawn)
      app->queueUpdate(release);
    else
      release();
  });
  asio::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// g++ 12 may destroy a temporary with a destructor twice when it is made inside a co_await
// expression, so the coroutines of the interface name such values before they await.

asio::awaitable<void> UI::showContent(GridPtr screen) {
  std::function<void()> apply = [this, screen] { applyContent(screen); };
  co_await onUi(std::move(apply), true);
}

// ---- screens that wait for the network

namespace {

GridPtr workingScreen(const std::string& title, std::function<void()> cancel) {
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 1}).setColumns({0, 0, 0}).setBorders(true);
  box->addItem(centerText(title), 0, 0, 1, 3);
  box->addItem(centerText("\nWaiting for the service..."), 1, 0, 1, 3);
  box->addItem(std::make_shared<widgets::Button>("Cancel", std::move(cancel)), 2, 1, 1, 1, 0, 0,
               true);
  return inContent(box);
}

// Hands the builder to the interface thread without waiting for it: the loop never waits for
// the interface. Whether the result is still wanted is decided there, where `content` lives.
asio::awaitable<void> finishWorking(UI& ui, GridPtr working, GridPtr before,
                                    asio::awaitable<UI::ScreenBuilder> task) {
  UI::ScreenBuilder build = co_await std::move(task);
  ui.app->queueUpdateDraw([&ui, working, before, build = std::move(build)] {
    if (ui.content != working) return;  // the user has left it: the result is dropped
    GridPtr next = build ? build() : nullptr;
    ui.updateContent(next ? next : before);
  });
}

}  // namespace

GridPtr UI::showWhenDone(std::string title, asio::awaitable<ScreenBuilder> task) {
  // The screen the user came from, as it is (a form keeps what was typed): where Cancel leads.
  GridPtr before = content ? content : home();
  GridPtr working = workingScreen(title, [this, before] { updateContent(before); });
  updateContent(working);
  loop->spawn(finishWorking(*this, working, before, std::move(task)), std::move(title));
  return working;
}

// ---- the clock

asio::awaitable<void> UI::clockTick() {
  std::function<void()> tick = [this] { footerRight->setText(currentTime(localClock->now())); };
  co_await onUi(std::move(tick));
}

void UI::flashTimer() {
  loop->spawn(runtime::every(*localClock, periods.clock, [this] { return clockTick(); }),
              "flashTimer");
}

// ---- account status

UserInfoTexts userInfoTexts(const std::string& body) {
  const net::JsonReader reply(body);
  UserInfoTexts t;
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
  if (!label.empty()) {
    t.middle = {"\nVIP: " + label, c::Pink};
    t.vip = true;
  } else {
    t.middle = {"\nVIP: 普通用户", c::White};
  }
  char balance[64];
  std::snprintf(balance, sizeof balance, "%.2f", reply.number("data.wallet.bcoin_balance"));
  t.middleRight = {std::string("\n钱包余额: ") + balance, c::Yellow};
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
  if (!reply) {
    logger->error(reply.error().text());
    // The header keeps its texts; the home screen says the status is not known, and why.
    std::function<void()> unknown = [this, why = reply.error().message] {
      // Without a session cookie it is known all the same: not logged in.
      if (account == Account::LoggedOut) return;
      account = Account::Unreachable;
      accountTrouble = why;
      refreshHome();
    };
    co_await onUi(std::move(unknown));
    co_return;
  }
  const UserInfoTexts t = userInfoTexts(reply->body);
  if (t.vip) isVip.store(true);
  const bool loggedIn = net::JsonReader(reply->body).integer("code") == 0;
  std::function<void()> apply = [this, t, loggedIn] {
    account = loggedIn ? Account::LoggedIn : Account::LoggedOut;
    bcoinBalance = loggedIn ? std::optional<std::int64_t>(t.balance) : std::nullopt;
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
  if (!reply) {
    logger->error(reply.error().text());
    co_return;
  }
  const PrivilegeTexts t = privilegeTexts(reply->body);
  // The one counter the coupon detectors read and lower.
  if (t.usable) run.couponUsable.store(*t.usable);
  std::function<void()> apply = [this, t] {
    if (t.usable) usableCoupons = t.usable;
    setView(*headerRight, t.right);
  };
  co_await onUi(std::move(apply));
}

// ---- forms

FormValue fieldValue(const widgets::FormItem& item) {
  FormValue v = item.value();
  if (std::holds_alternative<widgets::Unsupported>(v)) return std::string("Unsupported field type");
  return v;
}

FormData getFormData(const widgets::Form& form) {
  FormData data;
  for (int i = 0; i < form.getFormItemCount(); ++i) {
    const widgets::FormItem* item = form.getFormItem(i);
    if (item) data[item->label()] = fieldValue(*item);
  }
  return data;
}

namespace {

// The field a refusal is about: the label it starts with, quoted ("\"Count\": ...") or not
// ("Draw Item Check Internal: ..."), or the first field of a group it names ("Coupon Use: ...").
int refusedField(const widgets::Form& form, const std::string& message) {
  std::string name;
  if (message.starts_with('"')) {
    name = message.substr(1, message.find('"', 1) - 1);
  } else if (const auto colon = message.find(':'); colon != std::string::npos) {
    name = message.substr(0, colon);
  }
  if (name.empty()) return -1;
  for (int i = 0; i < form.getFormItemCount(); ++i)
    if (form.getFormItem(i)->label() == name) return i;
  for (int i = 0; i < form.getFormItemCount(); ++i)
    if (form.getFormItem(i)->label().starts_with(name + " ")) return i;
  return -1;
}

// The form of a form layout, from the line under it.
std::shared_ptr<widgets::Form> formAbove(const widgets::TextView& line) {
  auto box = std::dynamic_pointer_cast<widgets::Grid>(line.parent());
  if (!box) return nullptr;
  for (const auto& w : box->widgets())
    if (auto form = std::dynamic_pointer_cast<widgets::Form>(w)) return form;
  return nullptr;
}

}  // namespace

UI::Saved UI::saveForm(widgets::Form& form, widgets::TextView& errorView, const SaveSteps& steps) {
  // Everything is checked and written on a copy first: a refused field or a failed write leaves
  // both the settings and the file as they were.
  config::Config next = *config;
  app->draw();
  if (steps.force) steps.force(next.Purchase);
  std::vector<FixUp> fixUps;
  if (auto applied = applyFormData(getFormData(form), next, &fixUps); !applied) {
    refuseInput(errorView, applied.error().message);
    return Saved::Refused;
  }
  if (steps.check) {
    if (auto checked = steps.check(next.Purchase); !checked) {
      refuseInput(errorView, checked.error().message);
      return Saved::Refused;
    }
  }
  if (auto written = config::Write(fileName, next); !written) {
    logger->error(written.error().text());
    errorView.setText(written.error().text()).setTextColor(c::Red);
    return Saved::Refused;
  }
  // Forms bind only purchase settings; the account section is left alone.
  config->Purchase = next.Purchase;
  // A value changed on the form's own fields is put back there and said, and the form stays; an
  // end that is not on this form (the settings file had it below its start) goes to the log.
  std::vector<FixUp> shown;
  for (const FixUp& f : fixUps) {
    auto* input = form.getFormItemByLabel(f.label);
    if (auto* field = input ? input->as<widgets::InputField>() : nullptr) {
      field->setText(std::to_string(f.to));
      shown.push_back(f);
    } else {
      logger->info("saved with a change to a setting not on the form: " + fixUpText({f}));
    }
  }
  if (shown.empty()) {
    errorView.setText("");
    return Saved::AsTyped;
  }
  const std::string text = "Saved with changes: " + fixUpText(shown) + ". Save again to go on.";
  logger->info(text);
  errorView.setText(text).setTextColor(c::Yellow);
  return Saved::WithChanges;
}

void UI::refuseInput(widgets::TextView& errorView, const std::string& message) {
  logger->error(message);
  errorView.setText(message).setTextColor(c::Red);
  if (auto form = formAbove(errorView)) {
    if (const int at = refusedField(*form, message); at >= 0) {
      form->setFocusedElement(at);
      // The form may not have the focus (a button outside it was pressed): give it back.
      if (app->focus() != form) app->setFocus(form);
    }
  }
  app->draw();
}

// ---- the lottery scans

run::DiscoveryContext UI::discoveryContext() const {
  run::DiscoveryContext ctx;
  ctx.request = request;
  ctx.logger = logger;
  ctx.collectMode = config->Purchase.Collect.Mode;
  ctx.purchaseCount = config->Purchase.Count;
  ctx.nowUnix = [clock = localClock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch())
        .count();
  };
  return ctx;
}

}  // namespace tui
