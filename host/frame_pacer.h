// The wall-clock frame pacer: holds each host frame to the guest's video rate.
#pragma once
#include <cstdint>

// Next deadline in performance-counter ticks; 0 = not started.
struct FramePacer {
  uint64_t deadline;
};

// The pacer shared by every pacing call of the host loop.
extern FramePacer s_frame_pacer;
// The guest's frame period (1000 / 59.94 ms; the start-up sets 20.0 for PAL).
extern double g_guest_frame_period_ms;
// The period the pacer waits for: the guest period, or the panel period
// when the panel runs within 2 % of the guest rate.
extern double g_frame_period_ms;

// Waits until the pacer's deadline and moves it on by one period. A pacer
// that is not started, or more than 12 periods late, restarts at now + one
// period without waiting; shorter lateness returns at once and is absorbed
// by the following frames. While 2 ms or more remain it sleeps (remaining
// whole ms - 1), then spins on the counter.
void frame_pacer_wait(FramePacer* pacer, double period_ms);

// Milliseconds to sleep before spinning: with now < deadline and freq != 0,
// ms = min(period_ticks, deadline - now) x 1000 / freq, and the result is
// ms - 1 when ms > 1, else 0.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t period_ticks);

// period_ms / 1000 x freq truncated to whole ticks (0 for a period <= 0).
uint64_t frame_pacer_period_ticks(double period_ms, uint64_t freq);
