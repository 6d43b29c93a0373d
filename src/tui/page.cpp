// The menus; the login and recharge screens are in login_screen.cpp and recharge_screen.cpp.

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

}  // namespace tui
