// Memory for the fixed-size recorders that are always on.
//
// A ring that records from the start fills at the pace of what it records:
// the process's resident size would creep up for minutes (or hours) while
// its pages are written for the first time. Touching every page once when
// the ring is set up makes the recorder cost its whole, fixed size at once,
// so resident memory stops growing soon after start.
#pragma once
#include <cstddef>

namespace platform {

// Writes one zero byte per page of [p, p + bytes) (memory that is zero
// already, as calloc's or a static array's, stays zero).
void touch_pages(void* p, size_t bytes);

// calloc with every page touched; null when the memory cannot be had.
void* calloc_resident(size_t count, size_t size);

}  // namespace platform
