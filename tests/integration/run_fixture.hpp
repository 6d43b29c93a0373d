#pragma once
// The fixture of the tests that run a mode against the emulator: a temp directory with the log,
// a network loop whose escaped errors fail the test, the emulator's account on a base client, the
// run engine on demand (pinned to the emulator's second address, or choosing its address as the
// program does), and readers of the log and of the emulator's journal.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator_fixture.hpp"
#include "emulator_profile.hpp"
#include "logger/logger.hpp"
#include "request/option.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "service/profile.hpp"
#include "tui/run/best_address.hpp"
#include "tui/run/engine.hpp"
#include "tui/run/monitor.hpp"
#include "tui/run/play.hpp"
#include "tui/run/purchase_plan.hpp"
#include "tui/run/rank_monitor.hpp"
#include "tui/run/test_draw.hpp"

namespace salvo_test {

using ojson = nlohmann::ordered_json;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// When the emulator read a journal entry's request.
inline int64_t arrival(const json& entry) {
  return entry["rx_ns"].get<int64_t>();
}

/// What the tests look for on the emulator's journal: the service's paths, and a query's
/// parameters.
namespace wire {

inline constexpr const char* kCouponUse = "/x/vas/dlc_act/coupon/use";
inline constexpr const char* kCouponUsable = "/x/vas/dlc_act/coupon/usable";
inline constexpr const char* kDrawItem = "/x/vas/dlc_act/lottery/draw_item";
inline constexpr const char* kDrawReward = "/x/vas/dlc_act/collect_redeem/draw_reward";
inline constexpr const char* kActBasic = "/x/vas/dlc_act/act/basic";
inline constexpr const char* kPayPanel = "/x/vas/dlc_act/payPanel";
inline constexpr const char* kBpOrder = "/x/vip_order/order/BpOrderCreate";
inline constexpr const char* kMonopolyOrder = "/x/vip_order/order/OrderCreate";
inline constexpr const char* kSweep = "/x/vas/xactivity-play/monopoly/sweep";
inline constexpr int64_t kMs = 1'000'000;  // ns

/// Whether a journal entry's query has the parameter `name`.
inline bool hasParam(const json& entry, const std::string& name) {
  const std::string q = "&" + entry["raw_query"].get<std::string>();
  return q.find("&" + name + "=") != std::string::npos;
}

}  // namespace wire

/// The emulated lottery 200001 of activity 100001, on sale at `startTime` (Unix seconds).
inline tui::run::ActivityInfo emulatedLottery(int64_t startTime,
                                              std::map<int64_t, std::string> redeem = {}) {
  tui::run::ActivityInfo a;
  a.ActId = 100001;
  a.LotteryId = 200001;
  a.GoodsId = 61255010259456;
  a.ActTitle = "冬日典藏";
  a.StartTime = startTime;
  a.LotteryName = "第一弹";
  a.Price = 9900;
  a.DiscountPrice = 4900;
  a.BookCount = 1520;
  a.RedeemInfo = std::move(redeem);
  return a;
}

/// The emulated play activities' ids.
inline constexpr int64_t kEmulatedCardId = 434200710217808;
inline constexpr int64_t kEmulatedMonopolyId = 436789125317055;

/// The emulated card activity's first package, on sale at `sale`.
inline tui::CardActivity emulatedCardActivity(int64_t sale) {
  tui::CardActivity a;
  a.ActivityID = kEmulatedCardId;
  a.SpuID = 500001;
  a.SkuID = 600001;
  a.Price = 1990;
  a.SaleTime = sale;
  return a;
}

/// The emulated monopoly's stamina package, on sale at `sale`.
inline tui::Monopoly emulatedMonopoly(int64_t sale) {
  tui::Monopoly m;
  m.Name = "新年大会";
  m.ActivityID = kEmulatedMonopolyId;
  m.SpuID = 500002;
  m.SkuID = 700001;
  m.Price = 600;
  m.SaleTime = sale;
  return m;
}

/// What a run showed, kept for the test to read.
class RecordingView final : public tui::run::RunView {
 public:
  void showResult(const std::string& text) override {
    std::lock_guard lock(mutex_);
    results_.push_back(text);
  }
  void showCards(const std::string& text) override {
    std::lock_guard lock(mutex_);
    cards_.push_back(text);
  }
  std::vector<std::string> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<std::string> cards() const {
    std::lock_guard lock(mutex_);
    return cards_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> results_;
  std::vector<std::string> cards_;
};

/// What the modes showed through their `show` callbacks, from any thread.
class Shown {
 public:
  std::function<void(std::string)> sink() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RunFixture : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/salvo-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = logger::New(logger::kFileName, true, true, {.directory = (dir_ / "log").string()});
    loop_ = std::make_unique<runtime::Loop>("run-test");
    loop_->setErrorHandler([this](const runtime::Error& e) {
      std::lock_guard lock(errorsMutex_);
      escaped_.push_back(e.text());
    });
    baseAddr_ = emu().info().addresses.at(0);
    pinnedAddr_ = emu().info().addresses.at(1);

    cfg_ = std::make_shared<config::Config>();
    auto& c = cfg_->Account.cookies;
    c.SESSDATA = config::Secret("emu-sessdata-7f3a%2C1767225600%2Cab12");
    c.VoroJct = config::Secret("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    c.DedeUserID = "1234567890123";
    c.DedeUserIDCkMd5 = config::Secret("5d41402abc4b2a76");
    c.Sid = config::Secret("emu-sid-1");
    c.Buvid = "XYtestbuvid";
    cfg_->Purchase.Count = 1;
    base_ = request::New({request::WithConfig(cfg_), request::WithLogger(log_),
                          request::WithProfile(emulatorProfile(emu())),
                          request::WithLoop(loop_->context())});
  }

  void TearDown() override {
    // The run's tasks hold the engine (and its clients, whose timers live on the loop): let
    // them end while the loop runs, so that nothing with a timer outlives the loop's context.
    if (engine_) engine_->waitIdle(std::chrono::seconds(10));
    if (loop_) loop_->stop();
    engine_.reset();
    base_.reset();
    loop_.reset();
    if (log_) log_->flush();
    {
      std::lock_guard lock(errorsMutex_);
      EXPECT_TRUE(escaped_.empty()) << escaped_.front();
    }
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  /// The engine, made at the first call with `timings_` as they are then.
  tui::run::Engine& engine() {
    if (!engine_) {
      engine_ =
          std::make_unique<tui::run::Engine>(tui::run::Engine::Deps{.loop = *loop_,
                                                                    .clock = clock_,
                                                                    .config = cfg_,
                                                                    .logger = log_,
                                                                    .request = base_,
                                                                    .couponUsable = couponUsable_,
                                                                    .view = view_,
                                                                    .chooseAddress = chooser(),
                                                                    .timings = timings_});
    }
    return *engine_;
  }

  /// How the runs choose their address: the pinned address at once, or after useBestAddress()
  /// the program's own selection.
  tui::run::AddressChooser chooser() {
    if (best_) {
      return [this](runtime::TimePoint stopAt) -> asio::awaitable<std::optional<std::string>> {
        const auto addr = co_await best_->selectBestIP(runtime::unixSeconds(stopAt));
        chosenAtNs_ = nowNs();
        chosen_ = addr ? addr->to_string() : "";
        if (!addr) co_return std::nullopt;
        co_return addr->to_string();
      };
    }
    const std::string pinned = pinnedAddr_;
    return [pinned](runtime::TimePoint) -> asio::awaitable<std::optional<std::string>> {
      co_return pinned;
    };
  }

  /// The runs made after this call choose their address as the program does: the resolver
  /// sweep and the probes of every emulated address, with `options` (production by default).
  void useBestAddress(const tui::BestAddressOptions& options = {}) {
    auto loaded = service::Load(emu().info().stateDir + "/config.yaml");
    ASSERT_TRUE(loaded) << loaded.error().text();
    tui::BestAddressContext ctx;
    ctx.loop = &loop_->context();
    ctx.profile = std::make_shared<service::Profile>(loaded->profile);
    ctx.log = log_;
    ctx.options = options;
    best_ = std::make_shared<tui::BestAddress>(std::move(ctx));
  }

  /// What a play run runs on: `group`, the pinned address, bursts of `prayAttempts`.
  tui::run::PlayDeps playDeps(std::shared_ptr<runtime::TaskGroup> group,
                              std::int64_t prayAttempts) {
    tui::run::PlayDeps d;
    d.group = std::move(group);
    d.clock = &clock_;
    d.logger = log_;
    d.base = base_;
    d.chooseAddress = chooser();
    d.prayAttempts = prayAttempts;
    return d;
  }

  /// Reward bursts and sweeps shrunk to a few polls: enough to see them run without swamping
  /// the emulator.
  void shortBursts() {
    using namespace std::chrono_literals;
    timings_.burstPolls = 100;
    timings_.sweepPause = 3500ms;
    timings_.sweepCycles = 2;
  }

  /// Starts a test draw of the emulated lottery 200001 (dynamic mode) at `start` on the engine;
  /// it shows into `shown_`.
  void startTestDraw(const tui::run::TestDrawOptions& options, int64_t start,
                     std::map<int64_t, std::string> redeem = {}) {
    auto ctx = std::make_shared<tui::run::RunContext>();
    ctx->activity = emulatedLottery(start, std::move(redeem));
    ctx->mode = tui::run::PurchaseMode::CouponDynamic;
    ctx->settings = *cfg_;
    ctx->base = base_;
    tui::run::TestDrawDeps deps{
        .engine = engine(), .clock = clock_, .logger = log_, .show = shown_.sink()};
    engine().tasks().spawn("testDrawInit",
                           tui::run::testDrawInit(std::move(deps), std::move(ctx), options, start));
  }

  /// What the lottery monitor runs on: `group`, the local clock, the base client, `shown_`.
  tui::run::MonitorDeps monitorDeps(std::shared_ptr<runtime::TaskGroup> group) {
    return {.group = std::move(group),
            .clock = runtime::systemClock(),
            .request = base_,
            .logger = log_,
            .show = shown_.sink()};
  }

  /// What a rank monitor runs on, as `monitorDeps`.
  tui::run::RankMonitorDeps rankMonitorDeps(std::shared_ptr<runtime::TaskGroup> group) {
    tui::run::RankMonitorDeps d;
    d.group = std::move(group);
    d.clock = runtime::systemClock();
    d.request = base_;
    d.logger = log_;
    d.show = shown_.sink();
    return d;
  }

  /// The emulated card activity's second package (item 74114), watched in [start, target).
  static tui::CardActivity rankedPackage(int64_t start, int64_t target) {
    tui::CardActivity a;
    a.ActivityID = kEmulatedCardId;
    a.ItemID = 74114;
    a.StartNumber = start;
    a.TargetNumber = target;
    a.SpuID = 500001;
    a.SkuID = 600002;
    a.Price = 9900;
    return a;
  }

  /// The log records with that message (all with ""), keys in their written order.
  std::vector<ojson> records(const std::string& msg = "") {
    log_->flush();
    std::ifstream in(log_->path());
    std::vector<ojson> out;
    std::string line;
    while (std::getline(in, line)) {
      ojson j = ojson::parse(line, nullptr, false);
      if (!j.is_discarded() && (msg.empty() || j["msg"] == msg)) out.push_back(j);
    }
    return out;
  }

  /// The `thread` values of the draw records, in log order.
  std::vector<int64_t> drawThreads() {
    std::vector<int64_t> out;
    for (const auto& r : records("抽卡尝试")) out.push_back(r["thread"].get<int64_t>());
    return out;
  }

  /// The requests of one path (received on `addr`, or on any address), by arrival.
  std::vector<json> requests(const std::string& path, const std::string& addr = "") {
    std::vector<json> out;
    for (const auto& e : emu().journal(path))
      if (addr.empty() || e["local_addr"] == addr) out.push_back(e);
    std::sort(out.begin(), out.end(),
              [](const json& a, const json& b) { return arrival(a) < arrival(b); });
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<runtime::Loop> loop_;
  runtime::ServiceClock clock_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<request::Request> base_;
  tui::run::PurchasePlan plan_;  // what the purchase form saved
  std::atomic<int64_t> couponUsable_{0};
  RecordingView view_;
  Shown shown_;
  tui::run::Timings timings_;
  std::unique_ptr<tui::run::Engine> engine_;
  std::string baseAddr_, pinnedAddr_;
  std::shared_ptr<tui::BestAddress> best_;  // set: runs use the program's address selection
  std::atomic<int64_t> chosenAtNs_{0};      // when the last selection returned (wall clock)
  std::string chosen_;                      // and what it chose ("" for none)
  std::mutex errorsMutex_;
  std::vector<std::string> escaped_;
};

}  // namespace salvo_test
