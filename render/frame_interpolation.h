// The present schedule of temporal frame blending: within each guest frame
// interval a grid of presents at the target rate, each with the blend weight
// the wall clock gives it. Pure arithmetic on performance-counter ticks.
#pragma once
#include <cstdint>

struct FrameInterpSchedule {
  double clock;             // end of the last interval; 0 = no history
  double next_present;      // next present on the grid
  double start;             // start of the current interval (previous guest frame)
  double end;               // end of the current interval (current guest frame)
  double present_interval;  // ticks between presents; 0 = inactive
};

// Zeroes the schedule (nothing for null).
void frame_interpolation_schedule_reset(FrameInterpSchedule* s);
// Starts an interval at now: continues the cadence when the last interval
// ended within reach, else resynchronises at now. 1 active, 0 inactive
// (bad rates or frequency; the schedule is cleared).
int frame_interpolation_schedule_begin(FrameInterpSchedule* s, uint64_t now, uint64_t freq, double source_hz,
                                       double target_hz);
// The next present of the interval: its deadline and blend weight; 0 when the
// interval has no more.
int frame_interpolation_schedule_next(FrameInterpSchedule* s, uint64_t now, uint64_t* deadline, float* alpha);
// End of the interval in whole ticks, 0 when none.
uint64_t frame_interpolation_schedule_end(const FrameInterpSchedule* s);
