// The speed policies of the per-vblank callback: load acceleration while
// the game reads from the disc, automatic skipping of full-motion video, the
// audio update that mutes a skipped movie and sinks accelerated audio, fast
// forward while the Turbo hotkey is held, and the present divisors that go
// with them (one present in 30 while accelerating or skipping; the netplay
// 24-bit movie divisor).
//
// Environment: PSX_FAST_FORWARD_SPEED ("2".."16", "max"/"MAX"/"0"; default
// 4) and PSX_NET_FMV_PRESENT_DIV (1..8, default 2), each read once.
//
// Main thread only.
#pragma once
#include <cstdint>

constexpr int kFmvSkipXaHold = 4;        // vblanks a skip stays armed after an XA movie frame
constexpr int kAudioMuteHangover = 8;    // silent vblanks after the last skipping vblank
constexpr int kTurboPresentDivisor = 30; // one present in 30 while accelerating or skipping
constexpr uint16_t kPadStartHeld = 0xFFF7;

extern uint32_t load_run;     // consecutive load frames (saturating)
extern uint32_t release_run;  // release vblanks left after the last load frame
extern uint64_t g_turbo_loads_frames;
extern int32_t g_turbo_audio_sink_active;

// Settings the start-up pushes (game.toml, settings.toml, mods).
extern int32_t g_turbo_loads_enabled;         // load acceleration wanted
extern int32_t g_turbo_load_wall_multiplier;  // 0: uncapped while accelerating
extern int32_t g_turbo_load_release_frames;   // default 6
extern int32_t g_turbo_audio_sink_enabled;    // accelerated audio is sunk
extern int32_t g_auto_skip_fmv;               // automatic FMV skipping
extern uint32_t g_fmv_skip_total_table;       // guest address of the movies' frame totals
extern uint32_t g_fmv_skip_movie_id;
extern uint32_t g_fmv_skip_end_total;         // default 3
extern int32_t g_fmv_skip_no_xa;
extern uint32_t g_fmv_skip_no_xa_hold;        // default 4

// Fast-forward speed: -1 uncapped, else 2..16 (read once).
int manual_fast_forward_multiplier();

// Load-acceleration decision for this vblank; `load_frame` as the body
// computed it. Returns the turbo flag (engaged, or the BIOS boot turbo).
int host_load_accel_step(int load_frame);

// FMV auto-skip for this vblank; returns 1 when the vblank is skipping (the
// movie's frame total was written, or START is held on pad 1).
int host_fmv_skip_step();

// The audio update: mute fade while skipping, hangover, fade-in, turbo sink,
// then the pump. Not called while resimulating.
void host_audio_update(int turbo, int fmv_skipping);

// Fast forward while the Turbo hotkey is held. Sets *paced when it paced
// this vblank; returns 1 when this vblank's present is skipped.
int host_fast_forward_step(int* paced);

// Load-acceleration pacing and the 1-in-30 present; returns 1 to skip.
int host_turbo_pacing_step(int turbo, int* paced);

// The FMV-skip divisor: 1-in-30 presents while skipping; returns 1 to skip.
int host_fmv_skip_present_step(int fmv_skipping);

// The netplay 24-bit movie divisor; returns 1 to leave this vblank
// unpresented (the wrapper still paces).
int host_netplay_depth24_present_step(int netplay_active);

// True while netplay or the self-check re-simulates frames: no pacing,
// presenting, sound or speed policy applies then.
bool host_resimulating();

// For tests: forget every counter, the cached speed and divisor.
void host_fast_forward_reset();
// For tests: the Turbo key state instead of SDL's keyboard (-1 = SDL).
void host_fast_forward_set_turbo_override(int held);
// The last fast-forward toast pushed (empty before the first).
const char* host_fast_forward_last_toast();
