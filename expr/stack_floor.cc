#include "expr/stack_floor.h"

#include <pthread.h>

#include <cstddef>

namespace scopegate::expr {

namespace {

// Room kept below the floor for what the deepest recursive frame still calls (regex
// compilation, allocation, the sanitizers' larger frames).
constexpr uintptr_t kReserve = 256 * 1024;

uintptr_t ReadFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || size <= kReserve) return 0;
  return reinterpret_cast<uintptr_t>(low) + kReserve;
}

}  // namespace

uintptr_t StackFloor() {
  thread_local const uintptr_t floor = ReadFloor();
  return floor;
}

}  // namespace scopegate::expr
