#pragma once
/// Memory made ready ahead of an instant, so that a burst's allocations find it in place.

#include <cstddef>

namespace runtime {

/// Touches `bytes` of the calling thread's heap and hands them back to the allocator, which keeps
/// them from then on: the next burst's allocations on this thread reuse those pages instead of
/// faulting fresh ones in. A first touch costs 10-30 µs on a virtual machine, and a burst of
/// coroutines takes about a page per worker.
void warmHeap(std::size_t bytes);

}  // namespace runtime
