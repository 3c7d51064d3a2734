// Host audio output: turns elapsed guest time into 44,100 Hz SPU frames
// (768 guest cycles per frame), applies the unmute fade-in and the host
// volume, and hands them to the audio device — through the resampling
// buffer, which the device's callback drains, or, in legacy mode, by
// queueing them on the device.
//
// Threads: the pump and the statistics run on the main thread; the device
// callback runs on SDL's audio thread with the device lock held. The pump
// takes the same lock around the push only.
//
// Environment: KESTROVAN_AUDIO_LEGACY (set, not empty, not starting with
// '0') selects the legacy queue mode; read once.
#pragma once
#include <cstdint>

#include "host/resampling_audio_buffer.h"

constexpr int kAudioPumpCyclesPerFrame = 768;
constexpr int kAudioPumpMaxFrames = 2048;      // frames delivered per pump
constexpr int kAudioFadeFrames = 1764;         // 40 ms at 44,100 Hz
constexpr uint32_t kAudioLegacyQueueLimit = 35280;  // 200 ms of stereo int16

extern uint32_t sdl_audio_device;  // 0: no device open
extern RabState s_drc;
extern bool s_drc_ready;
extern int16_t sdl_audio_buf[kAudioPumpMaxFrames * 2];
extern int32_t g_audio_host_rate;     // rate the device granted
extern uint64_t g_legacy_underruns;

// Shared with the per-vblank audio update and the save-state reactions.
extern int32_t s_audio_gate;            // 0 normal, 1 closed, 2 render without output
extern int32_t g_audio_cycle_resync;    // next pump restarts the cycle accounting
extern int32_t g_audio_unmute_resync;   // next pump re-bases the underrun count
extern int32_t sdl_audio_fadein_left;   // frames of fade-in still to apply
extern uint64_t g_turbo_audio_sink_frames;

// Renders the SPU for the guest time elapsed since the previous pump and
// delivers the newest frames (at most 2048 per pump); with `discard` the
// frames are rendered and dropped. Every elapsed frame is rendered, so the
// SPU keeps guest time however late the pump comes.
void sdl_audio_pump(bool discard);
// The mute fade: renders 1764 frames now, scaled by a gain falling from
// `gain` to 0, and delivers them like the pump would. Those frames are ahead
// of guest time, so the following pumps render that many fewer: the SPU never
// runs ahead of the guest clock.
void sdl_audio_fade_out_block(double gain);
// Frames rendered ahead that the pumps still owe back.
uint64_t sdl_audio_frames_ahead();
// Pumps run so far (every call), for diagnostics.
uint64_t sdl_audio_pump_count();

// The execution core's mid-frame hook: gate 1 does nothing, gate 2 pumps
// with discard, any other gate pumps normally.
void sdl_audio_pump_midframe();

// The device callback of the resampler mode: pulls len / 4 stereo frames
// (silence while the buffer is not ready).
void sdl_drc_callback(void* userdata, uint8_t* stream, int len);

// The legacy switch (KESTROVAN_AUDIO_LEGACY), read once.
bool audio_legacy_mode();

// Output statistics; the legacy flag and the device rate are always
// written. Returns 1 when statistics are available (resampler ready, or a
// legacy device open), else 0.
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflows,
                        double* adjustment, int* legacy, int* device_rate);

// Start-up: opens the device (S16LE, stereo, 1024-frame buffers) at
// `configured_rate` (44,100 when not positive; always 44,100 in legacy mode,
// whose queued frames are 44,100 Hz), builds the resampler for the granted
// rate, starts the device, registers the mid-frame hook and runs one pump
// as the gate says. SDL's audio subsystem must be initialised. Without a
// device, sound is rendered and dropped. Returns the device id or 0.
uint32_t sdl_audio_open_output(int configured_rate);

// The SPU's sample position is the pump's cycle accounting: installs the
// hooks through which the SPU's snapshot section stores and restores it.
// Called where the pump is registered.
void sdl_audio_install_sample_position();
// The pump's part of a state load: when the state carried the sample
// position, the accounting goes on from it (only the output's queue and
// underrun count start over); otherwise the next pump restarts it.
void sdl_audio_after_state_load();
// The sample position as the SPU's section stores it (see spu.h).
int64_t sdl_audio_sample_position();
void sdl_audio_set_sample_position(int64_t cycles);

// Shutdown: clears and closes the device, then frees the resampler.
void sdl_audio_close_output();

// For tests: the source of rendered frames (spu_render unless replaced;
// null restores it), re-reading the legacy switch, and a fresh pump state
// (cycle accounting, fade, gate, resync flags and counters).
void sdl_audio_set_render_source(void (*render)(int16_t* frames, int count));
void audio_legacy_mode_reread();
void sdl_audio_pump_reset();
