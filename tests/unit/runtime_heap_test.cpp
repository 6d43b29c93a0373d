// A warmed heap: the allocations of a burst that follows reuse pages already faulted in.

#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/heap.hpp"

namespace {

long minorFaultsOfThisThread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// 16 MiB in blocks the size of a coroutine frame and a request, written through as a burst
// writes them: without the warm-up this faults about 4000 pages in.
TEST(WarmHeap, ABurstAfterTheWarmUpFaultsNoPageIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator serves the burst, not the heap warmed here";
#endif
  constexpr std::size_t kBurst = 16 << 20;
  constexpr std::size_t kBlock = 1500;
  long faults = -1;
  std::thread burst([&] {
    runtime::warmHeap(kBurst + (kBurst >> 2));
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBurst / kBlock);
    const long before = minorFaultsOfThisThread();
    for (std::size_t done = 0; done < kBurst; done += kBlock) {
      blocks.emplace_back(new char[kBlock]);
      for (std::size_t i = 0; i < kBlock; i += 64) blocks.back()[i] = static_cast<char>(i);
    }
    faults = minorFaultsOfThisThread() - before;
  });
  burst.join();
  EXPECT_GE(faults, 0);
  EXPECT_LT(faults, 40) << "pages faulted in by a burst after the warm-up";
}

}  // namespace
