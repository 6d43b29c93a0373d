#pragma once
/// Waiting for an instant of the service clock, precisely and without burning CPU.
//
// Every waiter of one ServiceClock on one loop joins a single queue ordered by instant. The queue
// keeps one alarm armed for its earliest instant only, so a thousand waiters cost one timer:
//   - far from the head it sleeps until `approach` (50 ms) before it at normal priority (an
//     ordinary thread on a busy machine wakes milliseconds late, well inside that lead);
//   - there it re-reads the offset, raises the loop thread to SCHED_FIFO when allowed (a real-time
//     thread is woken and left running on time), pins it to its CPU and keeps that CPU from
//     idling with a SCHED_IDLE spinner (a halted virtual CPU is now and then woken milliseconds
//     late), and sleeps again until `spin` (200 µs) before. A dense schedule keeps the thread
//     there for seconds: it takes rests at normal priority (detail::FifoBudget) so that the
//     kernel's real-time throttling never stops it;
//   - then it spins on the corrected clock, re-reading the offset on every turn, until `handoff`
//     (30 µs) before the head, and resumes every waiter due by then in one pass: waiters sharing
//     an instant share one spin instead of spinning one after another;
//   - each resumed waiter spins the last few microseconds in its own frame. Resuming a coroutine
//     costs several microseconds when caches are cold after a sleep; this way that cost falls
//     before the instant and the wait returns within about a microsecond after it.
// A spin never exceeds about `spin`: if the instant moves away (the offset went down) the waiter
// goes back to the queue and the queue back to sleep. The queue looks at its next head on a later
// turn of the loop, and the thread drops back to normal priority once nothing is due within
// `approach`. A change of the offset (setOffset) re-aims the alarm at once, in either direction.
//
// With a clock that is not live (FakeClock) there is no spin and no handoff: the alarm is set for
// the exact instant and the fake clock stops there, so a test sees each waiter resume exactly
// once, at the first instant at which the corrected clock has reached its target.
//
// The queue belongs to the loop (an asio service of its io_context): use it from coroutines of a
// loop run by one thread. Waits still pending when the loop is destroyed are dropped.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "runtime/service_clock.hpp"

namespace runtime {

/// Returns at the first instant at which `clock.now()` has reached `target` (at once when it
/// already has). Cancellation (e.g. by awaitable operators) ends it with operation_aborted.
asio::awaitable<void> waitUntil(ServiceClock& clock, TimePoint target);

/// The same, for a target in Unix milliseconds of service time.
asio::awaitable<void> waitUntil(ServiceClock& clock, std::int64_t targetUnixMs);

}  // namespace runtime
