// The audio tracer: a passive recorder of the sound path.
//
// Four taps keep the newest 4 Mi stereo frames that passed four points of the
// audio path, with level statistics: 0 the SPU's final output, 1 CD audio as
// the drive pushes it, 2 the frames handed to the audio device, 3 the SPU's
// dry voice mix. An event ring logs what the sound side did and when. Any tap
// can be written out as a 16-bit stereo PCM WAV file.
//
// Everything is written on the main thread except tap 2, which the audio
// device's callback thread also feeds. Counters are plain variables; readers
// on other threads accept torn values.
#pragma once
#include <cstdint>

constexpr int kAudioTraceTaps = 4;
constexpr uint32_t kAudioTraceTapFrames = 4194304;      // per tap
constexpr uint32_t kAudioTraceEventCapacity = 524288;   // event ring records
constexpr int kAudioTraceDefaultRate = 44100;

// Event types (value and extra as the emitter passes them).
enum AudioTraceEventType : uint16_t {
  kAudioEvSpuRegWrite = 1,   // register address, value
  kAudioEvPumpCall = 2,      // pump data, queued amount
  kAudioEvPumpSkip = 3,
  kAudioEvUnderrun = 4,
  kAudioEvMute = 5,
  kAudioEvUnmute = 6,
  kAudioEvCdPush = 7,        // guest cycle (low 32 bits), ring fill after the push
  kAudioEvSpuDmaWrite = 8,
  kAudioEvXaDelivered = 9,
  kAudioEvRenderDone = 10,
  kAudioEvSpuDmaRead = 11,
};

// One event record (32 bytes).
struct AudioTraceEvent {
  uint64_t seq;          // the ring's head when it was written
  uint64_t tap0_frames;  // frames written to tap 0 so far
  uint32_t frame;        // guest frame noted by audio_trace_note_frame
  uint16_t type;
  uint16_t zero;
  uint32_t value;
  uint32_t extra;
};
static_assert(sizeof(AudioTraceEvent) == 32);

struct AudioTraceTapStats {
  uint64_t frames;    // frames written
  uint64_t nonzero;   // frames with a sample other than 0
  uint64_t loud;      // frames whose largest absolute sample is above 256
  int32_t peak;       // largest absolute sample (-32768 counts as 32768)
};

struct AudioTraceStats {
  AudioTraceTapStats taps[kAudioTraceTaps];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_high_water;
  uint32_t queue_low_water;  // 0 until the first pump-call event
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t events_total;
};

// Resets every tap's position and counters, the event ring, the noted frame
// and the statistics. Tap rates are kept.
void audio_trace_init();

// Sample rate recorded for a tap (used as the WAV rate). Taps 0-3 and a
// non-zero rate only; a tap above 3 reads 44,100.
void audio_trace_set_tap_rate(int tap, int rate);
int audio_trace_tap_rate(int tap);

// Appends `count` interleaved stereo frames to tap 0-3; another tap, a null
// buffer or a count of 0 or less is ignored.
void audio_trace_pcm(int tap, const int16_t* frames, int count);

// Appends an event and updates the statistics.
void audio_trace_event(int type, uint32_t value, uint32_t extra);

// The guest frame number stamped on later events (once per vblank).
void audio_trace_note_frame(uint32_t frame);

uint64_t audio_trace_tap_total(int tap);   // 0 for a tap above 3
uint64_t audio_trace_events_total();

// Copies the newest min(n, 524,288, written) events, oldest first; returns
// the number copied.
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n);

void audio_trace_get_stats(AudioTraceStats* out);

// Writes frames of a tap as a WAV file at `path`; returns the frames written
// or -1 (tap above 3, empty path, empty tap, start at or past the frames
// written, open failure or short write). A negative start begins at the
// oldest frame still held; count 0 (or too large) takes everything available.
// The file is written as "<path>.tmp" and renamed, so a failure leaves none.
int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, uint64_t count);

// The same for a path that comes from outside (a debug client): `name` must
// be a relative path without ".." components; it is resolved inside `dir`
// (created when missing), and a name that would land outside `dir`, also
// through a symbolic link, is refused with -1.
int64_t audio_trace_dump_wav_confined(int tap, const char* dir, const char* name, int64_t start,
                                      uint64_t count);
