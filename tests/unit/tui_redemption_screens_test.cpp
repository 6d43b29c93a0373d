// The two redemption modes on the headless backend: their forms, the refusals of their Save, the
// details screen rows, the card labels, and the pace rule of the watch.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/modes/menu.hpp"
#include "tui/modes/redemption.hpp"
#include "tui/modes/target_redemption.hpp"
#include "tui/run/redemption.hpp"
#include "tui/run/target_redemption.hpp"
#include "tui_test_screen.hpp"

namespace {

using tui_test::Screen;
namespace run = tui::run;
using K = widgets::FormItemKind;

// The returned form is the one that has the application's focus, so a test that uses this helper
// also proves that its screen took the focus. A failed cast throws instead of returning null;
// gtest reports the exception as a failure of that test.
std::shared_ptr<widgets::Form> focusedForm(Screen& s) {
  auto form = std::dynamic_pointer_cast<widgets::Form>(s.ui->app->focus());
  if (!form) throw std::runtime_error("the form does not have the focus");
  return form;
}

struct Field {
  std::string label;
  K kind;
  std::string value;
  int width;  // input fields only
  // Member-wise equality is what lets EXPECT_EQ compare whole vectors of fields, order included.
  bool operator==(const Field&) const = default;
};

// Flattens the form's items in display order. An item that is not an input field gets an empty
// value and width 0, so for a text view only the label and the kind are really compared, not the
// text it shows.
std::vector<Field> fields(const widgets::Form& form) {
  std::vector<Field> out;
  for (int i = 0; i < form.getFormItemCount(); ++i) {
    const widgets::FormItem* item = form.getFormItem(i);
    const auto* input = item->as<widgets::InputField>();
    out.push_back(
        {item->label(), item->kind(), input ? input->text() : "", input ? input->width() : 0});
  }
  return out;
}

TEST(TuiRedemptionForms, MenuKeysOpenTheFormsWithTheirFieldsAndDefaults) {
  struct Case {
    char32_t key;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {U'2', {{"Act ID", K::InputField, "", 15}, {"Start Time", K::InputField, "", 15}}},
      {U'3',
       {{"Act ID", K::InputField, "", 15},
        {"Lottery ID", K::InputField, "", 15},
        {"Proxy URL", K::InputField, "socks5://127.0.0.1:10808", 25},
        {"Clients", K::InputField, "40", 5},
        {"Slow Mode", K::InputField, "100", 5},
        {"Fast Mode", K::InputField, "20", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.key));
    // A new screen for each case keeps focus, log and relays of one case out of the next.
    Screen s;
    s.ui->updateContent(tui::modes::modeMenu(*s.ui));
    s.settle();
    s.press(c.key);
    EXPECT_NE(s.backend->text().find("Collect Draw Option"), std::string::npos);
    auto form = focusedForm(s);
    EXPECT_EQ(fields(*form), c.fields);
    // Must be an ASSERT: button 1 is pressed next and has to exist.
    ASSERT_EQ(form->getButtonCount(), 2);
    // Cancel leads back to the mode menu.
    form->getButton(1)->press();
    s.settle();
    EXPECT_NE(s.backend->text().find("Mode Guide"), std::string::npos);
  }
}

// Text that is not a decimal integer, or a count or pace below 1, stays on the form with a red
// line that names the field and an error record; nothing is sent and no relay is made.
TEST(TuiRedemptionForms, SaveRefusesBadNumbersOnTheForm) {
  struct Case {
    bool target;  // which option form
    const char* label;
    const char* text;
  };
  // Clients has an upper limit as well, since 100000 is refused. The last Fast Mode text is 2^63,
  // one more than a signed 64-bit integer holds, so it covers overflow.
  const Case cases[] = {
      {false, "Act ID", ""},        {false, "Act ID", "12 3"},
      {false, "Start Time", "now"}, {true, "Act ID", "x1"},
      {true, "Lottery ID", ""},     {true, "Clients", "0"},
      {true, "Clients", "100000"},  {true, "Slow Mode", "0"},
      {true, "Fast Mode", "-20"},   {true, "Fast Mode", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " = " + c.text);
    Screen s;
    s.ui->updateContent(c.target ? tui::modes::collectDrawTargetOption(*s.ui)
                                 : tui::modes::collectDrawOption(*s.ui));
    s.settle();
    auto form = focusedForm(s);
    // Valid ids go in first, so that an empty id cannot be refused in place of the field under
    // test. The form without a Lottery ID returns null for that label and is skipped.
    for (const char* label : {"Act ID", "Lottery ID"})
      if (auto* item = form->getFormItemByLabel(label))
        item->as<widgets::InputField>()->setText("100001");
    // Has to come after the ids: when the case is about an id, its bad text must replace 100001.
    form->getFormItemByLabel(c.label)->as<widgets::InputField>()->setText(c.text);
    form->getButton(0)->press();
    // Draw again before reading the backend, so that the text holds what the button press put on
    // the form.
    s.ui->app->draw();
    s.settle();
    EXPECT_EQ(s.ui->app->focus(), form);
    const std::string shown = s.backend->text();
    // The quotes matter. The field's own label is on the screen without them, so only the error
    // line can match.
    EXPECT_NE(shown.find(std::string("\"") + c.label + "\""), std::string::npos) << shown;
    EXPECT_EQ(s.ui->relays->size(), 0u);
    EXPECT_NE(s.logText().find("\"level\":\"ERROR\""), std::string::npos);
  }
}

TEST(TuiRedemptionForms, TheTargetFormListsTheCardsAndRefusesABadTarget) {
  Screen s;
  run::TargetSession session;
  session.options.actId = 100001;
  session.options.lotteryId = 200001;
  run::TargetForm cards;
  cards.lotteryName = "第一弹";
  cards.cards = {{9001, run::cardLabel("初雪", 5, 3, 9001)},
                 {9002, run::cardLabel("星河", 5, 10, 9002)}};
  s.ui->updateContent(tui::modes::targetForm(*s.ui, session, cards));
  s.settle();
  auto form = focusedForm(s);
  // Three text views come first, then one input per card in the order of the list, each starting
  // at "0". The id at the end of the label ties an input to its card.
  EXPECT_EQ(fields(*form), (std::vector<Field>{
                               {"Activity ID", K::TextView, "", 0},
                               {"Lottery ID", K::TextView, "", 0},
                               {"Name", K::TextView, "", 0},
                               {"典藏卡: 初雪 (5/3) | 9001", K::InputField, "0", 10},
                               {"典藏卡: 星河 (5/10) | 9002", K::InputField, "0", 10},
                           }));
  // Only the second card gets bad text while the first keeps its valid "0", so one bad target is
  // enough to refuse the whole form.
  form->getFormItemByLabel("典藏卡: 星河 (5/10) | 9002")->as<widgets::InputField>()->setText("12a");
  form->getButton(0)->press();
  s.ui->app->draw();
  s.settle();
  EXPECT_EQ(s.ui->app->focus(), form);
  EXPECT_NE(s.backend->text().find("not a whole number: \"12a\""), std::string::npos)
      << s.backend->text();
  EXPECT_EQ(s.ui->engine->activeTasks(), 0u);  // no watch started
}

TEST(TuiRedemptionForms, TheDetailsScreenNumbersRowsByPosition) {
  Screen s;
  run::RedemptionDetails d;
  d.actId = 100001;
  d.lotteryId = 200001;
  d.actTitle = "冬日典藏";
  d.lotteryName = "第一弹";
  d.startTime = 1'700'000'000;
  // The number in "Collect_N" is the first member of the row. With 1 and 3 there, the screen must
  // show Collect_1 and Collect_3. Numbers taken from the index in the vector, or from the second
  // member, would give Collect_0 or Collect_2, which the last two checks rule out.
  d.rows = {{1, 2, "典藏卡·初雪", 4, 3}, {3, 4, "典藏卡·星河", 4, 10}};
  s.ui->updateContent(tui::modes::collectDrawDetails(d));
  s.settle();
  const std::string shown = s.backend->text();
  // The start time is formatted by the same helper the expectation calls, so the test does not
  // depend on the machine's time zone.
  const std::vector<std::string> texts = {"Collect Draw",
                                          "Collect_1",
                                          "典藏卡·初雪 (4/3)",
                                          "Collect_3",
                                          "典藏卡·星河 (4/10)",
                                          "冬日典藏",
                                          "第一弹",
                                          "200001",
                                          tui::localDateTime(1'700'000'000)};
  for (const auto& text : texts)
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  EXPECT_EQ(shown.find("Collect_0"), std::string::npos);
  EXPECT_EQ(shown.find("Collect_2"), std::string::npos);
}

TEST(TuiRedemptionCards, TheCollectIdComesFromAfterTheLastBar) {
  struct Case {
    std::string label;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {run::cardLabel("初雪", 1, 3, 9001), 9001},
      {run::cardLabel("a | b", 0, 0, 77), 77},  // a bar inside the name
      {"典藏卡: x (1/2) |", std::nullopt},
      {"典藏卡: x (1/2) | 12a", std::nullopt},
      {"Name", std::nullopt},
  };
  // The second label reads "典藏卡: a | b (0/0) | 77"; a split at the first bar would leave "b (0/0)
  // | 77", which is no number. Nothing after the bar, trailing letters or no bar at all give no
  // id.
  for (const auto& c : cases) EXPECT_EQ(run::collectIdOfLabel(c.label), c.id) << c.label;
  // The exact text is fixed here because the id is later read back out of the label.
  EXPECT_EQ(run::cardLabel("初雪", 1, 3, 9001), "典藏卡: 初雪 (1/3) | 9001");
}

// The pace follows the latest poll by start order that read the counts.
TEST(TuiRedemptionPace, FastWhileTheLatestPollSawACardTwoAway) {
  struct Report {
    // Numbers polls in the order they started, which can differ from the order in which they
    // report.
    std::uint64_t seq;
    bool near;
    bool fastAfter;
  };
  const std::vector<Report> reports = {
      {1, false, false}, {2, true, true},
      {4, true, true},   {3, false, true},  // poll 3 finished after poll 4: it says nothing new
      {5, false, false}, {6, true, true},
  };
  // One pace object takes all the reports, so the rows depend on each other and their order
  // matters. After poll 4 says near, the late "not near" of poll 3 is ignored because 3 is below
  // 4; poll 5 is newer and ends the fast pace.
  run::PollPace pace;
  EXPECT_FALSE(pace.fast());
  for (const auto& r : reports) {
    pace.report(r.seq, r.near);
    EXPECT_EQ(pace.fast(), r.fastAfter) << "after poll " << r.seq;
  }
}

}  // namespace
