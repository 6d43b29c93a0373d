// The recharge screens: the amount, the question before ordering, the payment code and its poll.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/timers.hpp"
#include "tui/qr_text.hpp"
#include "tui/recharge_screen.hpp"
#include "tui/shown_text.hpp"
#include "tui/slot.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

namespace {

// An amount in CNY as the B-coins it buys (one each), with two decimals as the wallet shows them.
std::string bcoins(int64_t amount) {
  return std::to_string(amount) + ".00 B-coins";
}

void submitRecharge(UI& ui, const widgets::Form& form, widgets::TextView& errorView);
/// Asks before the order: the amount, Enter orders, Esc goes back to the form.
GridPtr rechargeConfirm(UI& ui, int64_t amount);
GridPtr rechargeOrdered(UI& ui, const request::Reply& reply, int64_t amount);
asio::awaitable<void> rechargePollTask(UI& ui, std::string queryOrderParam,
                                       std::shared_ptr<Slot> payment);

GridPtr rechargeForm(UI& ui, const std::string& amount) {
  auto form = std::make_shared<widgets::Form>();
  auto errorView = errorLine();
  form->addInputField("CNY", amount, 10);
  // The form lives as long as its screen; the buttons reach it without owning it.
  std::weak_ptr<widgets::Form> weakForm = form;
  form->addButton("Save", [&ui, weakForm, errorView] {
    if (auto f = weakForm.lock()) submitRecharge(ui, *f, *errorView);
  });
  form->addButton("Cancel", [&ui] { ui.updateContent(ui.home()); });
  return formLayout(form, "Recharge", errorView);
}

void submitRecharge(UI& ui, const widgets::Form& form, widgets::TextView& errorView) {
  const std::string text = formText(getFormData(form), "CNY");
  const auto amount = parseDataValueInt64(text);
  if (!amount || *amount < 1) {
    ui.refuseInput(errorView, "\"CNY\": the amount must be a whole number of at least 1 (got \"" +
                                  text + "\")");
    return;
  }
  errorView.setText("");
  ui.updateContent(rechargeConfirm(ui, *amount));
}

GridPtr rechargeConfirm(UI& ui, int64_t amount) {
  // Ordering makes a payment order at the service: asked first, with the amount in full.
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 0, 1}).setColumns({0, 0, 0}).setBorders(true);
  box->addItem(centerText("Recharge"), 0, 0, 1, 3);
  auto question =
      centerText("\nRecharge " + std::to_string(amount) + " CNY for " + bcoins(amount) +
                 "?\n\nOrder asks the service for a payment QR code; nothing is paid "
                 "until it is paid with the payment app.\n\nEnter orders \u00b7 Esc back");
  question->setTextColor(c::Yellow).setWordWrap(true);
  box->addItem(question, 1, 0, 1, 3);
  auto order = std::make_shared<widgets::Button>("Order", [&ui, amount] {
    ui.showWhenDone(
        "Recharge", ui.request->RequestRecharge(amount),
        [&ui, amount](const request::Reply& reply) { return rechargeOrdered(ui, reply, amount); });
  });
  box->addItem(order, 2, 0, 1, 1, 0, 0, true);
  box->addItem(
      std::make_shared<widgets::Button>(
          "Back", [&ui, amount] { ui.updateContent(rechargeForm(ui, std::to_string(amount))); }),
      2, 2, 1, 1);
  return inContent(box);
}

GridPtr rechargeOrdered(UI& ui, const request::Reply& reply, int64_t amount) {
  if (!reply) {
    ui.logger->error(reply.error().text());
    return ui.homeSaying("Recharge failed: " + reply.error().text(), c::Red);
  }
  const std::string body(net::trim(reply->body));
  const net::JsonReader j(body);
  const std::string codeUrl = j.text("data.code.codeUrl");
  auto qr = codeUrl.empty() ? runtime::Result<std::string>(runtime::Error{"recharge", "no URL"})
                            : qrText(codeUrl);
  if (!qr) {
    ui.logger->error("充值订单创建失败", logger::Data("response", body));
    // Why it was refused, in the service's words ("not logged in", say).
    std::string why = j.text("message");
    if (why.empty()) why = codeUrl.empty() ? "no payment URL in the reply" : qr.error().message;
    return ui.homeSaying(
        "Recharge refused: " + why + " (code " + std::to_string(j.integer("code")) + ")", c::Red);
  }

  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, 2, 25, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText("Recharge"), 0, 0);
  // The state, and the URL as text for a terminal too small for the code.
  auto state =
      centerText("Pay " + std::to_string(amount) + " CNY for " + bcoins(amount) +
                 ": waiting for payment \u00b7 Esc home (the order stays open)\n" + codeUrl);
  state->setTextColor(c::Yellow);
  box->addItem(state, 1, 0);
  // The code counts with the lines around it; a resize brings it back or hides it.
  box->addItem(std::make_shared<QrView>(*ui.app, "\n" + *qr, "\n" + *qr + "\n\n\n\n", ""), 2, 0);
  auto raw = std::make_shared<widgets::TextView>();
  raw->setText(shownReply(body)).setTextColor(c::Green);
  box->addItem(raw, 3, 0, 1, 1, 0, 0, true);
  auto payment = Slot::make(
      ui, [&ui] { ui.updateContent(ui.home()); }, "Esc home");
  GridPtr screen = payment->adopt(inContent(box));
  ui.loop->spawn(rechargePollTask(ui, j.text("data.queryOrderParam"), payment), "queryOrder");
  return screen;
}

asio::awaitable<void> rechargePollTask(UI& ui, std::string queryOrderParam,
                                       std::shared_ptr<Slot> payment) {
  for (;;) {
    co_await runtime::sleepFor(*ui.localClock, ui.periods.rechargePoll);
    auto reply = co_await ui.request->QueryOrderV2(queryOrderParam);
    if (!reply) {
      ui.logger->error(reply.error().text());
      co_return;  // the payment screen stays
    }
    if (net::JsonReader(reply->body).integer("data.status") == 4) {
      // Home with the news, unless the user already went elsewhere; the header's wallet and
      // the line under the menu show the new balance once the account status is in.
      // The build holds the slot until it has run: this task ends before then.
      payment->handOver([&ui, payment] {
        ui.expectPaidBalance();
        return ui.homeSaying("Recharge paid: new balance coming...", c::Green);
      });
      ui.updateUserInfo();
      co_return;
    }
  }
}

}  // namespace

GridPtr recharge(UI& ui) {
  return rechargeForm(ui, "1");
}

}  // namespace tui
