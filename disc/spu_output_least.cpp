// Least forms of the SPU mixer and the tracer's sample taps: see
// disc/spu_output_least.h.
#include "disc/spu_output_least.h"

#include <cstring>

void spu_render(int16_t* frames, int count) {
  if (frames && count > 0) std::memset(frames, 0, static_cast<size_t>(count) * 2 * sizeof(int16_t));
}

void audio_trace_set_tap_rate(int, int) {}

void audio_trace_pcm(int, const int16_t*, int) {}
