// Host time and sleeping for the runtime's diagnostics and pacing.
//
// Everything here reads one host clock: the platform's performance counter
// and its sleep, unless a test has installed a replacement clock.
#pragma once
#include <cstdint>

// Host monotonic milliseconds since an arbitrary fixed point.
uint64_t psx_host_mono_ms();
// Gives the disc drive and the state service this clock (the start-up calls
// it before the devices start).
void psx_host_time_install_hooks();
// Sleep for the given time. 0 returns at once; milliseconds are capped at
// 1,000,000.
void psx_host_sleep_ms(uint32_t ms);
void psx_host_sleep_micros(uint32_t us);

// The performance counter and its ticks per second (0 = no counter).
uint64_t psx_host_perf_counter();
uint64_t psx_host_perf_frequency();

// A replacement host clock (tests): counter, frequency and a sleep that must
// move the counter on. Every member is required.
struct HostClockHooks {
  uint64_t (*counter)(void* ctx);
  uint64_t (*frequency)(void* ctx);
  void (*sleep_ns)(void* ctx, uint64_t ns);
  void* ctx;
};
// Installs `hooks` (kept by pointer); null goes back to the real clock.
void psx_host_clock_set_hooks(const HostClockHooks* hooks);
