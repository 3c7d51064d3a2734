// Audio tracer. Least form: see disc/audio_trace.h.
#include "disc/audio_trace.h"

void audio_trace_event(int, uint32_t, uint32_t) {}
