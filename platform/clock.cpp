/*
 * Reads CLOCK_MONOTONIC as one nanosecond count and turns relative sleeps into absolute deadlines,
 * so both sleep calls share a single wait loop.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
  // The deadline is absolute, so a wait cut short by a signal restarts with the same ts and adds
  // no time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ns(uint64_t ns) { sleep_until_ns(monotonic_ns() + ns); }

// The monotonic clock already counts nanoseconds; it serves as the counter.
uint64_t perf_counter() { return monotonic_ns(); }
uint64_t perf_frequency() { return 1000000000ull; }

}  // namespace platform
