#pragma once
/// The two play activities: their run records and packages, the look-ups that fill them, and
/// their purchase runs (card-activity orders with pray bursts; monopoly orders and sweeps).
//
// A run fires every worker once at sale + delay through runtime::waitUntil on the service clock,
// on a pool of pinned HTTP/2 clients of at most 100 workers each, warmed once when made.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "net/json_path.hpp"
#include "runtime/result.hpp"
#include "tui/parameter.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/run_status.hpp"

namespace logger {
class Logger;
}
namespace request {
class Request;
}
namespace runtime {
class ServiceClock;
class TaskGroup;
}  // namespace runtime

namespace tui {

/// One play-activity purchase (the card activity's, or the monopoly's) or rank monitor; made
/// fresh by each option form. The two activities differ in their look-ups and runs, not here.
struct PlayActivity {
  std::string Name;
  std::string PackageName;
  int64_t ActivityID = 0;
  int64_t SkuID = 0;
  int64_t SpuID = 0;
  int64_t SaleTime = 0;  // Unix seconds
  int64_t Price = 0;     // unit price, hundredths
  int64_t ItemID = 0;
  int64_t StartNumber = 0;
  int64_t TargetNumber = 0;  // exclusive
};
using CardActivity = PlayActivity;
using Monopoly = PlayActivity;

/// One package of a play activity: the card activity's `data.buy_detail`, the monopoly stamina
/// shop's `data.items`.
struct PlayPackage {
  std::string Name;
  int64_t GoodsID = 0;
  int64_t Price = 0;  // hundredths
  int64_t BuyLimit = 0;
  int64_t PackageID = 0;
};
using CardActivityPackage = PlayPackage;
using MonopolyPackage = PlayPackage;

namespace run {

// ---- pure parts -------------------------------------------------------------------------

/// Fills `Name`, `SaleTime` and `SpuID` of `activity` from a detail reply (whatever its code)
/// and returns its packages in reply order.
std::vector<CardActivityPackage> readCardActivityDetail(const net::JsonReader& reply,
                                                        CardActivity& activity);
/// Fills `SaleTime` and `SpuID` from a monopoly home reply (whatever its code).
void readMonopolyHome(const net::JsonReader& reply, Monopoly& activity);
/// The stamina shop's packages in reply order.
std::vector<MonopolyPackage> readMonopolyShop(const net::JsonReader& reply);

/// Hundredths as "%.2f" of `hundredths` × `count` / 100, exact for any 64-bit inputs.
std::string priceText(int64_t hundredths, int64_t count = 1);
/// "Goods ID: %v, Price: %.2f, Buy Limit: %v".
std::string packageLine(int64_t goodsId, int64_t price, int64_t buyLimit);

/// A play run's worker schedule: the settings' walk through buildSchedule. An interval below 1
/// is refused naming `intervalLabel` (a hand-edited settings file can hold one).
runtime::Result<Schedule> playSchedule(const char* intervalLabel, int64_t start, int64_t end,
                                       int64_t interval, int64_t threads);

// ---- the look-ups (on the loop, base client) --------------------------------------------

struct CardActivityInfo {
  CardActivity activity;
  std::vector<CardActivityPackage> packages;
};
/// The detail of `activity.ActivityID`, with the record filled from it. A transport error is
/// logged and gives the record unchanged with no packages.
asio::awaitable<CardActivityInfo> getCardActivityInfo(std::shared_ptr<const request::Request> base,
                                                      std::shared_ptr<logger::Logger> logger,
                                                      CardActivity activity);

struct MonopolyInfo {
  Monopoly activity;
  std::vector<MonopolyPackage> packages;
};
/// Home then shop for `activity.ActivityID`, which becomes the base client's `activityId` (the
/// run's pinned clients send it too). Transport errors are logged; the record keeps its zeros.
asio::awaitable<MonopolyInfo> getMonopolyPackages(std::shared_ptr<request::Request> base,
                                                  std::shared_ptr<logger::Logger> logger,
                                                  Monopoly activity);

// ---- the runs ----------------------------------------------------------------------------

/// What a play run runs on. Production values by default; tests shrink the pray bursts.
struct PlayDeps {
  std::shared_ptr<runtime::TaskGroup> group;  // every task of the run starts here
  runtime::ServiceClock* clock = nullptr;     // offset-corrected; its local clock paces bursts
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<request::Request> base;
  AddressChooser chooseAddress;  // none: clients resolve the hosts by name
  std::chrono::milliseconds addressLead{5'000};
  std::int64_t prayAttempts = 1000;
  std::chrono::milliseconds praySpacing{10};
  std::shared_ptr<RunStatus> status;  // none: no screen follows the run
};

/// A card-activity run: the record with its package chosen, and the settings it started with.
struct CardActivityRun {
  CardActivity activity;
  config::CardActivity settings;
  std::vector<int64_t> orders;  // one order worker per delay (ms from the sale)
};

/// A monopoly run: the record with its package chosen, the settings and both schedules.
struct MonopolyRun {
  Monopoly activity;
  config::Monopoly settings;
  std::vector<int64_t> orders;
  std::vector<int64_t> sweeps;
};

/// The schedules of a run from its settings; an interval below 1 is an Error.
runtime::Result<CardActivityRun> cardActivityRun(const CardActivity& activity,
                                                 const config::CardActivity& settings);
runtime::Result<MonopolyRun> monopolyRun(const Monopoly& activity,
                                         const config::Monopoly& settings);

/// The set-up on the loop: the address chosen by sale − 5 s, the pool of ceil(max(T, 1) / 100)
/// clients each warmed with the activity's order page, then the order workers (each with its
/// pray burst); returns once every order worker has ended.
asio::awaitable<void> cardActivityPurchaseInit(PlayDeps deps, CardActivityRun run);

/// The same for the monopoly: an order pool and a sweep pool (both warmed with the order
/// warm-up), the order workers, then the sweep workers; returns once they are started.
asio::awaitable<void> monopolyPurchaseInit(PlayDeps deps, MonopolyRun run);

}  // namespace run
}  // namespace tui
