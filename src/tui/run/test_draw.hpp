#pragma once
/// The test draw: a lottery's draw side fired at a chosen start, each reply logged with its trace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "tui/parameter.hpp"
#include "tui/run/engine.hpp"

namespace logger {
class Logger;
}
namespace runtime {
class ServiceClock;
}

namespace tui::run {

/// The six numbers of the delay form (milliseconds, except the workers per stream delay).
struct TestDrawOptions {
  int64_t fixedDelay1 = 20;
  int64_t fixedDelay2 = 30;
  int64_t streamStart = 0;
  int64_t streamEnd = 50;  // inclusive
  int64_t streamInterval = 5;
  int64_t streamPeriodThread = 3;
};

/// The form's labels, in form order, with the option each one sets.
using TestDrawField = IntField<TestDrawOptions>;
extern const TestDrawField kTestDrawFields[6];

/// Reads the six fields of `data` by the rules of the purchase forms: delays within kMaxDelayMs
/// of the start, a step and workers per delay of at least 1 (a 0 taken as 1 is added to
/// `fixUps`). Refused with a message that names the field and its rule, and while the stream has
/// delays, a stream of more than kMaxWorkers workers (its message gives the number it would make).
runtime::Result<TestDrawOptions> parseTestDrawOptions(const FormData& data,
                                                      std::vector<FixUp>* fixUps = nullptr);

/// Where the test starts: the lottery's own sale, the next whole hour (UTC), or 30 s from now.
enum class TestStart { Sale, Hour, Now };
inline constexpr const char* kTestStartNames[] = {"sale", "hour", "now"};
/// The start time in Unix seconds for `mode`, given the lottery's sale and the local time now.
int64_t testStartTime(TestStart mode, int64_t saleTime, int64_t nowUnix);

/// Which of the three test clients a worker fires on.
enum class TestClient { A, B, C };
struct TestDrawWorker {
  int64_t worker;
  int64_t delay;
  TestClient client;
  bool operator==(const TestDrawWorker&) const = default;
};
/// Worker 1 and 2 on the fixed delays (clients A and B), then the stream workers from 3 on, all
/// on C: `streamPeriodThread` workers per delay, from the start to the end inclusive. A stream
/// that parseTestDrawOptions refuses has no workers.
std::vector<TestDrawWorker> testDrawWorkers(const TestDrawOptions& o);

/// "(start~end) * threads / interval" for the details form.
std::string testStreamSummary(const TestDrawOptions& o);

/// What a test draw needs besides the engine.
struct TestDrawDeps {
  Engine& engine;
  runtime::ServiceClock& clock;
  std::shared_ptr<logger::Logger> logger;
  /// Shows a logged reply (the trimmed body); called on the loop.
  std::function<void(std::string)> show;
  /// The test clients are made and warmed this long before the start (service clock).
  std::chrono::milliseconds warmUpLead{3'000};
};

/// The set-up and the workers, on the loop: the run's clients through the engine (best address,
/// four pinned clients, their warm-up), then clients A and B (HTTP/1.1) and C (HTTP/2) warmed one
/// after the other, then one draw per worker at start + delay. A warm-up that fails on the wire
/// ends the test before any draw. `ctx->base` is filled with the lottery's values first;
/// `saleTime` is the lottery's own sale, before the start was moved.
asio::awaitable<void> testDrawInit(TestDrawDeps deps, std::shared_ptr<RunContext> ctx,
                                   TestDrawOptions options, int64_t saleTime);

}  // namespace tui::run
