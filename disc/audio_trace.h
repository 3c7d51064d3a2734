// The audio tracer's event records.
//
// Least form until the tracer is built: events are dropped.
#pragma once
#include <cstdint>

// Records one audio event of the given kind with two values.
void audio_trace_event(int kind, uint32_t a, uint32_t b);
