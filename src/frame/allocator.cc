#include "src/frame/allocator.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <thread>

namespace scopegate {

namespace {

constexpr int kMmapThreshold = 4 << 20;
// The free top of a heap is kept up to this size until the next periodic trim: given back at
// once (glibc's 128 KiB), every answer of some 100 KB shrank a heap that the next one grew
// again, a page fault for each 4 KiB (up to 100 faults per 1 MB answer).
constexpr int kTrimThreshold = 64 << 20;
constexpr auto kTrimInterval = std::chrono::seconds(10);

}  // namespace

void SetUpAllocator() {
  bool tuned_by_environment = false;
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) tuned_by_environment = true;
  }
  if (!tuned_by_environment) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kTrimInterval);
      malloc_trim(0);
    }
  }).detach();
}

}  // namespace scopegate
