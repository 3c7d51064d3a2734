// Monotonic host time and sleeping.
#pragma once
#include <cstdint>

namespace platform {

// Nanoseconds on the monotonic clock since an arbitrary fixed point.
uint64_t monotonic_ns();
// Sleeps for at least `ns` nanoseconds (interrupted sleeps are resumed).
void sleep_ns(uint64_t ns);
// Sleeps until the monotonic clock reads `deadline_ns`; returns at once when
// it has passed.
void sleep_until_ns(uint64_t deadline_ns);

// The high-resolution performance counter: ticks since an arbitrary fixed
// point, perf_frequency() ticks per second (never 0 here).
uint64_t perf_counter();
uint64_t perf_frequency();

}  // namespace platform
