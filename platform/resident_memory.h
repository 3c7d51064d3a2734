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

// Makes every page of [p, p + bytes) resident and writable, keeping what it
// holds (memory that is zero already, as calloc's or a static array's, stays
// zero).
void touch_pages(void* p, size_t bytes);

// Sets [p, p + bytes) to zero and makes every page of it resident, as a
// memset does. For private memory (a static array, the heap) only: pages
// that were never written are zero already, so they are made resident in one
// call instead of being written a page at a time, and only the pages that
// hold data (or are swapped out) are cleared. A recorder or device memory
// cleared at start-up costs one call rather than a fault per page.
void zero_resident(void* p, size_t bytes);

// calloc with every page touched; null when the memory cannot be had.
void* calloc_resident(size_t count, size_t size);

// Recorders that are set up while frames run (at their first record) use
// this instead: making a few hundred MB resident in one go stalls a frame,
// so the pages are made resident a bounded amount at a time by
// resident_pace_step, which the host loop calls once per frame. What the
// recorder has written meanwhile is kept. Null when the memory cannot be had.
void* calloc_paced(size_t count, size_t size);

// Frees memory from calloc_paced and drops what of it is still pending.
void free_paced(void* p);

// Makes up to `budget` bytes of pending paced memory resident (whole pages,
// contents kept) and returns the bytes still pending after it.
size_t resident_pace_step(size_t budget);

// Bytes of paced memory not yet made resident.
size_t resident_pace_pending();

}  // namespace platform
