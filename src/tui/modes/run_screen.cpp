#include "tui/modes/run_screen.hpp"

#include <atomic>
#include <utility>

#include "tui/run/address_display.hpp"

namespace tui::modes {

namespace {

class UiRunView : public run::RunView {
 public:
  UiRunView(UI& ui, RunScreenBuilder screen) : ui_(ui), screen_(std::move(screen)) {}
  void showResult(const std::string& text) override { show(text); }
  void showCards(const std::string& text) override { show(text); }

 private:
  void show(const std::string& text) {
    // Built on the interface thread, where the run fields it shows are written.
    ui_.app->queueUpdateDraw([this, text] { ui_.updateContent(screen_(text, true)); });
  }
  UI& ui_;
  RunScreenBuilder screen_;
};

}  // namespace

namespace {

// One ranking's lines onto the screen this display put up last (`shown`, interface thread
// only); false once that screen is gone or a newer run has its own display.
asio::awaitable<bool> showLines(UI& ui, std::shared_ptr<GridPtr> shown, std::uint64_t generation,
                                RunScreenBuilder rebuild, std::string lines) {
  if (ui.runGeneration != generation) co_return false;
  auto still = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> apply = [&ui, shown, rebuild, still, lines = std::move(lines)] {
    if (ui.content != *shown) {
      *still = false;
      return;
    }
    *shown = rebuild(lines, false);
    ui.updateContent(*shown);
  };
  co_await ui.onUi(std::move(apply));
  co_return still->load() && ui.runGeneration == generation;
}

}  // namespace

GridPtr detailsScreen(const std::string& title, std::shared_ptr<widgets::Form> details,
                      int detailRows, const std::string& caption, const std::string& status,
                      bool centred) {
  auto box = std::make_shared<widgets::Grid>();
  box->setRows({1, detailRows, 1, 0}).setColumns({0}).setBorders(true);
  box->addItem(centerText(title), 0, 0);
  box->addItem(std::move(details), 1, 0, 1, 1, 0, 0, true);
  box->addItem(centerText(caption), 2, 0);
  auto text = centred ? centerText(status) : leftText(status);
  text->setTextColor(widgets::colors::Yellow);
  box->addItem(text, 3, 0);
  return inContent(box);
}

void followAddresses(UI& ui, GridPtr waiting, RunScreenBuilder rebuild) {
  const std::uint64_t generation = ++ui.runGeneration;
  auto shown = std::make_shared<GridPtr>(std::move(waiting));
  std::function<asio::awaitable<bool>(std::string)> show =
      [&ui, shown, generation, rebuild = std::move(rebuild)](std::string lines) {
        return showLines(ui, shown, generation, rebuild, std::move(lines));
      };
  ui.loop->spawn(run::followRankings(*ui.ipResults, std::move(show)), "addressDisplay");
}

std::unique_ptr<run::RunView> makeRunView(UI& ui, RunScreenBuilder screen) {
  return std::make_unique<UiRunView>(ui, std::move(screen));
}

}  // namespace tui::modes
