#include "platform/resident_memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform {

void touch_pages(void* p, size_t bytes) {
  if (!p || bytes == 0) return;
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t(4096);
  }();
  // Volatile stores: the compiler must not drop writes of a zero that the
  // memory already holds.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < bytes; i += page) b[i] = 0;
  b[bytes - 1] = 0;
}

void* calloc_resident(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p) touch_pages(p, count * size);
  return p;
}

}  // namespace platform
