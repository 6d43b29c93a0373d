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
#include "tui/login_screen.hpp"
#include "tui/qr_text.hpp"
#include "tui/slot.hpp"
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

// The login failed somewhere: the record is written, the screen says so and leads home.
GridPtr loginFailed(UI& ui, const std::string& what) {
  return ui.messageScreen("Login", what, c::Red, [&ui] { ui.updateContent(ui.home()); });
}

// A login poll's own copy of the login, its cancel flag and the slot of its screen.
struct LoginPoll {
  std::shared_ptr<login::Login> poller;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<Slot> slot;
  TextViewPtr state;
};

// A confirmed login: the settings take the cookies and tokens, and the file is written.
GridPtr finishLogin(UI& ui, const nlohmann::json& confirmed) {
  login::applyConfirmed(confirmed, *ui.config);
  ui.logger->hideValues(config::SecretValues(ui.config->Account));
  ui.request->setAccount(ui.config->Account);
  if (auto written = config::Write(ui.fileName, *ui.config); !written) {
    ui.logger->error(written.error().text());
    return ui.messageScreen("Login", "登录成功, 但设置文件未保存: " + written.error().text(),
                            c::Red, [&ui] { ui.updateContent(ui.home()); });
  }
  // Said in words: the header's name follows once the account status is in.
  return ui.homeSaying("Logged in: cookies and tokens saved in " + ui.fileName, c::Green);
}

// Screens are built on the interface thread, inside the update that shows them. g++ 12 may
// destroy a temporary with a destructor twice when it is made inside a co_await expression, so
// these coroutines name such values before they await.

// g++ 12 pairs the coroutine frame's aligned_alloc with its sized delete and warns of a
// mismatch when it inlines both here; asio frees that memory with its aligned_delete (free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> qrcodePollTask(UI& ui, std::shared_ptr<LoginPoll> session) {
  using Kind = login::Outcome::Kind;
  const std::shared_ptr<login::Login> poller = session->poller;
  const std::shared_ptr<std::atomic<bool>> cancelled = session->cancelled;
  const std::shared_ptr<Slot> slot = session->slot;
  const TextViewPtr state = session->state;
  // Until an answer other than "not yet", or until Esc cancelled the login. The screen changes
  // only through its slot: once the user is elsewhere, nothing is built or shown.
  for (;;) {
    co_await runtime::sleepFor(*ui.localClock, ui.periods.loginPoll);
    if (*cancelled) co_return;
    net::HttpRequest poll = login::build::QrcodePoll(*poller);
    auto reply = co_await poller->client->send(std::move(poll));
    config::Config scratch;
    const login::Outcome o = login::pollOutcome(reply, scratch);
    if (o.kind == Kind::Pending) {
      ui.logger->info(o.message, logger::Data("response", o.response));
      slot->change([state, text = loginState(pendingState(o.response), poller->qrcodeUrl)] {
        state->setText(text);
      });
      continue;
    }
    if (o.kind == Kind::Done) {
      // Confirmed. The reply carries the cookies and tokens: it is never logged. A login
      // cancelled by now is dropped.
      ui.logger->info(o.message);
      std::function<void()> store = [&ui, slot, cancelled,
                                     confirmed = net::JsonReader(reply->body)] {
        if (*cancelled) return;
        GridPtr next = finishLogin(ui, confirmed.json());
        // Home or the message keep their own way back, not the login's Esc cancel.
        if (slot->shown()) ui.updateContent(std::move(next));
      };
      co_await ui.onUi(std::move(store), true);
      if (*cancelled) co_return;
      co_await runtime::sleepFor(*ui.localClock, ui.periods.statusAfterLogin);
      ui.updateUserInfo();
      co_return;
    }
    if (o.kind == Kind::Refused)
      ui.logger->error(o.message, logger::Data("response", o.response));
    else
      ui.logger->error(o.message);
    // The build holds the slot until it has run: this task ends before then.
    slot->handOver([&ui, slot, message = o.message] { return loginFailed(ui, message); });
    co_return;
  }
}
#pragma GCC diagnostic pop

GridPtr loginCodeShown(UI& ui, const request::Reply& sent) {
  login::Login& login = *ui.login;
  const login::Outcome code = login::authCodeOutcome(sent, login);
  if (code.kind == login::Outcome::Kind::Failed) {
    ui.logger->error(code.message);
    return loginFailed(ui, code.message);
  }
  if (code.kind != login::Outcome::Kind::Done) {
    ui.logger->error(code.message, logger::Data("response", code.response));
    return loginFailed(ui, code.message);
  }
  ui.logger->info(code.message);

  auto qr = qrText(login.qrcodeUrl);
  if (!qr) {
    ui.logger->error(qr.error().text());
    return loginFailed(ui, qr.error().text());
  }
  // Too big for this terminal: the message, and the whole URL where it has room to wrap; the
  // code comes back once the terminal is large enough.
  const std::string shown = std::move(*qr);
  auto view = std::make_shared<QrView>(*ui.app, shown, shown, "\n\n" + login.qrcodeUrl);
  auto grid = contentLayout();
  grid->addItem(view, 1, 1, 1, 3);
  // The state and the URL stand in the gap above the code.
  auto state = centerText(loginState("waiting for scan", login.qrcodeUrl));
  state->setTextColor(c::Yellow);
  grid->addItem(state, 0, 0, 1, 5);

  // Esc ends the login: the poll stops at its next turn and never takes the screen.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto slot = Slot::make(
      ui,
      [&ui, cancelled] {
        *cancelled = true;
        ui.updateContent(ui.home());
      },
      "Esc cancel");

  // The poll works on its own copy of the login and the settings, so the loop never reads the
  // shared record while the interface may write it.
  auto poller = std::make_shared<login::Login>(login);
  poller->config = std::make_shared<config::Config>(*ui.config);
  auto session = std::make_shared<LoginPoll>(LoginPoll{std::move(poller), cancelled, slot, state});
  ui.loop->spawn(qrcodePollTask(ui, std::move(session)), "qrcodePoll");
  return slot->adopt(grid);
}

}  // namespace

GridPtr qrCodeLogin(UI& ui) {
  // Built here, on the interface thread, where the settings (the device id) may be read.
  net::HttpRequest code = login::build::LoginAuthCode(*ui.login);
  return ui.showWhenDone("Login", ui.login->client->send(std::move(code)),
                         [&ui](const request::Reply& sent) { return loginCodeShown(ui, sent); });
}

}  // namespace tui
