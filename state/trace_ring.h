// Read-out shared by the trace rings: records indexed by sequence modulo the
// ring size, the total counting on past it.
#pragma once
#include <cstdint>

// Copies the newest min(total, ring_size, max) records, oldest first; 0 for
// a null ring or buffer or max 0.
template <typename T>
int trace_ring_copy_newest(const T* ring, uint64_t ring_size, uint64_t total, T* out, int max) {
  if (!ring || !out || max <= 0) return 0;
  uint64_t n = total < ring_size ? total : ring_size;
  if (n > static_cast<uint64_t>(max)) n = static_cast<uint64_t>(max);
  const uint64_t first = total - n;
  for (uint64_t i = 0; i < n; ++i) out[i] = ring[(first + i) % ring_size];
  return static_cast<int>(n);
}
