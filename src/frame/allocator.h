// The allocator's settings for a long-running server: glibc's malloc otherwise raises its
// mmap threshold after each large block it frees, so later large buffers (answer bodies,
// request bodies, parsed trees) come from the heap and are kept after a load ends. Fixed
// thresholds give large blocks back to the system at once and trim the heap's free top.
//
// Thread safety: call once at start-up, before any other thread runs.
#ifndef SCOPEGATE_FRAME_ALLOCATOR_H_
#define SCOPEGATE_FRAME_ALLOCATOR_H_

namespace scopegate {

// Fixes malloc's mmap and trim thresholds, unless the environment tunes malloc itself
// (GLIBC_TUNABLES or MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_).
void SetAllocatorThresholds();

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_ALLOCATOR_H_
