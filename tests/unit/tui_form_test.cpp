// Form values by label, and the save of an option form: all or nothing, with the refusal shown.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "tui/modes/health.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/recharge_screen.hpp"
#include "tui_test_screen.hpp"

namespace {

using tui::FormValue;
using tui_test::Screen;
namespace c = widgets::colors;

TEST(TuiGetFormData, ReadsEveryFieldKindByLabel) {
  widgets::Form form;
  form.addInputField("Input", "typed text", 10)
      .addCheckbox("Checked", true)
      .addCheckbox("Unchecked", false)
      .addDropDown("Chosen", {"default", "ignore", "force"}, 2)
      .addDropDown("Nothing chosen", {"default", "ignore"}, 7)
      .addTextView("Read only", "[red]tagged[-] text", 0, 0, true, false)
      .addInputField("Twice", "first", 10)
      .addInputField("Twice", "second", 10)
      .addButton("Save", [] {});
  const tui::FormData want = {
      {"Input", FormValue{std::string("typed text")}},
      {"Checked", FormValue{true}},
      {"Unchecked", FormValue{false}},
      {"Chosen", FormValue{2}},
      {"Nothing chosen", FormValue{-1}},
      {"Read only", FormValue{std::string("[red]tagged[-] text")}},
      {"Twice", FormValue{std::string("second")}},
  };
  EXPECT_EQ(tui::getFormData(form), want);
}

// A field of a kind that has no value to give.
class Gauge : public widgets::FormItem {
 public:
  Gauge() : FormItem("Gauge") {}
  widgets::FormItemKind kind() const override { return widgets::FormItemKind::TextView; }
  widgets::FormValue value() const override { return widgets::Unsupported{}; }

 protected:
  int fieldWidth(int available) const override { return available; }
  void drawField(widgets::Canvas&, const widgets::Rect&, bool) override {}
  Move key(const widgets::KeyEvent&) override { return Move::Ignored; }
};

TEST(TuiGetFormData, AnUnsupportedKindReadsAsAFixedText) {
  EXPECT_EQ(tui::fieldValue(Gauge{}), FormValue{std::string("Unsupported field type")});
}

// An option form as the mode screens build it: bound fields, Save and the red line.
struct OptionForm {
  std::shared_ptr<widgets::Form> form = std::make_shared<widgets::Form>();
  tui::TextViewPtr error = tui::errorLine();
  bool saved = false;
  tui::UI::Saved result = tui::UI::Saved::Refused;

  OptionForm(Screen& s, const std::string& count, const std::string& start,
             const std::string& end) {
    form->addInputField("Count", count, 10)
        .addInputField("Coupon Use Start", start, 10)
        .addInputField("Coupon Use End", end, 10)
        .addCheckbox("Detect Act Basic", true)
        .addButton("Save", [this, &s] {
          result = s.ui->saveForm(*form, *error);
          saved = result == tui::UI::Saved::AsTyped;
        });
    s.ui->updateContent(tui::formLayout(form, "Options", error));
    s.settle();
  }
  void save(Screen& s) {
    form->getButton(0)->press();
    s.settle();
  }
};

TEST(TuiSaveForm, ARefusedFieldKeepsTheFormAndChangesNothing) {
  struct Case {
    const char* what;
    const char* count;
    const char* shown;  // what the red line says
  };
  const Case cases[] = {
      {"letters", "abc", "\"Count\": not a whole number: \"abc\""},
      {"empty", "", "\"Count\": empty; must be at least 1 (0 means 1)"},
      {"blank inside", "1 2", "\"Count\": not a whole number: \"1 2\""},
      {"too large", "99999999999999999999", "\"Count\": too large"},
      {"below the range", "-3", "\"Count\": must be at least 1 (0 means 1), got -3"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Screen s;
    const config::Config before = *s.ui->config;
    const std::string fileBefore = tui_test::readFile(s.settingsPath());
    ASSERT_FALSE(fileBefore.empty());

    OptionForm f(s, cs.count, "100", "50");
    f.save(s);
    EXPECT_FALSE(f.saved);
    // Nothing applied, not even the valid fields before or after the bad one.
    EXPECT_EQ(*s.ui->config, before);
    EXPECT_EQ(tui_test::readFile(s.settingsPath()), fileBefore);
    // The form stays, with the refusal in red under it.
    const auto at = s.backend->find(cs.shown);
    ASSERT_TRUE(at.has_value()) << s.backend->text();
    EXPECT_EQ(s.backend->cellAt(at->x, at->y).style.fg, c::Red);
    EXPECT_TRUE(s.backend->find("Coupon Use Start").has_value());
  }
}

// Every form's refusal reaches the log as an error record that carries the refusal's own words
// and nothing else of the form.
TEST(TuiFormRefusal, IsLoggedAtErrorLevelWithTheFieldAndTheText) {
  struct Case {
    const char* form;
    std::function<tui::GridPtr(tui::UI&)> open;
    const char* label;
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"an option form",
       [](tui::UI& ui) {
         return tui::modes::purchaseOption(ui, tui::modes::PurchaseForm::Flexible);
       },
       "Count", "12x", "\"Count\": not a whole number: \"12x\"; must be at least 1 (0 means 1)"},
      {"the recharge amount", [](tui::UI& ui) { return tui::recharge(ui); }, "CNY", "abc",
       "\"CNY\": the amount must be a whole number of at least 1 (got \"abc\")"},
      {"the health check option", [](tui::UI& ui) { return tui::modes::healthCheckOption(ui, {}); },
       "Draw Item Check Internal", "x", "Draw Item Check Internal: not a whole number"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.form);
    Screen s;
    s.ui->updateContent(cs.open(*s.ui));
    s.settle();
    auto form = std::dynamic_pointer_cast<widgets::Form>(s.ui->app->focus());
    ASSERT_TRUE(form);
    form->getFormItemByLabel(cs.label)->as<widgets::InputField>()->setText(cs.text);
    form->getButton(0)->press();  // Save
    s.ui->app->draw();            // what the key that presses it would have asked for
    s.settle();
    EXPECT_TRUE(s.backend->find(cs.logged).has_value()) << s.backend->text();

    std::vector<nlohmann::json> errors;
    std::istringstream log(s.logText());
    for (std::string line; std::getline(log, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record["level"] == "ERROR") errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), 1u) << s.logText();
    EXPECT_EQ(errors[0]["msg"], cs.logged);
    EXPECT_EQ(errors[0].size(), 4u) << errors[0];  // level, ts, caller, msg
  }
}

TEST(TuiSaveForm, AGoodSaveAppliesEverythingAndWritesTheFile) {
  Screen s;
  OptionForm f(s, "abc", "100", "50");
  f.save(s);
  ASSERT_FALSE(f.saved);
  // Corrected, the next save stores everything; a 0 stored as 1 and an end below its start
  // raised are put back into their fields and said on the form, which stays.
  auto field = [&f](const char* label) {
    return f.form->getFormItemByLabel(label)->as<widgets::InputField>();
  };
  field("Count")->setText("0");
  f.save(s);
  EXPECT_EQ(f.result, tui::UI::Saved::WithChanges);
  EXPECT_EQ(s.ui->config->Purchase.Count, 1);
  EXPECT_EQ(s.ui->config->Purchase.CouponUse.Start, 100);
  EXPECT_EQ(s.ui->config->Purchase.CouponUse.End, 101);
  EXPECT_TRUE(s.ui->config->Purchase.Detect.ActBasic);
  auto onDisk = config::Read(s.settingsPath());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(*onDisk, *s.ui->config);
  EXPECT_EQ(field("Count")->text(), "1");
  EXPECT_EQ(field("Coupon Use End")->text(), "101");
  for (const char* said : {"\"Count\" 0 became 1", "\"Coupon Use End\" 50 became 101"})
    EXPECT_NE(f.error->text().find(said), std::string::npos) << f.error->text();
  // Longer than the box is wide, it wraps: its start and its end both show, in yellow.
  for (const char* part : {"Saved with changes", "became 101"}) {
    const auto at = s.backend->find(part);
    ASSERT_TRUE(at.has_value()) << part << "\n" << s.backend->text();
    EXPECT_EQ(s.backend->cellAt(at->x, at->y).style.fg, c::Yellow);
  }
  EXPECT_FALSE(s.backend->find("not a whole number").has_value());

  // As shown, the form saves as typed and the line goes.
  f.save(s);
  EXPECT_TRUE(f.saved);
  EXPECT_EQ(f.error->text(), "");
  struct stat st {};
  ASSERT_EQ(::stat(s.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TuiSaveForm, AFailedWriteIsShownLoggedAndAppliesNothing) {
  Screen s;
  // The settings path now runs through a regular file: no write can succeed, even as root.
  const std::string blocker = (s.dir / "not-a-directory").string();
  std::ofstream(blocker) << "x";
  s.ui->fileName = blocker + "/config.yaml";
  const config::Config before = *s.ui->config;

  OptionForm f(s, "5", "1", "2");
  f.save(s);
  EXPECT_FALSE(f.saved);
  EXPECT_EQ(*s.ui->config, before);
  EXPECT_NE(f.error->text(), "");
  EXPECT_NE(f.error->text().find("not-a-directory"), std::string::npos) << f.error->text();
  const std::string log = s.logText();
  EXPECT_NE(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  EXPECT_NE(log.find("not-a-directory"), std::string::npos) << log;
}

}  // namespace
