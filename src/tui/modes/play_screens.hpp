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

/// What every play run runs on in this program.
run::PlayDeps playDeps(UI& ui);

}  // namespace tui::modes
