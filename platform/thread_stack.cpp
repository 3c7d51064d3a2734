#include "platform/thread_stack.h"

#include <pthread.h>

#include "platform/fiber.h"

namespace platform {

// Looked up once per thread (for the main thread the lookup reads the
// process's memory map).
uintptr_t current_thread_stack_base() {
  thread_local uintptr_t base = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* lo = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &lo, &size) == 0 && lo) base = reinterpret_cast<uintptr_t>(lo) + size;
      pthread_attr_destroy(&attr);
    }
  }
  return base;
}

uintptr_t current_stack_base() {
  if (Fiber* f = fiber_current()) {
    void* lo = nullptr;
    void* hi = nullptr;
    fiber_stack_bounds(f, &lo, &hi);
    if (hi) return reinterpret_cast<uintptr_t>(hi);
  }
  return current_thread_stack_base();
}

}  // namespace platform
