/*
 * Turns two frame rates into present deadlines and blend weights, counted in ticks held as doubles
 * so that fractional intervals do not drift. Begin opens an interval, next hands out its presents
 * until it returns 0, and the struct carries the cadence into the following interval.
 */
#include "render/frame_interpolation.h"

#include <cmath>

void frame_interpolation_schedule_reset(FrameInterpSchedule* s) {
  if (s) *s = FrameInterpSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpSchedule* s, uint64_t now_ticks, uint64_t freq, double source_hz,
                                       double target_hz) {
  if (!s) return 0;
  if (freq == 0 || !std::isfinite(source_hz) || !std::isfinite(target_hz) || source_hz < 1.0 ||
      source_hz > target_hz || source_hz > 1000.0 || target_hz > 1000.0) {
    frame_interpolation_schedule_reset(s);
    return 0;
  }
  const double interval = double(freq) / source_hz, present = double(freq) / target_hz;
  if (interval < 1.0 || present < 1.0) {
    frame_interpolation_schedule_reset(s);
    return 0;
  }
  const double now = double(now_ticks);
  // The cadence continues while now lies between one interval before the last end and four after
  // it; outside that range the grid restarts at now.
  if (s->clock > 0.0 && s->clock <= now + interval && now <= s->clock + 4.0 * interval) {
    s->start = s->clock;
    s->end = s->clock + interval;
  } else {
    s->start = now;
    s->end = now + interval;
    s->next_present = now + present;
  }
  s->clock = s->end;
  s->present_interval = present;
  // Presents missed while the caller was late are dropped; the grid keeps
  // its phase.
  if (now >= s->next_present + present) s->next_present += std::floor((now - s->next_present) / present) * present;
  return 1;
}

int frame_interpolation_schedule_next(FrameInterpSchedule* s, uint64_t now_ticks, uint64_t* deadline, float* alpha) {
  if (!s || s->present_interval <= 0.0 || s->next_present > s->end + 0.5) return 0;
  const double t0 = s->next_present;
  s->next_present += s->present_interval;
  const double now = double(now_ticks);
  // At 1000 ticks a second, 25 to 50 Hz from tick 100 presents at 120 (weight 0.5) and 140 (1.0).
  // Asked at 130, the first moves to 130 with weight 0.75.
  double t = now > t0 ? now : t0;
  if (t > s->end) t = s->end;
  const double span = s->end - s->start;
  double a = 1.0;
  if (span > 0.0) {
    a = (t - s->start) / span;
    a = a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a);
  }
  if (deadline) *deadline = static_cast<uint64_t>(t + 0.5);
  if (alpha) *alpha = static_cast<float>(a);
  return 1;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s) {
  if (!s || !(s->end > 0.0)) return 0;
  return static_cast<uint64_t>(s->end + 0.5);
}
