// StackFloor: the lowest stack address that recursive code of this library may reach on the
// calling thread, so that recursion as deep as the input allows fails cleanly instead of
// overflowing a thread whose stack is smaller than the input needs. Internal to the
// expression library.
//
// Thread safety: each thread reads its own stack's bounds once and keeps them.
#ifndef SCOPEGATE_EXPR_STACK_FLOOR_H_
#define SCOPEGATE_EXPR_STACK_FLOOR_H_

#include <cstdint>

namespace scopegate::expr {

// The lowest address of the calling thread's stack plus a reserve for the callees of the
// deepest recursive frame; 0 when the thread's stack bounds cannot be read.
uintptr_t StackFloor();

// The address of the caller's own frame, to compare with StackFloor().
inline uintptr_t FrameAddress() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace scopegate::expr

#endif  // SCOPEGATE_EXPR_STACK_FLOOR_H_
