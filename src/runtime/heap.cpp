#include "runtime/heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace runtime {

namespace {

// Below the allocator's mmap threshold (128 KiB), so the blocks come from the thread's heap.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kPage = 4096;
// Free memory at the top of a heap is kept up to this much instead of going back to the system
// (glibc's default is 128 KiB): what was warmed must still be there at the instant.
constexpr int kKeepFree = 64 << 20;

}  // namespace

void warmHeap(std::size_t bytes) {
  static std::once_flag keep;
  std::call_once(keep, [] { mallopt(M_TRIM_THRESHOLD, kKeepFree); });
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    void* block = std::malloc(kBlock);
    if (!block) break;
    // A volatile write per page: the compiler may not turn this into calloc, which skips them.
    auto* bytesOf = static_cast<volatile char*>(block);
    for (std::size_t at = 0; at < kBlock; at += kPage) bytesOf[at] = 1;
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

}  // namespace runtime
