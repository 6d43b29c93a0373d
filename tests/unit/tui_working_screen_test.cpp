// Screens that wait for the network: a working screen at once, the result built on the interface
// thread once the task on the loop is done, and a way back that drops the late result.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tui/modes/health.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/recharge_screen.hpp"
#include "tui_test_screen.hpp"

namespace {

using namespace std::chrono_literals;
using tui_test::Screen;
namespace c = widgets::colors;

// A task on the loop that ends only when the test opens its gate; what it hands back counts the
// calls of its builder and notes the thread they ran on.
struct GatedTask {
  std::shared_ptr<asio::steady_timer> gate;
  std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> built = std::make_shared<int>(0);
  std::shared_ptr<std::thread::id> builtOn = std::make_shared<std::thread::id>();

  explicit GatedTask(tui::UI& ui)
      : gate(std::make_shared<asio::steady_timer>(ui.loop->context(),
                                                  asio::steady_timer::time_point::max())) {}

  asio::awaitable<tui::UI::ScreenBuilder> run(tui::UI& ui, bool giveScreen) {
    return body(&ui, gate, reached, built, builtOn, giveScreen);
  }

  // Open the gate and return once the task has handed its builder on: the hand-off runs in the
  // same turn of the loop as the task's end, so one more turn after `reached` is enough.
  void open(tui::UI& ui) {
    asio::post(ui.loop->context(), [g = gate] { g->cancel(); });
    while (!reached->load()) std::this_thread::sleep_for(1ms);
    ui.loop->submit([]() -> asio::awaitable<void> { co_return; }()).get();
  }

 private:
  static asio::awaitable<tui::UI::ScreenBuilder> body(tui::UI* ui,
                                                      std::shared_ptr<asio::steady_timer> gate,
                                                      std::shared_ptr<std::atomic<bool>> reached,
                                                      std::shared_ptr<int> built,
                                                      std::shared_ptr<std::thread::id> builtOn,
                                                      bool giveScreen) {
    asio::error_code ec;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    reached->store(true);
    co_return [ui, built, builtOn, giveScreen]() -> tui::GridPtr {
      ++*built;
      *builtOn = std::this_thread::get_id();
      if (!giveScreen) return nullptr;
      return ui->messageScreen("Result", "the reply is in", c::Yellow, [] {});
    };
  }
};

TEST(TuiWorkingScreen, ShowsAtOnceThenTheResultBuiltOnTheInterfaceThread) {
  Screen s;
  GatedTask task(*s.ui);
  const tui::GridPtr working = s.ui->showWhenDone("Lottery", task.run(*s.ui, true));
  s.settle();
  // On screen before the task has ended, with the focus on its way back.
  EXPECT_EQ(s.ui->content, working);
  EXPECT_TRUE(s.backend->find("Lottery").has_value());
  EXPECT_TRUE(s.backend->find("Waiting for the service").has_value());
  auto cancel = std::dynamic_pointer_cast<widgets::Button>(s.ui->app->focus());
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->label(), "Cancel");
  EXPECT_EQ(*task.built, 0);

  task.open(*s.ui);
  s.settle();
  EXPECT_EQ(*task.built, 1);
  EXPECT_EQ(*task.builtOn, std::this_thread::get_id());  // the test thread runs the interface
  EXPECT_TRUE(s.backend->find("the reply is in").has_value());
  EXPECT_FALSE(s.backend->find("Waiting for the service").has_value());
}

TEST(TuiWorkingScreen, CancelGoesBackToTheScreenAsItWasAndTheLateResultIsDropped) {
  Screen s;
  const tui::GridPtr form = tui::recharge(*s.ui);
  s.ui->updateContent(form);
  s.settle();
  s.press(widgets::Key::End);
  s.backend->injectText("5");  // "15": typed, not saved
  s.settle();

  GatedTask task(*s.ui);
  s.ui->showWhenDone("Recharge", task.run(*s.ui, true));
  s.settle();
  s.press(widgets::Key::Enter);  // Cancel
  EXPECT_EQ(s.ui->content, form);
  auto fields = std::dynamic_pointer_cast<widgets::Form>(s.ui->app->focus());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->getFormItemByLabel("CNY")->value(), widgets::FormValue{std::string("15")});

  task.open(*s.ui);
  s.settle();
  EXPECT_EQ(*task.built, 0);
  EXPECT_EQ(s.ui->content, form);
  EXPECT_FALSE(s.backend->find("the reply is in").has_value());
}

TEST(TuiWorkingScreen, NoScreenFromTheBuilderLeadsBack) {
  Screen s;
  const tui::GridPtr home = s.ui->content;
  GatedTask task(*s.ui);
  s.ui->showWhenDone("Login", task.run(*s.ui, false));
  s.settle();
  ASSERT_NE(s.ui->content, home);
  task.open(*s.ui);
  s.settle();
  EXPECT_EQ(*task.built, 1);
  EXPECT_EQ(s.ui->content, home);
}

// The two lottery lists behind a working screen. The fixture's service is a refused port on
// loopback, so every scan finds nothing: the health check then lists nothing at all, the
// purchase list only its demonstration entry.
TEST(TuiWorkingScreen, TheScansListWhatTheyFoundAndOnlyThePurchaseAddsTheDemo) {
  struct Case {
    const char* name;
    tui::GridPtr (*open)(tui::UI&);
    int entries;
  };
  const Case cases[] = {
      {"health check", tui::modes::healthCheck, 0},
      {"purchase", tui::modes::purchaseItemSelection, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Screen s;
    s.ui->plan.mode = tui::run::PurchaseMode::CouponFlexible;
    // The working screen is in place when the call returns; the list can only follow on a
    // later turn of the interface.
    EXPECT_EQ(cs.open(*s.ui), s.ui->content);
    // Five refused pages take a moment on the loop; the interface keeps turning meanwhile.
    std::shared_ptr<widgets::List> list;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!list && std::chrono::steady_clock::now() < deadline) {
      s.settle();
      list = std::dynamic_pointer_cast<widgets::List>(s.ui->app->focus());
      if (!list) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(list) << s.backend->text();
    EXPECT_EQ(list->itemCount(), cs.entries);
    EXPECT_EQ(s.backend->find("演示").has_value(), cs.entries == 1);
    EXPECT_TRUE(s.backend->find("Activity Selection").has_value());
  }
}

}  // namespace
