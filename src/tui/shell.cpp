// The shell around every screen: the frame and its log line, the keys and ways back, the switch
// of screens, the one way into the interface thread, and the working screen of those that wait
// for the network.

#include "tui/shell.hpp"

#include <future>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tui/slot.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace c = widgets::colors;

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

// Hands the builder to the working screen's slot without waiting for it: the loop never waits
// for the interface, and a user who has left the working screen gets no result.
asio::awaitable<void> finishWorking(std::shared_ptr<Slot> slot, GridPtr before,
                                    asio::awaitable<UI::ScreenBuilder> task) {
  UI::ScreenBuilder build = co_await std::move(task);
  // The build holds the slot until it has run: this task ends before then.
  slot->update([slot, before, build = std::move(build)]() -> GridPtr {
    GridPtr next = build ? build() : nullptr;
    return next ? next : before;
  });
}

}  // namespace

GridPtr UI::showWhenDone(std::string title, asio::awaitable<ScreenBuilder> task) {
  // The screen the user came from, as it is (a form keeps what was typed): where Cancel leads.
  GridPtr before = content ? content : home();
  // No way back of its own: Esc is the Cancel button, and the next screen keeps its own.
  auto slot = Slot::make(*this, nullptr, "");
  GridPtr working = workingScreen(title, [this, before] { updateContent(before); });
  slot->show(working);
  loop->spawn(finishWorking(slot, before, std::move(task)), std::move(title));
  return working;
}

}  // namespace tui
