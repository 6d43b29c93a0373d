// The play activities without the network: prices, schedules, the rank window, and what the
// package list and the details forms show.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/modes/card_activity.hpp"
#include "tui/modes/monopoly.hpp"
#include "tui/modes/play_screens.hpp"
#include "tui/run/play.hpp"
#include "tui/run/rank_monitor.hpp"
#include "tui/run/volley.hpp"
#include "tui_test_screen.hpp"

namespace {

namespace run = tui::run;

TEST(PlayPrices, HundredthsShowWithTwoDecimalsExactly) {
  struct Case {
    int64_t price, count;
    const char* shown;
  };
  const Case cases[] = {
      {17900, 2, "358.00"},
      {600, 3, "18.00"},
      {1990, 1, "19.90"},
      {5, 1, "0.05"},
      {-250, 1, "-2.50"},
      {0, 7, "0.00"},
      // The product passes 64 bits: shown, not wrapped.
      {INT64_MAX, 100, "9223372036854775807.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(run::priceText(c.price, c.count), c.shown);
  }
  EXPECT_EQ(run::packageLine(600001, 1990, 5), "Goods ID: 600001, Price: 19.90, Buy Limit: 5");
}

TEST(PlaySchedules, DelaysAndWorkersOfTheRuns) {
  struct Case {
    const char* name;
    config::CardActivity s;
    std::size_t workers;
    int64_t first, last;
  };
  const Case cases[] = {
      {"-1000..1000 step 100 x2", {1, -1000, 1000, 100, 2}, 40, -1000, 900},
      {"0..1005 step 10", {1, 0, 1005, 10, 1}, 101, 0, 1000},
      {"start = end", {1, 500, 500, 100, 3}, 0, 0, 0},
      {"no threads", {1, 0, 1000, 100, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run::cardActivityRun({}, c.s);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->orders.size(), c.workers);
    if (c.workers == 0) continue;
    EXPECT_EQ(r->orders.front(), c.first);
    EXPECT_EQ(r->orders.back(), c.last);
    EXPECT_TRUE(std::is_sorted(r->orders.begin(), r->orders.end()));
  }

  auto m = run::monopolyRun({}, {1, 0, 300, 100, 1, 500, 3000, 500, 2});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->orders, (std::vector<int64_t>{0, 100, 200}));
  EXPECT_EQ(m->sweeps,
            (std::vector<int64_t>{500, 500, 1000, 1000, 1500, 1500, 2000, 2000, 2500, 2500}));

  // A step below 1 never ends: refused, naming the setting, however the settings got it.
  struct Bad {
    const char* name;
    runtime::Result<void> result;
    const char* label;
  };
  auto status = [](const auto& r) -> runtime::Result<void> {
    if (!r) return r.error();
    return {};
  };
  const Bad bad[] = {
      {"card interval 0", status(run::cardActivityRun({}, {1, 0, 100, 0, 1})),
       "\"Card Activity Order Interval\""},
      {"monopoly order interval -1", status(run::monopolyRun({}, {1, 0, 100, -1, 1, 0, 1, 1, 1})),
       "\"Monopoly Order Interval\""},
      {"monopoly sweep interval 0", status(run::monopolyRun({}, {1, 0, 100, 1, 1, 0, 1, 0, 1})),
       "\"Monopoly Sweep Interval\""},
      // Past the ceiling of every schedule: refused with the number of workers, not run empty.
      {"card activity 20 000 orders", status(run::cardActivityRun({}, {1, 0, 10000, 1, 2})),
       "\"Card Activity Order\": would make 20000 workers (at most 10000)"},
      {"monopoly 100 000 sweeps", status(run::monopolyRun({}, {1, 0, 100, 1, 1, 0, 100000, 1, 1})),
       "\"Monopoly Sweep\": would make 100000 workers (at most 10000)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.result.ok());
    EXPECT_NE(b.result.error().message.find(b.label), std::string::npos);
  }
}

// Which instants are handed over ahead, and how far: an instant whose hand-over would begin
// before an earlier instant had gone (its requests would leave with that instant's) fires at
// its own instant instead.
TEST(PlayVolleys, LeadGrowsWithTheWorkersAndNeverReachesBackToAnEarlierInstant) {
  const request::Request* a = reinterpret_cast<const request::Request*>(0x10);
  const request::Request* b = reinterpret_cast<const request::Request*>(0x20);
  using Workers = std::vector<std::pair<const request::Request*, std::int64_t>>;
  auto many = [](const request::Request* c, std::int64_t at, int n) {
    return Workers(static_cast<std::size_t>(n), {c, at});
  };
  auto join = [](Workers x, const Workers& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  struct Case {
    const char* name;
    Workers workers;
    std::vector<std::pair<std::int64_t, std::int64_t>> leads;  // instant, lead (0: none)
  };
  const Case cases[] = {
      {"one worker", {{a, 1000}}, {{1000, 4}}},
      {"300 on two clients, one instant",
       join(many(a, 1000, 200), many(b, 1000, 100)),
       {{1000, 9}}},
      {"1000 workers", many(a, 1000, 1000), {{1000, 23}}},
      {"instants 100 ms apart", {{a, 0}, {a, 100}, {b, 200}}, {{0, 4}, {100, 4}, {200, 4}}},
      {"instants 1 ms apart: only the first", {{a, 0}, {a, 1}, {a, 2}}, {{0, 4}, {1, 0}, {2, 0}}},
      {"a gap as long as the lead is too short",
       {{a, 0}, {b, 4}, {a, 9}},
       {{0, 4}, {4, 0}, {9, 4}}},
      {"the gap counts across clients", join(many(a, 0, 1), many(b, 8, 300)), {{0, 4}, {8, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tui::run::Volleys v(c.workers);
    for (const auto& [instant, lead] : c.leads) EXPECT_EQ(v.leadMs(instant), lead) << instant;
  }
}

TEST(RankWindow, TheHighestNumberDecides) {
  using run::RankStep;
  auto ranks = [](std::vector<int64_t> numbers) {
    std::vector<run::Rank> out;
    for (auto n : numbers) out.push_back({n, "x"});
    std::stable_sort(out.begin(), out.end(),
                     [](const run::Rank& a, const run::Rank& b) { return a.Number > b.Number; });
    return out;
  };
  struct Case {
    std::vector<int64_t> numbers;
    int64_t start, target;
    RankStep step;
  };
  const Case cases[] = {
      {{99, 98}, 100, 120, RankStep::Watch}, {{100}, 100, 120, RankStep::Act},
      {{119, 5}, 100, 120, RankStep::Act},   {{120}, 100, 120, RankStep::Reached},
      {{500}, 100, 120, RankStep::Reached},  {{}, 100, 120, RankStep::Watch},
      {{125}, 130, 120, RankStep::Reached},  {{110}, 130, 120, RankStep::Watch},
      {{120}, 120, 120, RankStep::Reached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.numbers) + " in [" + std::to_string(c.start) + ", " +
                 std::to_string(c.target) + ")");
    EXPECT_EQ(run::rankStep(ranks(c.numbers), c.start, c.target), c.step);
  }

  const auto read = run::readRanks(net::JsonReader(
      R"({"code":0,"data":{"rank":[{"number":7,"nickname":"甲"},{"number":9,"nickname":"乙"},)"
      R"({"number":8}]}})"));
  EXPECT_EQ(run::rankStatus(read), "NO.9\t乙\nNO.8\t\nNO.7\t甲\n");
  EXPECT_EQ(run::rankStatus({}), "");
  EXPECT_EQ(run::reachedText(120, 120), "Current number 120, target number 120");
}

// The "Price" row is the unit price times the buy count of the settings, in both activities.
TEST(PlayScreens, DetailsFormsPriceTheWholeOrder) {
  tui_test::Screen s;
  s.ui->config->Purchase.CardActivity = {2, -1000, 1000, 2, 100};
  tui::CardActivity card;
  card.ActivityID = 434200710217808;
  card.Name = "新年小会";
  card.PackageName = "小会礼包";
  card.Price = 17900;
  card.SkuID = 600001;
  s.ui->updateContent(tui::inContent(tui::modes::cardActivityInfoForm(*s.ui, card)));
  s.settle();
  EXPECT_TRUE(s.backend->find("358.00").has_value());
  EXPECT_TRUE(s.backend->find("(-1000~1000) * 100 / 2").has_value());

  s.ui->config->Purchase.Monopoly.Count = 3;
  tui::Monopoly mono;
  mono.Name = tui::modes::kMonopolyTitle;
  mono.Price = 600;
  s.ui->updateContent(tui::inContent(tui::modes::monopolyInfoForm(*s.ui, mono)));
  s.settle();
  EXPECT_TRUE(s.backend->find("18.00").has_value());
  EXPECT_TRUE(s.backend->find("新年大会").has_value());
}

// A schedule past the ceiling of every schedule is refused on the play forms with the number of
// workers it would make: nothing saved, no package list, instead of a run that never fires.
TEST(PlayScreens, SaveRefusesAScheduleOfMoreWorkersThanAnyMayMake) {
  struct Case {
    const char* name;
    std::function<tui::GridPtr(tui::UI&)> open;
    std::function<void(config::Purchase&)> settings;
    int tabsToSave;
    const char* refused;
  };
  const Case cases[] = {
      {"card activity orders", tui::modes::cardActivityOption,
       [](config::Purchase& p) {
         p.CardActivity = {1, 0, 10000, 1, 2};
       },
       6, "would make 20000 workers"},
      {"monopoly sweeps", tui::modes::MonopolyOption,
       [](config::Purchase& p) { p.Monopoly = {1, 0, 100, 10, 1, 0, 10001, 1, 1}; }, 10,
       "would make 10001 workers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui_test::Screen s;
    c.settings(s.ui->config->Purchase);
    const config::Purchase before = s.ui->config->Purchase;
    const std::string fileBefore = tui_test::readFile(s.settingsPath());
    s.ui->updateContent(c.open(*s.ui));
    s.settle();
    for (int i = 0; i < c.tabsToSave; ++i) s.press(widgets::Key::Tab);
    s.press(widgets::Key::Enter);
    EXPECT_TRUE(s.backend->find(c.refused).has_value()) << "no red line with the workers";
    EXPECT_FALSE(s.backend->find("Spu ID").has_value()) << "the form was taken";
    EXPECT_EQ(s.ui->config->Purchase, before);
    EXPECT_EQ(tui_test::readFile(s.settingsPath()), fileBefore);
  }
}

// Packages by price, lowest first, equal prices in reply order; the shortcuts run on past "9"
// with ":" and ";"; a shortcut chooses the package it is shown with.
TEST(PlayScreens, PackageListSortsByPriceWithShortcutsFromZero) {
  tui_test::Screen s;
  std::vector<tui::modes::PackageRow> rows;
  for (int i = 0; i < 12; ++i)
    rows.push_back({"包" + std::to_string(i), 1000 + i, (12 - i) * 100, 1});
  rows.push_back({"同价", 2000, 1200, 1});  // the same price as 包0, after it in the reply
  std::vector<std::size_t> chosen;
  s.ui->updateContent(tui::modes::packageSelection(
      tui::modes::packageTitle("", 1, 0), rows, [&](std::size_t i) { chosen.push_back(i); },
      [] {}));
  s.settle();
  EXPECT_TRUE(s.backend->find(" Activity ID: 1 Spu ID: 0").has_value());
  EXPECT_TRUE(s.backend->find("Goods ID: 1011, Price: 1.00, Buy Limit: 1").has_value());
  s.press(U'0');
  s.press(U':');  // the eleventh: 包1 (11.00)
  s.press(U';');  // the twelfth: 包0 (12.00), before 同价 of the same price
  s.press(U'<');
  EXPECT_EQ(chosen, (std::vector<std::size_t>{11, 1, 0, 12}));
}

}  // namespace
