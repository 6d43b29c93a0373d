#pragma once
// The engine's insides, shared by its source files (setup, orders, draws, detectors, rewards).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "logger/logger.hpp"
#include "net/json_path.hpp"
#include "request/option.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"
#include "tui/run/engine.hpp"

namespace tui::run {

/// Per detector run: the check counter, the act-basic detector's two flags, the coupon
/// detectors' own latch, and the stop signal of the ticking loop. All on the loop's thread.
struct DetectorState {
  int64_t checks = 0;
  bool opened = false;   // "pool open" logged
  bool counted = false;  // draw count reached
  runtime::Latch own;
  bool stop = false;
};

enum class Detector { ActBasic, CouponUsable, CouponUsed };

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  explicit Impl(Deps deps) : d(std::move(deps)), base(d.request) {}

  Deps d;
  std::shared_ptr<request::Request> base;  // read and replaced under baseMutex
  mutable std::mutex baseMutex;

  std::atomic<std::size_t> active{0};
  mutable std::mutex idleMutex;
  mutable std::condition_variable idleCv;

  // ---- plumbing (engine.cpp) ----
  /// Starts `task` on the loop as a task of its own, counted until it ends.
  void spawn(const char* name, asio::awaitable<void> task);
  /// Sends one request whose reply nobody reads.
  void spawnDiscard(const char* name, asio::awaitable<request::Reply> op);
  logger::Logger& log() const { return *d.logger; }
  runtime::Clock& local() const { return d.clock.local(); }
  std::chrono::nanoseconds offset() const { return d.clock.offset(); }
  std::shared_ptr<request::Request> baseRequest() const;
  /// Sleeps until the local wall clock reads `wall` (no offset).
  asio::awaitable<void> sleepUntilLocal(runtime::TimePoint wall);

  // ---- set-up (setup.cpp) ----
  asio::awaitable<void> prepareAndInit(std::shared_ptr<RunContext> ctx);
  asio::awaitable<void> orderInit(std::shared_ptr<RunContext> ctx);
  asio::awaitable<void> requestReady(Context ctx);
  asio::awaitable<void> consumeSlowRequest(Context ctx);
  asio::awaitable<void> trySpuId(Context ctx);
  void startOrderWorkers(const Context& ctx);

  // ---- orders (orders.cpp) ----
  asio::awaitable<void> orderWorker(Context ctx, int64_t worker, int64_t delay);
  void startStreamDraws(const Context& ctx, bool doubled);
  void showResult(const std::string& text);

  // ---- draws (draws.cpp) ----
  void startDraw(const Context& ctx, int64_t worker, int64_t delay, bool immediate);
  void startDrawCountCheck(const Context& ctx);
  asio::awaitable<void> drawItem(Context ctx, int64_t worker, int64_t delay, bool immediate);
  asio::awaitable<void> timedDraw(Context ctx, int64_t worker, int64_t delay);
  asio::awaitable<void> drawCountCheck(Context ctx);

  // ---- detectors (detectors.cpp) ----
  void startDetector(const Context& ctx, Detector kind);
  asio::awaitable<void> detector(Context ctx, Detector kind);
  asio::awaitable<void> checkTask(Context ctx, Detector kind, std::shared_ptr<DetectorState> st,
                                  int64_t checkNo);
  asio::awaitable<bool> checkActBasic(Context ctx, int64_t checkNo, DetectorState& st);
  asio::awaitable<bool> checkCouponUsable(Context ctx, int64_t checkNo);

  // ---- rewards (rewards.cpp) ----
  void startBurst(const Context& ctx);
  void startSweep(const Context& ctx);
  asio::awaitable<void> burst(Context ctx);
  asio::awaitable<void> rewardPoll(Context ctx, int64_t n,
                                   std::shared_ptr<std::set<int64_t>> claimed);
  asio::awaitable<void> attemptSeries(std::shared_ptr<request::Request> client, int attempts,
                                      std::chrono::milliseconds spacing,
                                      std::optional<int64_t> thread, int64_t collectId,
                                      std::string name);
  asio::awaitable<void> attempt(std::shared_ptr<request::Request> client,
                                std::optional<int64_t> thread, int64_t collectId, std::string name,
                                std::shared_ptr<bool> succeeded);
  asio::awaitable<void> sweep(Context ctx);
  asio::awaitable<void> sweepCycle(Context ctx);
  asio::awaitable<void> sweepCheck(Context ctx, net::JsonReader entry, bool info);
};

/// Whether a reply is a success by the usual rule: HTTP 200 and `code` 0.
inline bool goodReply(const net::HttpReply& reply, const net::JsonReader& j) {
  return reply.status == 200 && j.integer("code") == 0;
}

}  // namespace tui::run
