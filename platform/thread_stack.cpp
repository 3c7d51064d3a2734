#include "platform/thread_stack.h"

#include <pthread.h>

namespace platform {

uintptr_t current_thread_stack_base() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !addr) return 0;
  return reinterpret_cast<uintptr_t>(addr) + size;
}

}  // namespace platform
