#include "host/frame_pacer.h"

#include <algorithm>

#include "host/host_time.h"

FramePacer s_frame_pacer = {0};
double g_guest_frame_period_ms = 16.683350016683352;
double g_frame_period_ms = 16.683350016683352;

namespace {
// A stall of this many periods restarts the cadence instead of catching up.
constexpr uint64_t kStallPeriods = 12;
}  // namespace

uint64_t frame_pacer_period_ticks(double period_ms, uint64_t freq) {
  if (!(period_ms > 0.0)) return 0;
  // The product is truncated, not the period: 16.68 ms must not become 16.
  return static_cast<uint64_t>(period_ms / 1000.0 * static_cast<double>(freq));
}

uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t period_ticks) {
  if (now >= deadline || freq == 0) return 0;
  const uint64_t left = std::min(period_ticks, deadline - now);
  const uint64_t ms = left * 1000ull / freq;
  return ms > 1 ? static_cast<uint32_t>(ms - 1) : 0;
}

void frame_pacer_wait(FramePacer* pacer, double period_ms) {
  if (!pacer) return;
  const uint64_t freq = psx_host_perf_frequency();
  const uint64_t period_ticks = frame_pacer_period_ticks(period_ms, freq);
  uint64_t now = psx_host_perf_counter();
  const uint64_t d = pacer->deadline;
  if (d == 0 || now >= d + kStallPeriods * period_ticks) {
    pacer->deadline = now + period_ticks;
    return;
  }
  if (now >= d) {
    pacer->deadline = d + period_ticks;
    return;
  }
  for (;;) {
    now = psx_host_perf_counter();
    if (now >= pacer->deadline) break;
    const uint32_t sleep_ms = frame_pacing_sleep_ms(now, pacer->deadline, freq, period_ticks);
    if (sleep_ms > 0) {
      psx_host_sleep_ms(sleep_ms);
      continue;
    }
    // The last stretch is spun so that the OS timer's wake-up error never
    // delays a frame.
    while (psx_host_perf_counter() < pacer->deadline) {
    }
    break;
  }
  pacer->deadline += period_ticks;
}
