// The test draw: its options, its workers and its set-up on the run engine.

#include "tui/run/test_draw.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "logger/logger.hpp"
#include "request/answer.hpp"
#include "request/api.hpp"
#include "request/option.hpp"
#include "runtime/service_clock.hpp"
#include "runtime/task_group.hpp"
#include "runtime/wait.hpp"
#include "tui/run/records.hpp"
#include "tui/run/volley.hpp"
#include "tui/shown_text.hpp"

namespace tui::run {

// The rules of the purchase forms' delays, steps and workers per delay.
const TestDrawField kTestDrawFields[6] = {
    {"Fixed Delay 1", &TestDrawOptions::fixedDelay1, NumberRule::delay()},
    {"Fixed Delay 2", &TestDrawOptions::fixedDelay2, NumberRule::delay()},
    {"Stream Delay Start", &TestDrawOptions::streamStart, NumberRule::delay()},
    {"Stream Delay End", &TestDrawOptions::streamEnd, NumberRule::delay()},
    {"Stream Delay interval", &TestDrawOptions::streamInterval, *boundRule("Stream Draw Interval")},
    {"Stream Delay period thread", &TestDrawOptions::streamPeriodThread,
     *boundRule("Stream Draw Period Thread")},
};

namespace {

// The stream's end as a schedule's end, past its last delay.
int64_t streamEndPast(const TestDrawOptions& o) {
  return o.streamEnd == INT64_MAX ? o.streamEnd : o.streamEnd + 1;
}

}  // namespace

runtime::Result<TestDrawOptions> parseTestDrawOptions(const FormData& data,
                                                      std::vector<FixUp>* fixUps) {
  TestDrawOptions o;
  if (auto read = readIntFields(data, kTestDrawFields, o, fixUps); !read) return read.error();
  if (o.streamEnd < o.streamStart) return o;  // no stream: no workers to count
  // Each worker is a waiting task with its own request: checked as every schedule is.
  if (auto size = checkedScheduleSize(o.streamStart, streamEndPast(o), o.streamInterval,
                                      o.streamPeriodThread, testStreamSummary(o));
      !size)
    return runtime::Error{
        "form", "\"Stream Delay Start\" to \"Stream Delay End\": " + size.error().message};
  return o;
}

int64_t testStartTime(TestStart mode, int64_t saleTime, int64_t nowUnix) {
  switch (mode) {
    case TestStart::Now:
      return nowUnix + 30;
    case TestStart::Hour:
      return (nowUnix + 3600) / 3600 * 3600;
    case TestStart::Sale:
      break;
  }
  return saleTime;
}

std::vector<TestDrawWorker> testDrawWorkers(const TestDrawOptions& o) {
  std::vector<TestDrawWorker> out = {{1, o.fixedDelay1, TestClient::A},
                                     {2, o.fixedDelay2, TestClient::B}};
  const Schedule stream =
      buildSchedule(o.streamStart, streamEndPast(o), o.streamInterval, o.streamPeriodThread);
  out.reserve(out.size() + stream.delays.size());
  int64_t worker = 3;
  for (const int64_t d : stream.delays) out.push_back({worker++, d, TestClient::C});
  return out;
}

std::string testStreamSummary(const TestDrawOptions& o) {
  return "(" + std::to_string(o.streamStart) + "~" + std::to_string(o.streamEnd) + ") * " +
         std::to_string(o.streamPeriodThread) + " / " + std::to_string(o.streamInterval);
}

namespace {

// One worker: fires once at start + delay by the corrected clock. Its draw is built before the
// wait: at the instant a worker of A or B (libcurl writes what it is handed) only sends it, and
// one of C hands it over a volley's lead ahead, into writes held until the instant.
asio::awaitable<void> testDraw(TestDrawDeps deps, Context ctx,
                               std::shared_ptr<request::Request> client,
                               std::shared_ptr<const Volleys> volleys, int64_t worker,
                               int64_t delay) {
  const int64_t instantMs = ctx->saleMs() + delay;
  net::HttpRequest draw = request::build::DrawItem(*client);
  co_await volleys->handOverTime(deps.engine.tasksOf(*ctx), deps.clock, client, instantMs);
  ctx->status->fired();
  const runtime::TimePoint sentAt = deps.clock.now();
  const request::Reply reply = co_await client->send(std::move(draw));
  const auto a = request::answered(reply, *deps.logger);
  if (!a) {
    // A reply refused unread (nested too deep) is in, as a failure of its own.
    ctx->status->transportError(reply ? std::string("reply refused") : reply.error().text());
    co_return;
  }
  // The burst is one-shot: only an answer of the service starts it.
  if (a->fromService()) deps.engine.drawReward(ctx);
  if (a->accepted()) ctx->status->drawn(drawnCards(a->json));
  ctx->status->replied(*a, firingError(sentAt, instantMs, *a->http));
  if (a->code() == request::kNoneLeft) co_return;

  logger::Fields f = logger::Data("thread", worker, "draw_delay", delay);
  append(f, timingFields(*a->http));
  append(f, logger::Data("response", a->body(), "server_cpu_usage", a->http->header("Cpu_usage")));
  deps.logger->info("抽卡尝试", std::move(f));
  if (deps.show) deps.show(shownReply(a->body()));
}

}  // namespace

asio::awaitable<void> testDrawInit(TestDrawDeps deps, std::shared_ptr<RunContext> ctx,
                                   TestDrawOptions options, int64_t saleTime) {
  request::Request& base = *ctx->base;
  base.activityId = ctx->activity.ActId;
  base.lotteryId = ctx->activity.LotteryId;
  base.goodsId = ctx->activity.GoodsId;
  base.saleTime = saleTime;
  base.count = ctx->purchase().Count;

  auto setUp = deps.engine.setUpClients(ctx);
  const std::optional<std::string> address = co_await std::move(setUp);
  const Context run = ctx;
  co_await runtime::waitUntil(deps.clock,
                              run->saleMs() - static_cast<int64_t>(deps.warmUpLead.count()));

  const std::shared_ptr<request::Request> clients[] = {request::NewRequest(base, address),
                                                       request::NewRequest(base, address),
                                                       request::NewRequest2(base, address)};
  // One after the other: each connection is open before the next is asked for.
  for (const auto& client : clients) {
    const request::Reply warmed = co_await client->DrawItemKeepAlive();
    if (!warmed) {
      deps.logger->error(warmed.error().text());
      ctx->status->fail("test client warm-up", warmed.error().text());
      co_return;
    }
  }
  const std::vector<TestDrawWorker> workers = testDrawWorkers(options);
  ctx->status->clientsWarmed();
  ctx->status->ready();
  ctx->status->expectWorkers(static_cast<int64_t>(workers.size()));
  // Only the stream's client holds its writes: A and B, which cannot, hand over at their instant
  // and take no part in the volleys' leads.
  std::vector<std::pair<const request::Request*, int64_t>> stream;
  for (const TestDrawWorker& w : workers)
    if (w.client == TestClient::C) stream.emplace_back(clients[2].get(), run->saleMs() + w.delay);
  const auto volleys = std::make_shared<const Volleys>(stream);
  for (const TestDrawWorker& w : workers) {
    auto task =
        testDraw(deps, run, clients[static_cast<int>(w.client)], volleys, w.worker, w.delay);
    deps.engine.tasksOf(*run).spawn("testDraw", std::move(task));
  }
}

}  // namespace tui::run
