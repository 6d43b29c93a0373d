// The health check's question says what it will send: how many checks of each kind, to where,
// from when until when, and when the address selection probes before them.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "scoped_tz.hpp"
#include "tui/modes/health.hpp"

namespace {

// Held in seconds, while the cases give the current time in milliseconds: each one multiplies by
// 1000, and the 500 in the third is half a second.
constexpr std::int64_t kSale = 1714593600;  // 2024-05-01 20:00:00 UTC

TEST(HealthCheckPlan, SaysHowManyChecksGoWhereAndWhen) {
  // The wanted texts hold clock times in UTC, so the zone is fixed before any plan is built;
  // elsewhere the same kSale would print other hours.
  const ScopedTz utc("UTC0");
  // Counts are the time left divided by the period, rounded up. A lead of 2500 ms is cut to 2 s,
  // so the checks last 3000 ms: 1000 at 3 ms, and 428.6, said as 429, at 7 ms. Asked 500 ms before
  // the sale, 1500 ms remain, giving 150 and 75. The end itself is outside: at exactly one second
  // after the sale the time is over.
  struct Case {
    const char* name;
    tui::HealthCheckPeriods checks;
    std::int64_t nowMs;
    const char* want;
  } cases[] = {
      {"the form's presets, ten minutes ahead",
       {10, 10, 10000},
       (kSale - 600) * 1000,
       "Sends about 1100 coupon-use checks (one every 10 ms) and 1100 draw checks (one every 10 "
       "ms) to api.example, on 2 connections to its best address, from 19:59:50 until 20:00:01 "
       "(one second after the sale). From 19:56:40 to 19:59:40 the address selection probes the "
       "addresses of api.example first. Nothing is bought; the replies' timings go to the log."},
      {"uneven periods, the lead in whole seconds, the selection under way",
       {3, 7, 2500},
       (kSale - 60) * 1000,
       "Sends about 1000 coupon-use checks (one every 3 ms) and 429 draw checks (one every 7 ms) "
       "to api.example, on 2 connections to its best address, from 19:59:58 until 20:00:01 (one "
       "second after the sale). Until 19:59:48 the address selection probes the addresses of "
       "api.example first. Nothing is bought; the replies' timings go to the log."},
      {"asked while the checks' time runs: from now, no selection left",
       {10, 20, 10000},
       kSale * 1000 - 500,
       "Sends about 150 coupon-use checks (one every 10 ms) and 75 draw checks (one every 20 ms) "
       "to api.example, on 2 connections to its best address, from now until 20:00:01 (one "
       "second after the sale). Nothing is bought; the replies' timings go to the log."},
      {"one check of each",
       {5000, 5000, 0},
       (kSale - 5) * 1000,
       "Sends about 1 coupon-use check (one every 5000 ms) and 1 draw check (one every 5000 ms) "
       "to api.example, on 2 connections to its best address, from 20:00:00 until 20:00:01 (one "
       "second after the sale). Nothing is bought; the replies' timings go to the log."},
      {"the checks' time is over",
       {10, 10, 10000},
       (kSale + 1) * 1000,
       "The checks' time is over (it ended at 20:00:01, one second after the sale): only the two "
       "warm-ups would go out to api.example."},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the others; the case's name tells
  // them apart.
  for (const auto& c : cases)
    EXPECT_EQ(tui::modes::healthCheckPlan(kSale, c.checks, c.nowMs, "api.example"), c.want)
        << c.name;
}

}  // namespace
