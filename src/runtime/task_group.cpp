/*
 * Runs coroutines as a counted set that can be cancelled as a whole and awaited from a coroutine
 * or a blocked thread. spawn() counts a task, lists its cancel signal and launches it; the
 * completion handler unlists the signal and calls ended(), which reports errors and, on the last
 * task, wakes both kinds of waiter. liveMutex_ orders spawn(), subgroup() and cancel() against
 * each other, while waiters_ has no lock and relies on staying on the executor.
 */
#include "runtime/task_group.hpp"

#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/loop.hpp"

namespace runtime {

// The pointer must not be null, since rethrowing a null one is undefined; ended() tests it first.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

TaskGroup::TaskGroup(asio::any_io_executor executor, ErrorHandler onError)
    : executor_(std::move(executor)), onError_(std::move(onError)) {}

std::shared_ptr<TaskGroup> TaskGroup::make(asio::any_io_executor executor, ErrorHandler onError) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(executor), std::move(onError)));
}

std::shared_ptr<TaskGroup> TaskGroup::make(Loop& loop) {
  // The handler keeps a reference to the loop and subgroups copy it, so the loop must outlive them
  // all.
  return make(loop.executor(), [&loop](const Error& e) { loop.report(e); });
}

std::shared_ptr<TaskGroup> TaskGroup::subgroup() const {
  auto child = make(executor_, onError_);
  std::lock_guard lock(liveMutex_);
  std::erase_if(children_, [](const std::weak_ptr<TaskGroup>& c) { return c.expired(); });
  children_.push_back(child);
  // cancel() sets its flag under the same lock, so a child is either in its list of children or
  // marked here; the flag suffices, as a new child has no tasks.
  if (cancelled_) child->cancelled_ = true;
  return child;
}

void TaskGroup::spawn(const char* name, asio::awaitable<void> task) {
  // A cancelled group starts nothing: what a cancelled task would have started is dropped too.
  if (cancelled_) return;
  // Counted before launch, so a task that spawns another goes 1, 2, then 1 as it ends, and the
  // group never looks idle in between.
  active_.fetch_add(1);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::list<std::shared_ptr<asio::cancellation_signal>>::iterator at;
  bool late = false;  // a cancel from another thread came in since the check above
  {
    std::lock_guard lock(liveMutex_);
    // List iterators survive other insertions and erasures, so the completion handler can erase
    // exactly this entry.
    at = live_.insert(live_.end(), signal);
    late = cancelled_;
  }
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [self = shared_from_this(), name, at](std::exception_ptr e) {
                       {
                         std::lock_guard lock(self->liveMutex_);
                         self->live_.erase(at);
                       }
                       self->ended(name, e);
                     }));
  if (late) asio::post(executor_, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<TaskGroup>> children;
  {
    std::lock_guard lock(liveMutex_);
    if (cancelled_.exchange(true)) return;
    for (const auto& c : children_)
      if (auto child = c.lock()) children.push_back(std::move(child));
  }
  for (const auto& child : children) child->cancel();
  // Signals are emitted on the executor, where the tasks wait.
  asio::post(executor_, [self = shared_from_this()] {
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard lock(self->liveMutex_);
      // Copied because an emit can end a task, whose handler locks liveMutex_ and erases from
      // live_.
      signals.assign(self->live_.begin(), self->live_.end());
    }
    for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
  });
}

namespace {
bool aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

void TaskGroup::ended(const char* name, std::exception_ptr error) {
  // A task that a cancel ended stopped as asked: not an error of the task.
  if (error && onError_ && !(cancelled_ && aborted(error))) onError_(Error{name, describe(error)});
  // fetch_sub returns the count before the decrement, so 1 means this was the last task.
  if (active_.fetch_sub(1) != 1) return;
  // Completion handlers run on the executor, where the waiters live.
  for (auto& w : waiters_) w->cancel();
  waiters_.clear();
  // Without the lock, the notification could fall between waitIdle() reading a nonzero count and
  // going to sleep, and be lost.
  std::lock_guard lock(idleMutex_);
  idleCv_.notify_all();
}

asio::awaitable<void> TaskGroup::wait() {
  // Checked again after each wake-up, since new tasks may have started before this coroutine
  // resumed.
  while (active_.load() > 0) {
    auto bell =
        std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(bell);
    std::error_code ec;
    co_await bell->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A waiter that is cancelled stops waiting; the tasks go on.
    auto state = co_await asio::this_coro::cancellation_state;
    if (active_.load() > 0 && state.cancelled() != asio::cancellation_type::none)
      throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

bool TaskGroup::waitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(idleMutex_);
  return idleCv_.wait_for(lock, timeout, [this] { return active_.load() == 0; });
}

}  // namespace runtime
