#include "platform/resident_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

size_t page_size() {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t(4096);
  }();
  return page;
}

// Paced allocations still to be made resident. A fixed table: the step runs
// every frame and must not allocate; the always-on recorders are few.
struct PacedRegion {
  uint8_t* p;
  size_t bytes;
  size_t done;
};
constexpr int kPacedRegions = 32;
PacedRegion s_paced[kPacedRegions];
std::mutex s_paced_mutex;

// Makes [p, p + bytes) resident without changing what it holds. The
// recorder may already have written into it.
void populate_keep(uint8_t* p, size_t bytes) {
  const size_t page = page_size();
  const uintptr_t lo = uintptr_t(p) & ~uintptr_t(page - 1);
  const uintptr_t hi = (uintptr_t(p) + bytes + page - 1) & ~uintptr_t(page - 1);
  if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) == 0) return;
  // Kernels without MADV_POPULATE_WRITE: an atomic add of zero faults each
  // page in writable and leaves its byte as it is.
  for (size_t i = 0; i < bytes; i += page) __atomic_fetch_add(p + i, uint8_t(0), __ATOMIC_RELAXED);
  __atomic_fetch_add(p + bytes - 1, uint8_t(0), __ATOMIC_RELAXED);
}

// Page-map entry bits: the page is in memory, or in swap. A page of private
// memory with neither was never written and reads as zero.
constexpr uint64_t kPagePresent = uint64_t(1) << 63;
constexpr uint64_t kPageSwapped = uint64_t(1) << 62;

// Zeroes whole pages [lo, hi): a run of pages that hold nothing is made
// resident (it is zero already), a run that holds data is written.
void zero_whole_pages(uint8_t* lo, uint8_t* hi) {
  const size_t page = page_size();
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::memset(lo, 0, size_t(hi - lo));
    return;
  }
  uint64_t entries[512];
  uint8_t* at = lo;
  while (at < hi) {
    const size_t want = std::min<size_t>(size_t(hi - at) / page, sizeof entries / sizeof entries[0]);
    const off_t where = off_t(uintptr_t(at) / page * sizeof(uint64_t));
    const ssize_t got = pread(fd, entries, want * sizeof(uint64_t), where);
    if (got < ssize_t(sizeof(uint64_t))) break;
    const size_t n = size_t(got) / sizeof(uint64_t);
    size_t i = 0;
    while (i < n) {
      const bool holds = (entries[i] & (kPagePresent | kPageSwapped)) != 0;
      size_t j = i + 1;
      while (j < n && ((entries[j] & (kPagePresent | kPageSwapped)) != 0) == holds) ++j;
      uint8_t* run = at + i * page;
      const size_t run_bytes = (j - i) * page;
      if (holds || madvise(run, run_bytes, MADV_POPULATE_WRITE) != 0) std::memset(run, 0, run_bytes);
      i = j;
    }
    at += n * page;
  }
  close(fd);
  // What the page map could not tell about is written.
  if (at < hi) std::memset(at, 0, size_t(hi - at));
}

}  // namespace

void zero_resident(void* p, size_t bytes) {
  if (!p || bytes == 0) return;
  const size_t page = page_size();
  auto* b = static_cast<uint8_t*>(p);
  auto* e = b + bytes;
  auto* lo = reinterpret_cast<uint8_t*>((uintptr_t(b) + page - 1) & ~uintptr_t(page - 1));
  auto* hi = reinterpret_cast<uint8_t*>(uintptr_t(e) & ~uintptr_t(page - 1));
  if (lo >= hi) {
    std::memset(b, 0, bytes);
    return;
  }
  // The partial pages at either end may hold other data: written.
  std::memset(b, 0, size_t(lo - b));
  std::memset(hi, 0, size_t(e - hi));
  zero_whole_pages(lo, hi);
}

void touch_pages(void* p, size_t bytes) {
  if (!p || bytes == 0) return;
  // One call makes the whole range resident: faulting it in a page at a time
  // costs an exception per page, which on a virtual machine is most of the
  // start-up of a process with a few hundred MB of rings.
  populate_keep(static_cast<uint8_t*>(p), bytes);
}

void* calloc_resident(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p) touch_pages(p, count * size);
  return p;
}

void* calloc_paced(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (!p || count * size == 0) return p;
  std::lock_guard<std::mutex> lock(s_paced_mutex);
  for (PacedRegion& r : s_paced) {
    if (r.p) continue;
    r = {static_cast<uint8_t*>(p), count * size, 0};
    return p;
  }
  // Table full: the memory still works and becomes resident as it fills.
  return p;
}

void free_paced(void* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(s_paced_mutex);
    for (PacedRegion& r : s_paced)
      if (r.p == p) r = {};
  }
  std::free(p);
}

size_t resident_pace_step(size_t budget) {
  std::lock_guard<std::mutex> lock(s_paced_mutex);
  size_t pending = 0;
  for (PacedRegion& r : s_paced) {
    if (!r.p) continue;
    const size_t n = std::min(budget, r.bytes - r.done);
    if (n > 0) {
      populate_keep(r.p + r.done, n);
      r.done += n;
      budget -= n;
    }
    if (r.done == r.bytes) {
      r = {};
      continue;
    }
    pending += r.bytes - r.done;
  }
  return pending;
}

size_t resident_pace_pending() {
  std::lock_guard<std::mutex> lock(s_paced_mutex);
  size_t pending = 0;
  for (const PacedRegion& r : s_paced)
    if (r.p) pending += r.bytes - r.done;
  return pending;
}

}  // namespace platform
