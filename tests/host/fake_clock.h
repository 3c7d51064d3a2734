// A scripted host clock: every counter read advances it by `step`, every
// sleep advances it by the slept time and is recorded.
#pragma once
#include <cstdint>
#include <vector>

#include "host/host_time.h"

namespace kvtest {

struct FakeClock {
  uint64_t now = 1000000000ull;
  uint64_t freq = 1000000000ull;  // nanosecond ticks
  uint64_t step = 1000;           // 1 us per counter read
  std::vector<uint64_t> sleeps_ns;

  static uint64_t counter(void* c) {
    auto* self = static_cast<FakeClock*>(c);
    const uint64_t t = self->now;
    self->now += self->step;
    return t;
  }
  static uint64_t frequency(void* c) { return static_cast<FakeClock*>(c)->freq; }
  static void sleep(void* c, uint64_t ns) {
    auto* self = static_cast<FakeClock*>(c);
    self->sleeps_ns.push_back(ns);
    self->now += ns * self->freq / 1000000000ull;
  }

  HostClockHooks hooks{counter, frequency, sleep, this};
};

// Installs a fake clock for the scope.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { psx_host_clock_set_hooks(&clock.hooks); }
  ~ScopedFakeClock() { psx_host_clock_set_hooks(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock clock;
};

}  // namespace kvtest
