/*
 * Builds the list of modes from one table and turns a choice into the next screen. Each row pairs
 * a shortcut key and two texts with a function that builds a screen; picking the row calls it and
 * hands the result to the UI, so a mode's screen is not built before that. The rows for '0', '1'
 * and '4' share one form builder and differ in the form they ask for.
 */
#include "tui/modes/menu.hpp"

#include "tui/modes/card_activity.hpp"
#include "tui/modes/card_monitor.hpp"
#include "tui/modes/health.hpp"
#include "tui/modes/monitoring.hpp"
#include "tui/modes/monopoly.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/modes/redemption.hpp"
#include "tui/modes/target_redemption.hpp"
#include "tui/modes/test_draw.hpp"

namespace tui::modes {

namespace {

struct ModeEntry {
  char32_t key;
  const char* main;
  const char* secondary;
  GridPtr (*open)(UI&);
};

const ModeEntry kModes[] = {
    {U'0', "flexible Mode", "通兑券下单",
     [](UI& ui) { return purchaseOption(ui, PurchaseForm::Flexible); }},
    {U'1', "basic Mode", "b 币下单",
     [](UI& ui) { return purchaseOption(ui, PurchaseForm::Bcoin); }},
    {U'2', "item Collection", "典藏卡领取", collectDrawOption},
    {U'3', "item Collection target", "典藏卡领取 (蹲号)", collectDrawTargetOption},
    {U'4', "test Order", "用券测试",
     [](UI& ui) { return purchaseOption(ui, PurchaseForm::TestOrder); }},
    {U'5', "test Draw", "抽卡测试", testDrawItemSelection},
    {U'6', "Card Activity", "小会活动", cardActivityOption},
    {U'7', "Card Activity Monitor B-coin", "小会蹲号(b币)", cardActivityMonitorBCoinOption},
    {U'8', "Card Activity Monitor Coupon", "小会蹲号(积分)", cardActivityMonitorBalanceOption},
    {U'9', "Monopoly Activity", "大会活动", MonopolyOption},
    {U'a', "Monitoring Mode", "监控模式", MonitorModeOption},
    {U'b', "Health Check", "延迟检测", healthCheck},
};

}  // namespace

GridPtr modeMenu(UI& ui) {
  auto list = std::make_shared<widgets::List>();
  // The callback keeps a reference to its row, which works because kModes has static storage and
  // outlives the list.
  for (const auto& e : kModes)
    list->addItem(e.main, e.secondary, e.key, [&ui, &e] { ui.updateContent(e.open(ui)); });
  auto screen = listLayout(list, "Mode Guide");
  ui.setBack(
      screen, [&ui] { ui.updateContent(ui.home()); }, "Esc home");
  return screen;
}

}  // namespace tui::modes
