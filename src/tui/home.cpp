// The home screen: the menu, what keeps the program from working, and this session's runs.

#include <filesystem>
#include <utility>

#include "config/file.hpp"
#include "tui/login_screen.hpp"
#include "tui/modes/menu.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/recharge_screen.hpp"
#include "tui/slot.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

GridPtr UI::home() {
  return homeWith(std::nullopt);
}

GridPtr UI::homeSaying(const std::string& text, widgets::Color color) {
  return homeWith(Note{text, color});
}

std::vector<UI::Note> UI::startNotes() const {
  std::vector<Note> notes;
  if (!profileFound) {
    notes.push_back({"No service.yaml in " +
                         std::filesystem::path(profileFile).parent_path().string() +
                         ": create it with app_key, app_secret and aurora_key, then restart salvo",
                     c::Red});
  } else if (const auto missing =
                 profile ? service::missingSigningValues(*profile) : std::vector<std::string>{};
             !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    const std::string file = profileFile.empty() ? "service.yaml" : profileFile;
    notes.push_back({file + " lacks " + names + ": add them there, then restart salvo", c::Red});
  }
  // Asked of the file each time: a save (or the user's chmod) ends it.
  if (const std::string mode = config::OpenToOthers(fileName); !mode.empty())
    notes.push_back({fileName + " is open to other users (mode " + mode +
                         ") and holds the account's cookies: the next save writes it 0600",
                     c::Yellow});
  switch (account) {
    case Account::LoggedOut:
      notes.push_back({"Not logged in: press 1 to log in", c::Yellow});
      break;
    case Account::Unreachable:
      notes.push_back({"Account status unknown (" + accountTrouble +
                           "): check the network, or press 1 to log in",
                       c::Yellow});
      break;
    default:
      break;
  }
  return notes;
}

namespace {

// A line of the home screen in its colour, as colour tags (its own text shown as it is).
std::string tagged(const UI::Note& note) {
  const char* tag = note.color == c::Red ? "[red]" : note.color == c::Green ? "[green]" : "";
  return std::string(tag) + widgets::escapeTags(note.text) + (*tag ? "[-]" : "");
}

}  // namespace

GridPtr UI::homeWith(std::optional<Note> notice) {
  auto list = std::make_shared<widgets::List>();
  list->addItem("purchase", "卡片购买", U'0', [this] { updateContent(modes::modeMenu(*this)); });
  list->addItem("login", "登录操作", U'1', [this] { updateContent(qrCodeLogin(*this)); });
  list->addItem("recharge", "b 币充值", U'2', [this] { updateContent(recharge(*this)); });
  // Every run of this session, live or ended, newest first, each with its key to reopen it.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& shown = runs[runs.size() - 1 - i];
    // Past '9' the keys go on through ':' ';' '<' …, as the codes follow.
    list->addItem(shown->ended() ? "run (ended)" : "run", shown->homeLine(),
                  static_cast<char32_t>(U'3' + i),
                  [weak = std::weak_ptr<modes::RunScreens>(shown)] {
                    if (auto r = weak.lock()) r->reopen();
                  });
  }
  std::string lines;
  auto add = [&lines](const std::string& line) { lines += (lines.empty() ? "" : "\n") + line; };
  for (const Note& note : startNotes()) add(tagged(note));
  if (notice) {
    add(tagged(*notice));
  } else {
    // A run left with Esc goes on: say so, with where it stands as the screen was built.
    for (const auto& live : runs)
      if (const std::string line = live->inProgress(); !line.empty())
        add("Run in progress in the background:\n" + line);
  }
  homeNotice_ = std::move(notice);
  GridPtr screen;
  if (lines.empty()) {
    screen = listLayout(list, "Home");
  } else {
    // Yellow unless a line says otherwise.
    auto under = leftText(lines);
    under->setDynamicColors(true).setTextColor(c::Yellow).setWordWrap(true);
    screen = listLayout(list, "Home", under);
  }
  // Esc does nothing on the home screen: its slot has no way back.
  if (!homeSlot_) homeSlot_ = Slot::make(*this, nullptr, "");
  return homeSlot_->adopt(std::move(screen));
}

void UI::refreshHome() {
  if (homeSlot_ && homeSlot_->shown()) homeSlot_->show(homeWith(homeNotice_));
}

}  // namespace tui
