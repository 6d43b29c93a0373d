// The menus, the QR-code login screen and its poll, and the recharge screens and their poll.

#include <filesystem>
#include <utility>

#include "config/file.hpp"
#include "logger/logger.hpp"
#include "login/api.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/timers.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/qr_text.hpp"
#include "tui/shown_text.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

GridPtr UI::messageScreen(const std::string& title, const std::string& text, widgets::Color color,
                          std::function<void()> back) {
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 1}).setColumns({0, 0, 0}).setBorders(true);
  box->addItem(centerText(title), 0, 0, 1, 3);
  auto message = centerText("\n" + text);
  message->setTextColor(color);
  box->addItem(message, 1, 0, 1, 3);
  box->addItem(std::make_shared<widgets::Button>("Back", std::move(back)), 2, 1, 1, 1, 0, 0, true);
  return inContent(box);
}

// ---- QR-code login

namespace {

// A QR code that does not fit the content area would not scan: say how much room it needs.
// The content area is three fifths of the width, under the frame's 8 lines and its 2-line gap.
std::optional<std::string> qrTooBig(const widgets::Application& app, const std::string& qr) {
  int lines = 0, width = 0;
  std::size_t start = 0;
  while (start < qr.size()) {
    std::size_t end = qr.find('\n', start);
    if (end == std::string::npos) end = qr.size();
    width = std::max(width, widgets::displayWidth(std::string_view(qr).substr(start, end - start)));
    ++lines;
    start = end + 1;
  }
  const widgets::Point size = app.size();
  const int needW = (width * 5 + 2) / 3 + 2, needH = lines + 10;
  if (size.x >= needW && size.y >= needH) return std::nullopt;
  return "The QR code needs a terminal of at least " + std::to_string(needW) + "x" +
         std::to_string(needH) + " (this one is " + std::to_string(size.x) + "x" +
         std::to_string(size.y) + "): enlarge it and try again, or open the URL.";
}

// The login's state over its QR code, with the URL as text for a terminal too small for the code.
std::string loginState(const std::string& state, const std::string& url) {
  return "Login: " + state + " \u00b7 Esc cancel\n" + url;
}

// What a poll reply that is not a confirmation says, for the screen.
std::string pendingState(const std::string& body) {
  switch (net::JsonReader(body).integer("code")) {
    case 86090:
      return "scanned, confirm on the phone";
    case 86038:
      return "expired: press Esc and log in again";
    default:
      return "waiting for scan";
  }
}

// Sets the login's state line on the interface thread.
std::function<void()> stateShown(TextViewPtr state, const std::string& what,
                                 const std::string& url) {
  return [state, text = loginState(what, url)] { state->setText(text); };
}

// `show`, unless the login was cancelled by the time it runs.
std::function<void()> unlessCancelled(std::shared_ptr<std::atomic<bool>> cancelled,
                                      std::function<void()> show) {
  return [cancelled, show = std::move(show)] {
    if (!*cancelled) show();
  };
}

// The login failed somewhere: the record is written, the screen says so and leads home.
GridPtr loginFailed(UI& ui, const std::string& what) {
  return ui.messageScreen("Login", what, c::Red, [&ui] { ui.updateContent(ui.home()); });
}

}  // namespace

GridPtr UI::qrCodeLogin() {
  // Built here, on the interface thread, where the settings (the device id) may be read.
  net::HttpRequest code = login::build::LoginAuthCode(*login);
  return showWhenDone("Login", login->client->send(std::move(code)),
                      [this](const request::Reply& sent) { return loginCodeShown(sent); });
}

GridPtr UI::loginCodeShown(const request::Reply& sent) {
  const login::Outcome code = login::authCodeOutcome(sent, *login);
  if (code.kind == login::Outcome::Kind::Failed) {
    logger->error(code.message);
    return loginFailed(*this, code.message);
  }
  if (code.kind != login::Outcome::Kind::Done) {
    logger->error(code.message, logger::Data("response", code.response));
    return loginFailed(*this, code.message);
  }
  logger->info(code.message);

  auto qr = qrText(login->qrcodeUrl);
  if (!qr) {
    logger->error(qr.error().text());
    return loginFailed(*this, qr.error().text());
  }
  const auto tooBig = qrTooBig(*app, *qr);
  // Too big: the message, and the whole URL where it has room to wrap.
  auto view =
      tooBig ? centerText("\n" + *tooBig + "\n\n" + login->qrcodeUrl) : centerText(std::move(*qr));
  view->setDynamicColors(!tooBig);
  auto grid = contentLayout();
  grid->addItem(view, 1, 1, 1, 3);
  // The state and the URL stand in the gap above the code.
  auto state = centerText(loginState("waiting for scan", login->qrcodeUrl));
  state->setTextColor(c::Yellow);
  grid->addItem(state, 0, 0, 1, 5);

  // Esc ends the login: the poll stops at its next turn and never takes the screen.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  setBack(
      grid,
      [this, cancelled] {
        *cancelled = true;
        updateContent(home());
      },
      "Esc cancel");

  // The poll works on its own copy of the login and the settings, so the loop never reads the
  // shared record while the interface may write it.
  auto poller = std::make_shared<login::Login>(*login);
  poller->config = std::make_shared<config::Config>(*config);
  auto session = std::make_shared<LoginPoll>(LoginPoll{std::move(poller), cancelled, state});
  loop->spawn(qrcodePollTask(std::move(session)), "qrcodePoll");
  return grid;
}

// Screens are built on the interface thread, inside the update that shows them. g++ 12 may
// destroy a temporary with a destructor twice when it is made inside a co_await expression, so
// these coroutines name such values before they await.

// g++ 12 pairs the coroutine frame's aligned_alloc with its sized delete and warns of a
// mismatch when it inlines both here; asio frees that memory with its aligned_delete (free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> UI::qrcodePollTask(std::shared_ptr<LoginPoll> session) {
  using Kind = login::Outcome::Kind;
  const std::shared_ptr<login::Login> poller = session->poller;
  const std::shared_ptr<std::atomic<bool>> cancelled = session->cancelled;
  const TextViewPtr state = session->state;
  // Until an answer other than "not yet", or until Esc cancelled the login.
  bool answered = false;
  while (!answered && !*cancelled) {
    co_await runtime::sleepFor(*localClock, periods.loginPoll);
    if (*cancelled) break;
    net::HttpRequest poll = login::build::QrcodePoll(*poller);
    auto reply = co_await poller->client->send(std::move(poll));
    config::Config scratch;
    const login::Outcome o = login::pollOutcome(reply, scratch);
    std::function<void()> show;
    if (o.kind == Kind::Pending) {
      logger->info(o.message, logger::Data("response", o.response));
      show = stateShown(state, pendingState(o.response), poller->qrcodeUrl);
    } else if (o.kind == Kind::Done) {
      // Confirmed. The reply carries the cookies and tokens: it is never logged.
      logger->info(o.message);
      show = [this, confirmed = net::JsonReader(reply->body)] { finishLogin(confirmed.json()); };
      answered = true;
    } else {
      if (o.kind == Kind::Refused)
        logger->error(o.message, logger::Data("response", o.response));
      else
        logger->error(o.message);
      show = [this, message = o.message] { applyContent(loginFailed(*this, message)); };
      answered = true;
    }
    // Cancelled while the reply was read, or before this runs: the user is elsewhere.
    std::function<void()> guarded = unlessCancelled(cancelled, std::move(show));
    co_await onUi(std::move(guarded), answered);
    if (answered && o.kind == Kind::Done && !*cancelled) {
      co_await runtime::sleepFor(*localClock, periods.statusAfterLogin);
      updateUserInfo();
    }
  }
}
#pragma GCC diagnostic pop

void UI::finishLogin(const nlohmann::json& confirmed) {
  login::applyConfirmed(confirmed, *config);
  logger->hideValues(config::SecretValues(config->Account));
  request->setAccount(config->Account);
  if (auto written = config::Write(fileName, *config); !written) {
    logger->error(written.error().text());
    applyContent(messageScreen("Login", "登录成功, 但设置文件未保存: " + written.error().text(),
                               c::Red, [this] { updateContent(home()); }));
    return;
  }
  applyContent(home());
}

// ---- recharge

GridPtr UI::recharge() {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("CNY", "1", 10);
  // The form lives as long as its screen; the buttons reach it without owning it.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [this, weakForm, errorView] {
    if (auto f = weakForm.lock()) submitRecharge(*f, *errorView);
  });
  form->addButton("Cancel", [this] { updateContent(home()); });
  return formLayout(form, "Recharge", errorView);
}

void UI::submitRecharge(const widgets::Form& form, widgets::TextView& errorView) {
  const std::string text = formText(getFormData(form), "CNY");
  const auto amount = parseDataValueInt64(text);
  if (!amount || *amount < 1) {
    refuseInput(errorView,
                "\"CNY\": the amount must be a whole number of at least 1 (got \"" + text + "\")");
    return;
  }
  errorView.setText("");
  showWhenDone("Recharge", request->RequestRecharge(*amount),
               [this](const request::Reply& reply) { return rechargeOrdered(reply); });
}

GridPtr UI::rechargeOrdered(const request::Reply& reply) {
  if (!reply) {
    logger->error(reply.error().text());
    return homeSaying("Recharge failed: " + reply.error().text(), c::Red);
  }
  const std::string body(net::trim(reply->body));
  const net::JsonReader j(body);
  const std::string codeUrl = j.text("data.code.codeUrl");
  auto qr = codeUrl.empty() ? runtime::Result<std::string>(runtime::Error{"recharge", "no URL"})
                            : qrText(codeUrl);
  if (!qr) {
    logger->error("充值订单创建失败", logger::Data("response", body));
    // Why it was refused, in the service's words ("not logged in", say).
    std::string why = j.text("message");
    if (why.empty()) why = codeUrl.empty() ? "no payment URL in the reply" : qr.error().message;
    return homeSaying(
        "Recharge refused: " + why + " (code " + std::to_string(j.integer("code")) + ")", c::Red);
  }

  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 2, 25, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Recharge"), 0, 0);
  // The state, and the URL as text for a terminal too small for the code.
  auto state = centerText("waiting for payment \u00b7 Esc home (the order stays open)\n" + codeUrl);
  state->setTextColor(c::Yellow);
  box->addItem(state, 1, 0);
  const auto tooBig = qrTooBig(*app, "\n" + *qr + "\n\n\n\n");
  auto code = tooBig ? centerText("\n" + *tooBig) : centerText("\n" + *qr);
  code->setDynamicColors(!tooBig);
  box->addItem(code, 2, 0);
  auto raw = std::make_shared<widgets::TextView>();
  raw->setText(shownReply(body)).setTextColor(c::Green);
  box->addItem(raw, 3, 0, 1, 1, 0, 0, true);
  GridPtr screen = inContent(box);
  setBack(
      screen, [this] { updateContent(home()); }, "Esc home");
  loop->spawn(rechargePollTask(j.text("data.queryOrderParam"), screen), "queryOrder");
  return screen;
}

asio::awaitable<void> UI::rechargePollTask(std::string queryOrderParam,
                                           std::weak_ptr<widgets::Grid> payment) {
  for (;;) {
    co_await runtime::sleepFor(*localClock, periods.rechargePoll);
    auto reply = co_await request->QueryOrderV2(queryOrderParam);
    if (!reply) {
      logger->error(reply.error().text());
      co_return;  // the payment screen stays
    }
    if (net::JsonReader(reply->body).integer("data.status") == 4) {
      // Home with the news, unless the user already went elsewhere; the header's wallet and
      // the line under the menu show the new balance once the account status is in.
      std::function<void()> show = [this, payment] {
        if (content != payment.lock()) return;
        applyContent(homeSaying("Recharge paid: new balance coming...", c::Green));
        paidPending_ = true;
      };
      co_await onUi(std::move(show), true);
      updateUserInfo();
      co_return;
    }
  }
}

}  // namespace tui
