#pragma once
/// What the card-activity and monopoly screens share: the package list, the details form and
/// the option form's checks.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "tui/run/play.hpp"
#include "tui/run/readiness.hpp"
#include "tui/run/run.hpp"
#include "tui/ui.hpp"

namespace tui::modes {

/// The read-only rows of a play run's details form, in order.
struct PlayDetails {
  int64_t activityId = 0;
  std::string name;
  std::string packageName;
  int64_t price = 0;  // unit price, hundredths
  int64_t count = 0;
  int64_t orderStart = 0, orderEnd = 0, orderThreads = 0, orderInterval = 0;
  int64_t spuId = 0;
  int64_t skuId = 0;
  int64_t saleTime = 0;
};

/// Nine read-only rows: the activity, its package, Price = unit price × count, the order
/// schedule and the sale time in local time.
std::shared_ptr<widgets::Form> playInfoForm(const PlayDetails& d);
/// The rows the details form takes on a run's screen: its nine one-line rows and a spare one.
inline constexpr int kPlayDetailRows = 10;

/// One row of a package list.
struct PackageRow {
  std::string name;
  int64_t goodsId = 0;
  int64_t price = 0;
  int64_t buyLimit = 0;
};

/// The packages by price, lowest first (equal prices keep the reply's order), each with the
/// shortcut '0' + its position; `choose` gets the position in `rows` as given; "Back" under it.
GridPtr packageSelection(const std::string& title, const std::vector<PackageRow>& rows,
                         std::function<void(std::size_t)> choose, std::function<void()> back);

/// The list's title: "%v Activity ID: %v Spu ID: %v".
std::string packageTitle(const std::string& name, int64_t activityId, int64_t spuId);

/// The rows of either activity's packages.
template <class Package>
std::vector<PackageRow> packageRows(const std::vector<Package>& packages) {
  std::vector<PackageRow> rows;
  for (const auto& p : packages) rows.push_back({p.Name, p.GoodsID, p.Price, p.BuyLimit});
  return rows;
}

/// The option form's "Save" before anything is stored: "Activity ID" as a decimal integer, and
/// the form's bound values applied to a copy of the settings, which `check` then judges (the
/// run's schedules). An Error names the field.
runtime::Result<int64_t> checkPlayForm(
    const UI& ui, const FormData& data,
    const std::function<runtime::Result<void>(const config::Purchase&)>& check);

/// A bound field of an option form and its value now.
struct BoundField {
  const char* label;
  int64_t value;
};

/// An option form of ten-character fields: "Activity ID" with `activityId`, then `fields`.
/// "Save" checks everything through checkPlayForm first (a refusal is a red line, nothing
/// stored), stores the settings and the file, then calls `saved` with the activity id; "Cancel"
/// shows the mode menu.
GridPtr playOptionForm(UI& ui, const std::string& title, int64_t activityId,
                       const std::vector<BoundField>& fields,
                       std::function<runtime::Result<void>(const config::Purchase&)> check,
                       std::function<void(int64_t activityId)> saved);

/// What differs between the card-activity and the monopoly screens.
struct PlayKind {
  const char* name;     // "Card Activity": the working screen's title, and the run's
  const char* details;  // the details screen's title
  const char* caption;  // under the details
  const char* key;      // runs of the same activity share "<key>:<activity id>"
};

/// The details form's rows of `a` with the settings `s` (either activity's).
template <class Activity, class Settings>
PlayDetails playDetails(const Activity& a, const Settings& s) {
  return {a.ActivityID,    a.Name,       a.PackageName, a.Price,
          s.Count,         s.OrderStart, s.OrderEnd,    s.OrderPeriodThread,
          s.OrderInterval, a.SpuID,      a.SkuID,       a.SaleTime};
}

/// The package list of a look-up's `info`; the package chosen goes into a copy of the record,
/// which `next` gets.
template <class Info, class Next>
GridPtr playPackages(const Info& info, Next next, std::function<void()> back) {
  return packageSelection(
      packageTitle(info.activity.Name, info.activity.ActivityID, info.activity.SpuID),
      packageRows(info.packages),
      [info, next](std::size_t i) {
        auto chosen = info.activity;
        const auto& p = info.packages.at(i);
        chosen.SkuID = p.GoodsID;
        chosen.Price = p.Price;
        chosen.PackageName = p.Name;
        next(chosen);
      },
      std::move(back));
}

/// Starts a play run of `kind` on a run object of its own (asking first when a run of the same
/// activity goes on): `init` is its set-up on the loop, `form` builds its details, `facts` are
/// what its readiness check judges. Returns its waiting screen.
GridPtr playRunWaiting(UI& ui, const PlayKind& kind, int64_t activityId, int64_t saleTime,
                       run::ReadinessFacts facts,
                       std::function<std::shared_ptr<widgets::Form>()> form,
                       std::function<asio::awaitable<void>(run::PlayDeps)> init);

/// What the play run `run` runs on in this program: its tasks, its client copy, its status.
run::PlayDeps playDeps(UI& ui, const run::Run& run);

}  // namespace tui::modes
