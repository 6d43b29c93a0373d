#include "runtime/thread.hpp"

#include <atomic>
#include <type_traits>

#include <pthread.h>
#include <sched.h>

namespace runtime {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is kept as an unsigned long");

std::atomic<RealtimeState> state{RealtimeState::Untried};

// Several boosts may share a thread (one per waitUntil queue); the policy follows the count.
thread_local int boostDepth = 0;
thread_local int savedPolicy = SCHED_OTHER;
thread_local sched_param savedParam{};
thread_local bool switched = false;

void enterRealtime() {
  if (state.load() == RealtimeState::Refused) return;
  const pthread_t self = pthread_self();
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(self, &policy, &param) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;  // already real-time: leave it be
  // The lowest real-time priority: enough to run before every ordinary thread, and below the
  // kernel's own real-time threads.
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(self, SCHED_FIFO, &fifo) != 0) {
    state = RealtimeState::Refused;
    return;
  }
  state = RealtimeState::Granted;
  savedPolicy = policy;
  savedParam = param;
  switched = true;
}

void leaveRealtime() {
  if (!switched) return;
  pthread_setschedparam(pthread_self(), savedPolicy, &savedParam);
  switched = false;
}

}  // namespace

void setThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

RealtimeState realtimeState() {
  return state.load();
}

RealtimeBoost::~RealtimeBoost() {
  lower();
}

void RealtimeBoost::raise() {
  if (raised_) return;
  raised_ = true;
  owner_ = static_cast<unsigned long>(pthread_self());
  if (boostDepth++ == 0) enterRealtime();
}

void RealtimeBoost::lower() {
  if (!raised_) return;
  raised_ = false;
  if (!pthread_equal(static_cast<pthread_t>(owner_), pthread_self())) return;
  if (--boostDepth == 0) leaveRealtime();
}

}  // namespace runtime
