// The allocator's settings for a long-running server. glibc's malloc otherwise raises its
// mmap threshold after each large block it frees, and keeps what a load freed in its heaps
// for ever. Here:
//   - blocks of up to 4 MiB (the largest answer body held in memory rather than in a file)
//     come from the heap, so that the next request of that size reuses them instead of
//     mapping, faulting in and unmapping fresh pages; larger blocks are mapped and given
//     back to the system as soon as they are freed;
//   - the free top of a heap (up to 64 MiB) stays until the periodic trim below, so that a
//     heap does not shrink after every large answer only to grow again for the next;
//   - every 10 seconds the free pages of every heap are given back (malloc_trim), and each
//     thread that serves requests gives back the free top of its own heap
//     (ReleaseThreadHeapTop), which malloc_trim leaves alone for every heap but the main
//     one; so a minute after a load ends the process holds about what it held before.
//
// Thread safety: call once at start-up, before any other thread runs.
#ifndef SCOPEGATE_FRAME_ALLOCATOR_H_
#define SCOPEGATE_FRAME_ALLOCATOR_H_

#include <chrono>

namespace scopegate {

// Fixes malloc's mmap and trim thresholds, unless the environment tunes malloc itself
// (GLIBC_TUNABLES or MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_), and starts the thread
// that gives free pages back; that thread runs until the process ends.
void SetUpAllocator();

// How often each serving thread should call ReleaseThreadHeapTop.
inline constexpr std::chrono::seconds kReleaseInterval{10};

// Gives the free top of the calling thread's malloc heap (beyond 128 KiB) back to the system.
// Safe from any thread; does nothing unless SetUpAllocator fixed the thresholds.
void ReleaseThreadHeapTop();

}  // namespace scopegate

#endif  // SCOPEGATE_FRAME_ALLOCATOR_H_
