#include "runtime/wait.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/heap.hpp"
#include "runtime/thread.hpp"

namespace runtime {
namespace {

// The waiters of an instant's burst: those due within this span of it.
constexpr std::int64_t kWarmSpanNs = 1'000'000'000;
// A bound on what one warm-up touches, whatever the number of waiters; and on one made as late as
// the approach, where it must fit in a few milliseconds.
constexpr std::size_t kMaxWarm = std::size_t{16} << 20;
constexpr std::size_t kLateWarm = std::size_t{4} << 20;
// How far ahead of an instant its warm-up is made (the loop wakes for it within this lead).
constexpr std::int64_t kWarmLeadNs = 10'000'000'000;

std::int64_t nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One waiter's completion handler, whatever its type. Moved out of the queue before it is
// completed, so each completes exactly once.
class Pending {
 public:
  virtual ~Pending() = default;
  // Resumes the waiter right here, on the loop's thread, when its executor allows.
  virtual void fire() = 0;
  // Called from the waiter's own cancellation handler: the slot is left alone (clearing it would
  // destroy the running handler) and the completion is posted, as asio's own operations do.
  virtual void abort() = 0;
};

template <class Handler>
class PendingOp final : public Pending {
 public:
  PendingOp(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        // Counted as outstanding work, as a timer wait is, so run() does not return under it.
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

  void fire() override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    // Inline rather than posted: waiters sharing an instant resume one after another anyway,
    // and a post costs each of them a queued operation and a pass through the reactor.
    asio::dispatch(work_, [handler = std::move(handler_)]() mutable {
      std::move(handler)(std::error_code());
    });
  }

  void abort() override {
    asio::post(work_, [handler = std::move(handler_)]() mutable {
      std::move(handler)(make_error_code(asio::error::operation_aborted));
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::any_io_executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue(asio::any_io_executor ex, std::shared_ptr<detail::ClockState> clock)
      : ex_(std::move(ex)), clock_(std::move(clock)), alarm_(clock_->local->alarm(ex_)) {}

  void start() {
    // The offset is written on another task (or thread): hop onto the loop to re-aim.
    subscription_ = clock_->subscribe([weak = weak_from_this(), ex = ex_] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->run();
      });
    });
  }

  // The loop is going away: forget the clock and drop every waiter without resuming it.
  void shutdown() {
    stopped_ = true;
    clock_->unsubscribe(subscription_);
    alarm_->cancel();
    boost_.lower();
    Entries dropped = std::move(entries_);
    entries_.clear();
    dropped.clear();
  }

  template <class Handler>
  void add(std::int64_t target, Handler handler) {
    if (stopped_) return;
    auto slot = asio::get_associated_cancellation_slot(handler);
    const bool newHead = entries_.empty() || target < entries_.begin()->first;
    // Equal instants keep their order of arrival (multimap inserts after equal keys).
    auto it =
        entries_.emplace(target, std::make_unique<PendingOp<Handler>>(std::move(handler), ex_));
    if (slot.is_connected()) {
      // The slot keeps this handler until the waiter's next operation replaces it, so a second
      // signal must not touch the entry again.
      slot.assign([weak = weak_from_this(), it,
                   done = false](asio::cancellation_type type) mutable {
        if (done || (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        done = true;
        if (auto self = weak.lock()) self->cancel(it);
      });
    }
    if (newHead) schedule();
  }

 private:
  using Entries = std::multimap<std::int64_t, std::unique_ptr<Pending>>;

  std::int64_t serviceNow() const { return nanos(clock_->now()); }

  void cancel(Entries::iterator it) {
    if (stopped_) return;
    auto node = entries_.extract(it);
    node.mapped()->abort();
    schedule();
  }

  void schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->run();
    });
  }

  void armIn(std::int64_t ns) {
    Clock& local = *clock_->local;
    alarm_->arm(local.steadyNow() + std::chrono::nanoseconds(ns), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->run();
    });
  }

  // Seconds before an instant (or as its approach begins, if its waiters came later), unless a
  // warm-up made for an instant less than a second before covered it: the heap its waiters (and
  // those of the second after it) will allocate from on their way to the wire is touched now, so
  // that none of them faults a page in after the instant. A schedule of one waiter a millisecond
  // warms once a second, not once a waiter.
  bool warmHeapFor(std::int64_t head, std::size_t cap) {
    const std::size_t perWaiter = clock_->tuning.heapPerWaiter;
    if (perWaiter == 0 || head <= warmedUntil_) return false;
    warmedUntil_ = head + kWarmSpanNs;
    const auto due = static_cast<std::size_t>(
        std::distance(entries_.begin(), entries_.upper_bound(warmedUntil_)));
    warmHeap(std::min(due * perWaiter, cap));
    return true;
  }

  // Resumes every waiter whose instant `now` has reached, earliest first; true when there was
  // one. Spent entries are freed after the pass, so that a burst's hand-off does no memory work
  // between one worker and the next (the list keeps its capacity from burst to burst).
  bool fireDue(std::int64_t now) {
    const std::size_t first = spent_.size();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      spent_.push_back(entries_.extract(entries_.begin()));
      spent_.back().mapped()->fire();
    }
    const bool fired = spent_.size() > first;
    if (first == 0) spent_.clear();  // the outermost pass (a resumed waiter may wait again)
    return fired;
  }

  // Spins until the corrected clock reaches `head`; false when the head moved away or the spin
  // ran far longer than planned (the clock stepped back), and sleeping is the better choice.
  bool spinUntil(std::int64_t head, std::int64_t spinNs) {
    Clock& local = *clock_->local;
    const SteadyPoint giveUp = local.steadyNow() + std::chrono::nanoseconds(2 * spinNs + 100'000);
    for (;;) {
      const std::int64_t now = serviceNow();
      if (now >= head) return true;
      if (head - now > spinNs || local.steadyNow() > giveUp) return false;
      cpuRelax();
    }
  }

  void run() {
    scheduled_ = false;
    if (stopped_) return;
    Clock& local = *clock_->local;
    const WaitTuning& tuning = clock_->tuning;
    // On a live clock waiters are handed over `handoff` early and finish on their own spin.
    const std::int64_t lead = local.live() ? tuning.handoff.count() : 0;
    std::int64_t now = serviceNow();
    if (fireDue(now + lead)) {
      // Look at the next head on a later turn, so that work the woken waiters queued goes first.
      schedule();
      return;
    }
    if (entries_.empty()) {
      alarm_->cancel();
      boost_.lower();
      return;
    }
    const std::int64_t wake = entries_.begin()->first - lead;
    if (!local.live()) {
      armIn(wake - now);
      return;
    }
    const std::int64_t spinNs = tuning.spin.count();
    const std::int64_t approachNs = tuning.approach.count();
    if (wake - now <= spinNs) {
      if (tuning.realtime) boost_.raise();
      if (spinUntil(wake, spinNs)) {
        fireDue(serviceNow() + lead);
        schedule();
        return;
      }
      now = serviceNow();
    }
    const std::int64_t head = entries_.begin()->first;
    if (wake - now <= approachNs + spinNs) {
      if (tuning.realtime) {
        // Raised from normal priority, the boost (policy, pin, the CPU keeper woken) can take
        // milliseconds: the alarm is aimed from the clock as it is after it, not before.
        boost_.raise();
        now = serviceNow();
      }
      // Not warmed seconds ahead (the waiters came late): only what a few milliseconds touch.
      if (warmHeapFor(head, kLateWarm)) now = serviceNow();
      armIn(wake - now - spinNs);
    } else {
      boost_.lower();
      // The heap is warmed seconds ahead: a first touch of many megabytes takes a good part of a
      // second on a virtual machine, far more than the approach leaves.
      if (head - now <= kWarmLeadNs && warmHeapFor(head, kMaxWarm)) now = serviceNow();
      std::int64_t sleep = wake - now - spinNs - approachNs;
      if (head - now > kWarmLeadNs) sleep = std::min(sleep, head - now - kWarmLeadNs / 2);
      armIn(sleep);
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<detail::ClockState> clock_;
  std::unique_ptr<Alarm> alarm_;
  Entries entries_;
  std::vector<Entries::node_type> spent_;
  RealtimeBoost boost_;
  std::uint64_t subscription_ = 0;
  std::int64_t warmedUntil_ = -1;  // the end of the span the latest heap warm-up covered
  bool scheduled_ = false;
  bool stopped_ = false;
};

// Finds the queue of a clock on a loop; tears every queue down with the loop.
class WaitService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<WaitQueue> queue(const std::shared_ptr<detail::ClockState>& clock,
                                   const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[clock.get()];
    if (!queue) {
      queue = std::make_shared<WaitQueue>(ex, clock);
      queue->start();
    }
    return queue;
  }

 private:
  void shutdown() override {
    std::map<const detail::ClockState*, std::shared_ptr<WaitQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      queues.swap(queues_);
    }
    for (auto& entry : queues) entry.second->shutdown();
  }

  std::mutex mutex_;
  // A queue holds its clock's state, so a key cannot be reused while its queue lives.
  std::map<const detail::ClockState*, std::shared_ptr<WaitQueue>> queues_;
};

asio::execution_context::id WaitService::id;

}  // namespace

asio::awaitable<void> waitUntil(ServiceClock& clock, TimePoint target) {
  const std::shared_ptr<detail::ClockState> state = clock.state();
  const std::int64_t targetNs = nanos(target);
  const bool live = state->local->live();
  // The last stretch is spun here, in the waiter's own frame: resuming a coroutine costs several
  // microseconds with cold caches, and that cost must land before the instant, not after it.
  const std::int64_t finishNs = 2 * state->tuning.handoff.count();
  std::shared_ptr<WaitQueue> queue;
  for (;;) {
    std::int64_t now = nanos(state->now());
    if (now >= targetNs) co_return;
    if (live && targetNs - now <= finishNs) {
      do {
        cpuRelax();
        now = nanos(state->now());
      } while (now < targetNs && targetNs - now <= finishNs);
      continue;  // reached, or the offset went down and the wait is long again
    }
    if (!queue) {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      queue = asio::use_service<WaitService>(asio::query(ex, asio::execution::context))
                  .queue(state, ex);
    }
    // The frame keeps the queue alive; the initiation holds a plain pointer because g++ 12 may
    // destroy a temporary inside a co_await expression twice (it did, with a shared_ptr here).
    WaitQueue* const raw = queue.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [raw, targetNs](auto handler) { raw->add(targetNs, std::move(handler)); },
        asio::use_awaitable);
  }
}

asio::awaitable<void> waitUntil(ServiceClock& clock, std::int64_t targetUnixMs) {
  co_await waitUntil(clock, TimePoint(std::chrono::milliseconds(targetUnixMs)));
}

}  // namespace runtime
