// Least forms of the SPU mixer and of the audio tracer's sample taps, which
// the host audio output calls. This file and disc/spu_output_least.cpp go
// when the SPU and the tracer declare these in disc/spu.h and
// disc/audio_trace.h.
#pragma once
#include <cstdint>

// Mixes `count` stereo int16 frames at 44,100 Hz into `frames` (interleaved
// left, right). Least form: silence. A null buffer or count <= 0 does nothing.
void spu_render(int16_t* frames, int count);

// Sample rate recorded for a tap. Least form: nothing is recorded.
void audio_trace_set_tap_rate(int tap, int rate);

// Appends interleaved stereo frames to a tap. Least form: dropped.
void audio_trace_pcm(int tap, const int16_t* frames, int count);
