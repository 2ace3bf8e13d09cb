#include "src/frame/allocator.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace scopegate {

namespace {

constexpr int kMmapThreshold = 4 << 20;
// The free top of a heap is kept up to this size until the next periodic trim: given back at
// once (glibc's 128 KiB), every answer of some 100 KB shrank a heap that the next one grew
// again, a page fault for each 4 KiB (up to 100 faults per 1 MB answer).
constexpr int kTrimThreshold = 64 << 20;
// glibc's own trim threshold, in force while a thread releases its heap's top.
constexpr int kReleaseThreshold = 128 * 1024;
// Freeing a block of at least 64 KiB is what makes glibc trim a thread's heap.
constexpr std::size_t kReleaseProbe = 128 * 1024;

bool g_thresholds_fixed = false;  // by SetUpAllocator
std::mutex g_release_mu;  // one thread at a time lowers the threshold

}  // namespace

void SetUpAllocator() {
  bool tuned_by_environment = false;
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) tuned_by_environment = true;
  }
  if (!tuned_by_environment) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    g_thresholds_fixed = true;
  }
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kReleaseInterval);
      malloc_trim(0);
    }
  }).detach();
}

void ReleaseThreadHeapTop() {
  if (!g_thresholds_fixed) return;
  std::lock_guard<std::mutex> lock(g_release_mu);
  mallopt(M_TRIM_THRESHOLD, kReleaseThreshold);
  // volatile: the compiler may not drop the pair.
  void* volatile probe = std::malloc(kReleaseProbe);
  std::free(probe);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace scopegate
