#include "src/frame/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <initializer_list>

namespace scopegate {

namespace {

// glibc's initial values, kept fixed instead of growing with the largest block freed.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

}  // namespace

void SetAllocatorThresholds() {
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) return;
  }
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace scopegate
