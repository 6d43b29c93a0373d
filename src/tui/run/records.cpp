/*
 * Builds the key-value lists that log records share, out of a reply or an activity. The pieces are
 * joined in call order, so a trace record reads the same each time: the request's own fields, then
 * the timing, then the response.
 */
#include "tui/run/records.hpp"

#include <utility>

#include "net/json_path.hpp"
#include "runtime/duration_text.hpp"

namespace tui::run {

logger::Fields timingFields(const net::HttpReply& reply) {
  // A reply without a trace falls back to a default Trace, so the timing keys are written either
  // way and records keep one shape.
  const net::Trace t = reply.trace.value_or(net::Trace{});
  return logger::Data("total_time", runtime::durationText(t.total), "server_time",
                      runtime::durationText(t.server), "connect_time",
                      runtime::durationText(t.connect), "response_time",
                      runtime::durationText(t.response), "is_connect_reused", t.reused,
                      "is_connect_was_idle", t.wasIdle, "remote_addr", t.remoteAddr);
}

std::string trimmedBody(const net::HttpReply& reply) {
  return std::string(net::trim(reply.body));
}

logger::Fields traceRecord(int64_t thread, int64_t delay, std::chrono::nanoseconds timeOffset,
                           const net::HttpReply& reply) {
  logger::Fields f = logger::Data("thread", thread, "delay", delay, "time_offset",
                                  runtime::durationText(timeOffset));
  append(f, timingFields(reply));
  append(f, logger::Data("response", trimmedBody(reply), "server_cpu_usage",
                         reply.header("Cpu_usage")));
  return f;
}

logger::Fields activityKeys(const ActivityInfo& a) {
  return logger::Data("act_id", a.ActId, "act_title", a.ActTitle, "lottery_id", a.LotteryId,
                      "lottery_name", a.LotteryName, "goods_id", a.GoodsId);
}

// Taking `more` by value lets a temporary list be moved in, field by field, without copying its
// strings.
void append(logger::Fields& fields, logger::Fields more) {
  for (auto& f : more) fields.push_back(std::move(f));
}

}  // namespace tui::run
