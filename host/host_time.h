// Host time for the runtime's diagnostics and pacing.
#pragma once
#include <cstdint>

// Host monotonic milliseconds since an arbitrary fixed point.
uint64_t psx_host_mono_ms();
