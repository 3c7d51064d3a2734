/*
 * Supplies a counter, its frequency, a millisecond clock and sleeps, taken from an installed hook
 * record or, without one, from the platform. The millisecond clock is also handed to the disc and
 * state code through their hook records.
 */
#include "host/host_time.h"

#include "disc/disc_hooks.h"
#include "state/state_hooks.h"
#include "platform/clock.h"

namespace {

// Only the pointer is kept, so the record must outlive its use; null returns to the platform
// clock.
const HostClockHooks* s_clock_hooks = nullptr;

constexpr uint32_t kMaxSleepMs = 1000000;

void host_sleep_ns(uint64_t ns) {
  if (s_clock_hooks) {
    s_clock_hooks->sleep_ns(s_clock_hooks->ctx, ns);
    return;
  }
  platform::sleep_ns(ns);
}

}  // namespace

void psx_host_clock_set_hooks(const HostClockHooks* hooks) { s_clock_hooks = hooks; }

uint64_t psx_host_perf_counter() {
  return s_clock_hooks ? s_clock_hooks->counter(s_clock_hooks->ctx) : platform::perf_counter();
}

uint64_t psx_host_perf_frequency() {
  return s_clock_hooks ? s_clock_hooks->frequency(s_clock_hooks->ctx) : platform::perf_frequency();
}

uint64_t psx_host_mono_ms() {
  const uint64_t freq = psx_host_perf_frequency();
  if (freq == 0) return platform::monotonic_ns() / 1000000ull;
  // With freq 10,000,000 and c 25,000,000, whole seconds give 2000 and the remainder 500, so 2500
  // ms.
  const uint64_t c = psx_host_perf_counter();
  // Split so that counter x 1000 cannot overflow.
  return c / freq * 1000ull + c % freq * 1000ull / freq;
}

void psx_host_sleep_ms(uint32_t ms) {
  if (ms == 0) return;
  if (ms > kMaxSleepMs) ms = kMaxSleepMs;
  host_sleep_ns(static_cast<uint64_t>(ms) * 1000000ull);
}

void psx_host_sleep_micros(uint32_t us) {
  if (us == 0) return;
  host_sleep_ns(static_cast<uint64_t>(us) * 1000ull);
}

void psx_host_time_install_hooks() {
  g_disc_hooks.mono_ms = psx_host_mono_ms;
  g_state_hooks.mono_ms = psx_host_mono_ms;
}
