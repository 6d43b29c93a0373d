#pragma once
/// The log fields that the run's records share: timing fields, trace record, activity keys.

#include <chrono>
#include <cstdint>
#include <string>

#include "logger/logger.hpp"
#include "net/http_client.hpp"
#include "tui/run/activity.hpp"

namespace tui::run {

/// The seven timing fields of a reply, in order: total_time, server_time, connect_time,
/// response_time (duration texts), is_connect_reused, is_connect_was_idle, remote_addr.
logger::Fields timingFields(const net::HttpReply& reply);

/// The reply body without the white space around it.
std::string trimmedBody(const net::HttpReply& reply);

/// The twelve keys written after a timed order, coupon-use or sweep reply: thread, delay,
/// time_offset, the timing fields, response, server_cpu_usage.
logger::Fields traceRecord(int64_t thread, int64_t delay, std::chrono::nanoseconds timeOffset,
                           const net::HttpReply& reply);

/// act_id, act_title, lottery_id, lottery_name, goods_id.
logger::Fields activityKeys(const ActivityInfo& a);

/// Appends `more` to `fields`.
void append(logger::Fields& fields, logger::Fields more);

}  // namespace tui::run
