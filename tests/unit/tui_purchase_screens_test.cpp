// The purchase screens on the headless backend: the mode forms' fields, widths and forced
// settings, the refusals of their Save, and the lottery lists.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/modes/purchase.hpp"
#include "tui/run/activity.hpp"
#include "tui_test_screen.hpp"

namespace {

using tui::modes::PurchaseForm;
using tui_test::Screen;
namespace run = tui::run;

// Comparison is defaulted so that whole field lists can be checked with one EXPECT_EQ: a missing,
// extra, reordered or resized field fails it.
struct Field {
  std::string label;
  widgets::FormItemKind kind;
  int width;  // input fields only; 0 otherwise
  bool operator==(const Field&) const = default;
};

// Puts a screen up and returns the form that took the focus. The screen must settle first, or the
// focus may still belong to the screen before. It throws instead of using ASSERT, which works only
// in functions returning void; gtest reports the exception as a failure of the test.
std::shared_ptr<widgets::Form> showForm(Screen& s, tui::GridPtr screen) {
  s.ui->updateContent(std::move(screen));
  s.settle();
  auto form = std::dynamic_pointer_cast<widgets::Form>(s.ui->app->focus());
  if (!form) throw std::runtime_error("the form does not have the focus");
  return form;
}

// Flattens a form into label, kind and width, in the order the form holds its items, so that the
// order is checked as well.
std::vector<Field> fields(const widgets::Form& form) {
  std::vector<Field> out;
  for (int i = 0; i < form.getFormItemCount(); ++i) {
    const widgets::FormItem* item = form.getFormItem(i);
    // The cast gives null for check boxes and drop-downs, which have no width to read; those
    // record 0, as the expected lists do.
    const auto* input = item->as<widgets::InputField>();
    out.push_back({item->label(), item->kind(), input ? input->width() : 0});
  }
  return out;
}

using K = widgets::FormItemKind;

// The full coupon form, shared by the flexible, dynamic and test order cases. The reliability case
// removes an entry by position, so a field added above the check boxes shifts that index.
const std::vector<Field> kFlexible = {
    {"Count", K::InputField, 5},
    {"Coupon Use Start", K::InputField, 5},
    {"Coupon Use End", K::InputField, 5},
    {"Coupon Use Interval", K::InputField, 5},
    {"Coupon Use Period Thread", K::InputField, 5},
    {"Fixed Draw Delay", K::InputField, 10},
    {"Stream Draw Start", K::InputField, 5},
    {"Stream Draw End", K::InputField, 5},
    {"Stream Draw Interval", K::InputField, 5},
    {"Stream Draw Period Thread", K::InputField, 5},
    {"Lock Normal Draw", K::Checkbox, 0},
    {"Detect Act Basic", K::Checkbox, 0},
    {"Detect Coupon Used", K::Checkbox, 0},
    {"Detect Coupon Usable", K::Checkbox, 0},
    {"Consume Slow Create Order", K::Checkbox, 0},
    {"Collection Mode", K::DropDown, 0},
};

// Opening a form is enough to set the mode of the plan: no button is pressed here. The test order
// form sets the same mode as the flexible one and differs from it in its title.
TEST(TuiModeForms, FieldsInOrderWithTheirWidthsAndTheModeEachSets) {
  Screen s;
  std::vector<Field> reliability = kFlexible;
  // Index 10 is "Lock Normal Draw", counting "Count" as 0. It is the one coupon field the
  // reliability form does not offer.
  reliability.erase(reliability.begin() + 10);
  const std::vector<Field> bcoin = {
      {"Count", K::InputField, 5},
      {"Create Order Start", K::InputField, 5},
      {"Create Order End", K::InputField, 5},
      {"Create Order Interval", K::InputField, 5},
      {"Create Order Period Thread", K::InputField, 5},
      {"Draw Delay", K::InputField, 5},
      {"Detect Act Basic", K::Checkbox, 0},
      {"Collection Mode", K::DropDown, 0},
  };
  struct Case {
    const char* name;
    PurchaseForm form;
    std::vector<Field> fields;
    run::PurchaseMode mode;
    const char* title;
  };
  const Case cases[] = {
      {"flexible", PurchaseForm::Flexible, kFlexible, run::PurchaseMode::CouponFlexible,
       "Flexible Mode Option"},
      {"reliability", PurchaseForm::Reliability, reliability, run::PurchaseMode::CouponReliability,
       "Reliability Mode Option"},
      {"dynamic", PurchaseForm::Dynamic, kFlexible, run::PurchaseMode::CouponDynamic,
       "Dynamic Mode Option"},
      {"bcoin", PurchaseForm::Bcoin, bcoin, run::PurchaseMode::Bcoin, "BCoin Mode Option"},
      {"test order", PurchaseForm::TestOrder, kFlexible, run::PurchaseMode::CouponFlexible,
       "Test Mode Option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One screen serves all cases, so the mode is cleared each time. Otherwise a form that set
    // nothing could pass on the mode left by the case before it.
    s.ui->plan.mode.reset();
    auto form = showForm(s, tui::modes::purchaseOption(*s.ui, c.form));
    EXPECT_EQ(fields(*form), c.fields);
    EXPECT_EQ(s.ui->plan.mode, c.mode);
    EXPECT_NE(s.backend->text().find(c.title), std::string::npos);
    // Stops here on a wrong count, since the next two lines index the buttons.
    ASSERT_EQ(form->getButtonCount(), 2);
    EXPECT_EQ(form->getButton(0)->label(), "Save");
    EXPECT_EQ(form->getButton(1)->label(), "Cancel");
  }
}

// The forms show the forced values, but only Save stores them: a Cancel leaves the settings
// and the file as they were, so a later Save of another form or a login cannot store them.
TEST(TuiModeForms, TheFormsShowTheForcedSettingsAndOnlySaveStoresThem) {
  Screen s;
  // A reference into the live settings, so the later checks through p see what the forms have done
  // to them.
  auto& p = s.ui->config->Purchase;
  // Each of these four values is the opposite of what the B-coin form forces. A form that wrote
  // its forced values on opening would therefore differ from the copy taken below.
  p.Draw.LockNormal = true;
  p.Detect.ActBasic = false;
  p.Detect.CouponUsed = true;
  p.Detect.CouponUsable = true;
  // A copy, not a reference: it has to keep the old values while the forms work on the live ones.
  const config::Config before = *s.ui->config;
  const std::string fileBefore = tui_test::readFile(s.settingsPath());

  auto form = showForm(s, tui::modes::purchaseOption(*s.ui, PurchaseForm::Bcoin));
  // The check box shows true while the setting behind it is still false.
  EXPECT_EQ(std::get<bool>(form->getFormItemByLabel("Detect Act Basic")->value()), true);
  EXPECT_EQ(*s.ui->config, before);
  form->getButton(1)->press();  // Cancel
  s.settle();
  EXPECT_EQ(*s.ui->config, before);
  EXPECT_EQ(tui_test::readFile(s.settingsPath()), fileBefore);

  // The reliability and dynamic forms show Lock Normal Draw off, and leave it alone until Save.
  form = showForm(s, tui::modes::purchaseOption(*s.ui, PurchaseForm::Dynamic));
  // LockNormal was set to true above, so the false shown here comes from the form and not from the
  // settings.
  EXPECT_EQ(std::get<bool>(form->getFormItemByLabel("Lock Normal Draw")->value()), false);
  EXPECT_TRUE(p.Draw.LockNormal);
  // Only the stored setting can be checked for this form, as its field list has no such check box.
  // The returned form is not needed.
  showForm(s, tui::modes::purchaseOption(*s.ui, PurchaseForm::Reliability));
  EXPECT_TRUE(p.Draw.LockNormal);
  EXPECT_EQ(*s.ui->config, before);
}

// Follows one Save all the way: typed text to settings, settings to file, settings to the
// schedules of the plan, and on to the next screen.
TEST(TuiModeForms, BcoinSaveForcesAppliesSavesAndBuildsItsSchedules) {
  Screen s;
  auto form = showForm(s, tui::modes::purchaseOption(*s.ui, PurchaseForm::Bcoin));
  // Fields are found by label, so this list does not depend on their order on the form.
  const std::pair<const char*, const char*> typed[] = {
      {"Count", "3"},
      {"Create Order Start", "-100"},
      {"Create Order End", "100"},
      {"Create Order Interval", "50"},
      {"Create Order Period Thread", "2"},
      {"Draw Delay", "300"},
  };
  for (const auto& [label, text] : typed)
    form->getFormItemByLabel(label)->as<widgets::InputField>()->setText(text);
  // The form opens with this box checked. Unchecking it tells a value that is only preset from one
  // that Save would force.
  form->getFormItemByLabel("Detect Act Basic")->as<widgets::Checkbox>()->setChecked(false);
  // Changed behind the form's back: Save forces them again.
  auto& p = s.ui->config->Purchase;
  p.Draw.LockNormal = true;
  p.Detect.CouponUsed = true;
  p.Detect.CouponUsable = true;
  form->getButton(0)->press();
  s.settle();

  // The B-coin form has no field for ConsumeSlowCreateOrder, so the expected value takes whatever
  // the settings hold and the comparison rests on the five typed numbers.
  const config::CreateOrder want{.Start = -100,
                                 .End = 100,
                                 .Interval = 50,
                                 .PeriodThread = 2,
                                 .DrawDelay = 300,
                                 .ConsumeSlowCreateOrder = p.CreateOrder.ConsumeSlowCreateOrder};
  EXPECT_EQ(p.CreateOrder, want);
  EXPECT_EQ(p.Count, 3);
  EXPECT_FALSE(p.Detect.ActBasic);  // the check box has the last word
  EXPECT_FALSE(p.Draw.LockNormal);
  EXPECT_FALSE(p.Detect.CouponUsed);
  EXPECT_FALSE(p.Detect.CouponUsable);

  // The file holds what the screen shows.
  auto saved = config::Read(s.settingsPath());
  // A failed read ends the test here with its error text, before the result is dereferenced below.
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->Purchase.CreateOrder, want);
  EXPECT_FALSE(saved->Purchase.Detect.ActBasic);
  EXPECT_FALSE(saved->Purchase.Draw.LockNormal);

  // Start counts and End does not: from -100 in steps of 50 the instants are -100, -50, 0 and 50.
  // Each appears twice for the two period threads, which makes eight orders.
  EXPECT_EQ(s.ui->plan.orders, (std::vector<int64_t>{-100, -100, -50, -50, 0, 0, 50, 50}));
  // The raw text reads (start~end) * threads / interval, so the 2 is the thread count and the 50
  // the step.
  EXPECT_EQ(s.ui->plan.rawOrders, "(-100~100) * 2 / 50");
  EXPECT_EQ(s.ui->plan.rawFixedDraws, "300");
  // This form has no stream draw fields, and the plan says so with "Nil".
  EXPECT_EQ(s.ui->plan.rawStreamDraws, "Nil");
  // A Save that succeeds leaves the form for the list of activities.
  EXPECT_NE(s.backend->text().find("Activity Selection"), std::string::npos);
}

// Each case spoils a single field of an otherwise untouched flexible form, so the refusal can only
// come from that field.
TEST(TuiModeForms, SaveRefusesBadInputOnTheFormAndChangesNothing) {
  struct Case {
    const char* label;
    const char* text;
  };
  // The cases cover trailing letters after a number, negative intervals, two numbers parted by two
  // spaces, and text with no number at all.
  const Case cases[] = {
      {"Count", "12x"},
      {"Coupon Use Interval", "-100"},
      {"Stream Draw Interval", "-1"},
      {"Fixed Draw Delay", "100  200"},
      {"Fixed Draw Delay", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " = " + c.text);
    // A fresh screen for each case keeps the settings, plan and messages of one refusal out of the
    // next.
    Screen s;
    const config::Config before = *s.ui->config;
    auto form = showForm(s, tui::modes::purchaseOption(*s.ui, PurchaseForm::Flexible));
    form->getFormItemByLabel(c.label)->as<widgets::InputField>()->setText(c.text);
    form->getButton(0)->press();
    s.settle();
    // Still on the form, which says why; neither the settings nor the schedules changed.
    EXPECT_EQ(s.ui->app->focus(), form);
    EXPECT_NE(s.backend->text().find(c.label), std::string::npos);
    // The groups are compared one by one, as the fields under test are spread over the coupon,
    // draw and count settings.
    EXPECT_EQ(s.ui->config->Purchase.CouponUse, before.Purchase.CouponUse);
    EXPECT_EQ(s.ui->config->Purchase.Draw, before.Purchase.Draw);
    EXPECT_EQ(s.ui->config->Purchase.Count, before.Purchase.Count);
    EXPECT_TRUE(s.ui->plan.orders.empty());
  }
}

// Checks the order the list is built in first, then that the widget shows that order and that a
// shortcut hands back the matching entry.
TEST(TuiLotteryList, EntriesInOrderWithShortcutsFromZeroAndTheDemoLast) {
  const int64_t now = 1'700'000'000;
  std::vector<tui::ActivityInfo> found;
  for (int i = 0; i < 11; ++i) {
    tui::ActivityInfo a;
    a.ActId = 1000 + i;
    a.ActTitle = "act";
    a.LotteryName = "pool";
    // Start times run against the ids: id 1000 starts at now + 600 and id 1010 at now + 590.
    // Sorting by start time must therefore reverse the input, which a list left unsorted would not
    // show.
    a.StartTime = now + 600 - i;  // later ids start earlier
    found.push_back(a);
  }
  // Sorting comes before the demonstration entry is added. The other way round, its early start
  // would move it to the front.
  const auto list = tui::run::withDemoActivity(tui::run::byStartTime(found), now);
  // Eleven found entries and the demonstration one. The checks below use front, back and index 10,
  // so a wrong size ends the test.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().ActId, 1010);
  EXPECT_EQ(list.back().ActId, 102319);  // the demonstration entry, though it starts first

  Screen s;
  std::vector<int64_t> chosen;
  s.ui->updateContent(tui::activitySelection(
      list, [&chosen](const tui::ActivityInfo& a) { chosen.push_back(a.ActId); }, [] {}));
  s.settle();
  auto view = std::dynamic_pointer_cast<widgets::List>(s.ui->app->focus());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->itemCount(), 12);
  EXPECT_EQ(view->shortcut(0), U'0');
  EXPECT_EQ(view->shortcut(9), U'9');
  // Shortcuts follow the character codes up from '0', and the two after '9' are ':' and ';'.
  EXPECT_EQ(view->shortcut(10), U':');
  EXPECT_EQ(view->shortcut(11), U';');
  EXPECT_NE(s.backend->text().find("Activity Selection"), std::string::npos);
  // An entry reads title, dash, lottery name, then the id in brackets.
  EXPECT_NE(s.backend->text().find("act-pool (1010)"), std::string::npos);

  // ':' stands for index 10, the last found entry before the demonstration one. After the sort
  // that is id 1000.
  s.press(U':');
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], list[10].ActId);
}

TEST(TuiLotteryList, TheTestListHasElevenPastLotteriesAMinuteAhead) {
  Screen s;
  s.ui->updateContent(tui::modes::testItemSelection(*s.ui));
  s.settle();
  auto view = std::dynamic_pointer_cast<widgets::List>(s.ui->app->focus());
  ASSERT_TRUE(view);
  // Index 10 is asked for next, which needs all eleven entries.
  ASSERT_EQ(view->itemCount(), 11);
  EXPECT_EQ(view->shortcut(10), U':');
  EXPECT_NE(s.backend->text().find("(113)"), std::string::npos);
}

// A schedule past the worker ceiling, typed or read from the file, is refused on the form with
// the number of workers it would make; nothing is stored and no worker is made.
TEST(TuiModeForms, SaveRefusesASchedulePastTheWorkerCeiling) {
  // A case sets its schedule by typing into the fields, through the settings the form opens with,
  // or not at all in one of the two; the last member is looked for in the log.
  struct Case {
    const char* name;
    PurchaseForm form;
    std::vector<std::pair<const char*, const char*>> typed;
    config::Purchase fromFile;
    const char* says;
  };
  // 172,800,000 instants times 10,000 threads make 1,728,000,000,000 workers. The count does not
  // fit 32 bits, and a list of that length could not be built, so the refusal has to come from
  // arithmetic alone.
  config::Purchase huge;
  huge.CreateOrder = {.Start = -86'400'000,
                      .End = 86'400'000,
                      .Interval = 1,
                      .PeriodThread = 10'000,
                      .DrawDelay = 0,
                      .ConsumeSlowCreateOrder = false};
  // The typed case is 100000 / 100 = 1000 instants times 10000 threads, so 10,000,000 workers. The
  // backslash in the expected texts is part of what the log holds: it writes the quotes around the
  // setting's name escaped.
  const Case cases[] = {
      {"typed",
       PurchaseForm::Flexible,
       {{"Coupon Use Start", "0"},
        {"Coupon Use End", "100000"},
        {"Coupon Use Interval", "100"},
        {"Coupon Use Period Thread", "10000"}},
       {},
       "Coupon Use\\\": would make 10000000 workers (at most 10000): (0~100000) * 10000 / 100"},
      {"stream draws",
       PurchaseForm::Dynamic,
       {{"Stream Draw End", "20000"}},
       {},
       "Stream Draw\\\": would make 20000 workers"},
      {"from the file", PurchaseForm::Bcoin, {}, huge, "would make 1728000000000 workers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    // The settings must be in place before the form opens, as the form takes its field contents
    // from them.
    s.ui->config->Purchase = c.fromFile;
    // One stream thread and a step of 1 ms turn the typed Stream Draw End of 20000 straight into
    // 20000 workers.
    s.ui->config->Purchase.Draw.StreamInterval = 1;
    s.ui->config->Purchase.Draw.StreamPeriodThread = 1;
    // Taken after the changes above, so it is the state a refused Save has to leave alone.
    const config::Config before = *s.ui->config;
    const std::string fileBefore = tui_test::readFile(s.settingsPath());
    auto form = showForm(s, tui::modes::purchaseOption(*s.ui, c.form));
    for (const auto& [label, text] : c.typed)
      form->getFormItemByLabel(label)->as<widgets::InputField>()->setText(text);
    form->getButton(0)->press();
    s.settle();
    EXPECT_EQ(s.ui->app->focus(), form);
    // The screen is searched for a short piece of the message only; the full wording is checked in
    // the log.
    EXPECT_NE(s.backend->text().find(": would make"), std::string::npos) << s.backend->text();
    EXPECT_NE(s.logText().find(c.says), std::string::npos) << s.logText();
    EXPECT_EQ(*s.ui->config, before);
    EXPECT_EQ(tui_test::readFile(s.settingsPath()), fileBefore);
    // Both schedules stay empty, so a refusal of the stream draws does not leave the coupon orders
    // behind in the plan.
    EXPECT_TRUE(s.ui->plan.orders.empty());
    EXPECT_TRUE(s.ui->plan.draws.empty());
  }
}

}  // namespace
