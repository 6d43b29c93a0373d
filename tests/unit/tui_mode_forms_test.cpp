// The monitoring and test draw forms refuse a field that is not a decimal integer: a red line
// that names it, an error record, the settings and their file as they were, the form still up.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tui/modes/card_activity.hpp"
#include "tui/modes/card_monitor.hpp"
#include "tui/modes/monitoring.hpp"
#include "tui/modes/monopoly.hpp"
#include "tui/modes/test_draw.hpp"
#include "tui_test_screen.hpp"

namespace {

TEST(ModeForms, AFieldThatIsNotAnIntegerIsRefusedOnTheForm) {
  struct Case {
    const char* name;
    std::function<tui::GridPtr(tui::UI&)> open;
    int tabsToField;  // from the first field
    const char* typed;
    int tabsToSave;  // from that field
    const char* title;
    const char* refused;  // the quoted label on the red line
    const char* next;     // what Save would have shown
  };
  const Case cases[] = {
      {"monitoring Times", tui::modes::MonitorModeOption, 4, "x", 2, "Monitor Mode Option",
       "\"Times\"", "Purchase Details"},
      {"monitoring End Time emptied", tui::modes::MonitorModeOption, 5, "", 1,
       "Monitor Mode Option", "\"End Time\"", "Purchase Details"},
      {"test draw delay", [](tui::UI& ui) { return tui::modes::testDrawDelaySetting(ui, {}); }, 1,
       "1.5", 6, "Test Draw Delay Setting", "\"Fixed Delay 2\"", "Test Draw Mode"},
      {"card activity id", tui::modes::cardActivityOption, 0, "x", 6, "Card Activity Option",
       "\"Activity ID\"", "Spu ID"},
      {"monopoly activity id emptied", tui::modes::MonopolyOption, 0, "", 10, "Monopoly Option",
       "\"Activity ID\"", "Spu ID"},
      {"B-coin monitor start number left empty", tui::modes::cardActivityMonitorBCoinOption, 1, "",
       6, "Card Activity Monitor Option", "\"Start Number\"", "waiting..."},
      {"balance monitor target number left empty", tui::modes::cardActivityMonitorBalanceOption, 3,
       "100", 2, "Card Activity Monitor Option", "\"Target Number\"", "waiting..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui_test::Screen s;
    const std::string fileBefore = tui_test::readFile(s.settingsPath());
    const config::Purchase before = s.ui->config->Purchase;
    s.ui->updateContent(c.open(*s.ui));
    s.settle();
    for (int i = 0; i < c.tabsToField; ++i) s.press(widgets::Key::Tab);
    if (std::string(c.typed).empty()) {
      for (int i = 0; i < 20; ++i) s.press(widgets::Key::Backspace);
    } else {
      for (const char* p = c.typed; *p; ++p) s.press(static_cast<char32_t>(*p));
    }
    for (int i = 0; i < c.tabsToSave; ++i) s.press(widgets::Key::Tab);
    s.press(widgets::Key::Enter);

    EXPECT_TRUE(s.backend->find(c.title).has_value());
    EXPECT_TRUE(s.backend->find(c.refused).has_value()) << "no red line naming the field";
    EXPECT_FALSE(s.backend->find(c.next).has_value()) << "the form was taken";
    EXPECT_EQ(s.ui->config->Purchase, before);
    EXPECT_EQ(s.ui->config->Purchase.CreateOrder.Interval, before.CreateOrder.Interval);
    EXPECT_EQ(tui_test::readFile(s.settingsPath()), fileBefore);
    const std::string log = s.logText();
    EXPECT_NE(log.find("\"level\":\"ERROR\""), std::string::npos);
    EXPECT_NE(log.find(std::string(c.refused).substr(1, std::string(c.refused).size() - 2)),
              std::string::npos);
  }
}

}  // namespace

// A settings file that never set the play intervals holds 0: Save takes it as 1, as every form
// takes an interval of 0, puts the 1 in the field and says so; the form stays until the next
// Save. A negative interval is refused with the rule.
TEST(ModeForms, PlayFormsTakeAZeroIntervalAsOneAndSaySo) {
  struct Case {
    const char* name;
    std::function<tui::GridPtr(tui::UI&)> open;
    int tabsToSave;
    const char* label;
  };
  const Case cases[] = {
      {"card activity", tui::modes::cardActivityOption, 6, "Card Activity Order Interval"},
      {"monopoly", tui::modes::MonopolyOption, 10, "Monopoly Order Interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui_test::Screen s;
    s.ui->updateContent(c.open(*s.ui));
    s.settle();
    auto form = std::dynamic_pointer_cast<widgets::Form>(s.ui->app->focus());
    ASSERT_TRUE(form);
    auto* interval = form->getFormItemByLabel(c.label)->as<widgets::InputField>();
    ASSERT_EQ(interval->text(), "0");
    for (int i = 0; i < c.tabsToSave; ++i) s.press(widgets::Key::Tab);
    s.press(widgets::Key::Enter);
    // As the log writes it, quotes escaped.
    const std::string said = "\\\"" + std::string(c.label) + "\\\" 0 became 1 (0 means 1)";
    EXPECT_NE(s.backend->text().find("Saved with changes"), std::string::npos) << s.backend->text();
    EXPECT_NE(s.logText().find(said), std::string::npos) << s.logText();
    EXPECT_EQ(interval->text(), "1");
    EXPECT_EQ(s.ui->app->focus(), form) << "the form was taken";

    interval->setText("-2");
    s.press(widgets::Key::Enter);
    const std::string refused =
        "\\\"" + std::string(c.label) + "\\\": must be 1–86400000 ms (0 means 1), got -2";
    EXPECT_NE(s.logText().find(refused), std::string::npos) << s.logText();
    EXPECT_EQ(s.ui->app->focus(), form);
  }
}
