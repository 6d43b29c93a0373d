// The menus, the QR-code login screen and its poll, and the recharge screens and their poll.

#include <utility>

#include "logger/logger.hpp"
#include "login/api.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/timers.hpp"
#include "tui/modes/menu.hpp"
#include "tui/qr_text.hpp"
#include "tui/shown_text.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

// ---- menus

GridPtr UI::home() {
  auto list = std::make_shared<widgets::List>();
  list->addItem("purchase", "卡片购买", U'0', [this] { updateContent(modes::modeMenu(*this)); });
  list->addItem("login", "登录操作", U'1', [this] { updateContent(qrCodeLogin()); });
  list->addItem("recharge", "b 币充值", U'2', [this] { updateContent(recharge()); });
  return listLayout(list, "Home");
}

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
  auto view = centerText(std::move(*qr));
  view->setDynamicColors(true);
  auto grid = contentLayout();
  grid->addItem(view, 1, 1, 1, 3);

  // The poll works on its own copy of the login and the settings, so the loop never reads the
  // shared record while the interface may write it.
  auto poller = std::make_shared<login::Login>(*login);
  poller->config = std::make_shared<config::Config>(*config);
  loop->spawn(qrcodePollTask(std::move(poller)), "qrcodePoll");
  return grid;
}

// Screens are built on the interface thread, inside the update that shows them. g++ 12 may
// destroy a temporary with a destructor twice when it is made inside a co_await expression, so
// these coroutines name such values before they await.

asio::awaitable<void> UI::qrcodePollTask(std::shared_ptr<login::Login> poller) {
  using Kind = login::Outcome::Kind;
  for (;;) {
    co_await runtime::sleepFor(*localClock, periods.loginPoll);
    net::HttpRequest poll = login::build::QrcodePoll(*poller);
    auto reply = co_await poller->client->send(std::move(poll));
    config::Config scratch;
    const login::Outcome o = login::pollOutcome(reply, scratch);
    if (o.kind == Kind::Pending) {
      logger->info(o.message, logger::Data("response", o.response));
      continue;
    }
    std::function<void()> show;
    if (o.kind == Kind::Done) {
      // Confirmed. The reply carries the cookies and tokens: it is never logged.
      logger->info(o.message);
      show = [this, confirmed = net::JsonReader(reply->body)] { finishLogin(confirmed.json()); };
    } else {
      if (o.kind == Kind::Refused)
        logger->error(o.message, logger::Data("response", o.response));
      else
        logger->error(o.message);
      show = [this, message = o.message] { applyContent(loginFailed(*this, message)); };
    }
    co_await onUi(std::move(show), true);
    if (o.kind == Kind::Done) {
      co_await runtime::sleepFor(*localClock, periods.statusAfterLogin);
      updateUserInfo();
    }
    co_return;
  }
}

void UI::finishLogin(const nlohmann::json& confirmed) {
  login::applyConfirmed(confirmed, *config);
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
    return home();
  }
  const std::string body(net::trim(reply->body));
  const net::JsonReader j(body);
  const std::string codeUrl = j.text("data.code.codeUrl");
  auto qr = codeUrl.empty() ? runtime::Result<std::string>(runtime::Error{"recharge", "no URL"})
                            : qrText(codeUrl);
  if (!qr) {
    logger->error("充值订单创建失败", logger::Data("response", body));
    return home();
  }

  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 25, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Recharge"), 0, 0);
  auto code = centerText("\n" + *qr);
  code->setDynamicColors(true);
  box->addItem(code, 1, 0);
  auto raw = std::make_shared<widgets::TextView>();
  raw->setText(shownReply(body)).setTextColor(c::Green);
  box->addItem(raw, 2, 0, 1, 1, 0, 0, true);
  loop->spawn(rechargePollTask(j.text("data.queryOrderParam")), "queryOrder");
  return inContent(box);
}

asio::awaitable<void> UI::rechargePollTask(std::string queryOrderParam) {
  for (;;) {
    co_await runtime::sleepFor(*localClock, periods.rechargePoll);
    auto reply = co_await request->QueryOrderV2(queryOrderParam);
    if (!reply) {
      logger->error(reply.error().text());
      co_return;  // the payment screen stays
    }
    if (net::JsonReader(reply->body).integer("data.status") == 4) {
      std::function<void()> show = [this] { applyContent(home()); };
      co_await onUi(std::move(show), true);
      updateUserInfo();
      co_return;
    }
  }
}

}  // namespace tui
