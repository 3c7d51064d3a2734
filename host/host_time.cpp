#include "host/host_time.h"

#include "platform/clock.h"

uint64_t psx_host_mono_ms() { return platform::monotonic_ns() / 1000000ull; }
