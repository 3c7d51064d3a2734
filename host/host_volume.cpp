/*
 * Holds one static percentage; both setters clamp to 0..100, and adjusting widens to 64 bits so no
 * delta can overflow.
 */
#include "host/host_volume.h"

#include <cstdint>

namespace {
int32_t s_volume = 100;

int clamp_percent(int64_t v) { return v < 0 ? 0 : v > 100 ? 100 : static_cast<int>(v); }
}  // namespace

int host_volume_get() { return s_volume; }

int host_volume_set(int percent) {
  s_volume = clamp_percent(percent);
  return 0;
}

void host_volume_adjust(int delta) { s_volume = clamp_percent(static_cast<int64_t>(s_volume) + delta); }
