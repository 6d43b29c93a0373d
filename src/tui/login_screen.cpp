// The QR-code login screen, its poll, and what a confirmed login stores.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "config/file.hpp"
#include "logger/logger.hpp"
#include "login/api.hpp"
#include "net/json_path.hpp"
#include "runtime/timers.hpp"
#include "tui/qr_text.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

namespace {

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
  // Too big for this terminal: the message, and the whole URL where it has room to wrap; the
  // code comes back once the terminal is large enough.
  const std::string shown = std::move(*qr);
  auto view = std::make_shared<QrView>(*app, shown, shown, "\n\n" + login->qrcodeUrl);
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
  // Said in words: the header's name follows once the account status is in.
  applyContent(homeSaying("Logged in: cookies and tokens saved in " + fileName, c::Green));
}

}  // namespace tui
