// What a log record costs the thread that writes it: encoding and redaction of a trace record
// (the twelve fields after a timed order) and of a 4 KB reply, with the shapes alone (the cost
// before the account's values were known) and with the six values of an account hidden too.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "logger/logger.hpp"
#include "logger/record.hpp"

namespace {

const std::vector<std::string> kAccount = {"a1b2c3d4%2C1767225600%2Cef56*b1",
                                           "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                           "5d41402abc4b2a76",
                                           "8f3k2l1m9n",
                                           "0123456789abcdef0123456789abcdef",
                                           "fedcba9876543210fedcba9876543210"};

logger::Fields traceRecord(const std::string& reply) {
  using namespace std::chrono_literals;
  return logger::Data("thread", 17, "delay", -20, "time_offset", 1830us, "total_time", 2100us,
                      "server_time", 1900us, "connect_time", 0ns, "response_time", 40us,
                      "is_connect_reused", true, "is_connect_was_idle", false, "remote_addr",
                      "127.0.0.2:443", "response", reply, "server_cpu_usage", "17");
}

std::string replyOf(std::size_t size) {
  std::string body =
      R"({"code":0,"message":"0","ttl":1,"data":{"order_id":"1700000000123","list":[)";
  while (body.size() < size) body += R"({"card_id":123456,"name":"初雪","no":"00042"},)";
  body.back() = ']';
  return body + "}}";
}

void encode(benchmark::State& state, std::size_t replySize, bool known) {
  const logger::detail::KnownSecrets values(known ? kAccount : std::vector<std::string>{});
  const logger::Fields fields = traceRecord(replyOf(replySize));
  for (auto _ : state) {
    auto line = logger::detail::encodeRecord(logger::Level::Info, std::chrono::system_clock::now(),
                                             nullptr, "小会下单成功", fields, &values);
    benchmark::DoNotOptimize(line);
  }
}

void TraceRecordShapesOnly(benchmark::State& s) {
  encode(s, 300, false);
}
void TraceRecordAccountHidden(benchmark::State& s) {
  encode(s, 300, true);
}
void Reply4kShapesOnly(benchmark::State& s) {
  encode(s, 4096, false);
}
void Reply4kAccountHidden(benchmark::State& s) {
  encode(s, 4096, true);
}

BENCHMARK(TraceRecordShapesOnly);
BENCHMARK(TraceRecordAccountHidden);
BENCHMARK(Reply4kShapesOnly);
BENCHMARK(Reply4kAccountHidden);

}  // namespace

BENCHMARK_MAIN();
