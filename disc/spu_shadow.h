// The SPU's optional float re-mix: while the mixer renders a call it records
// per frame what each voice plays (taps); afterwards the shadow re-mixes the
// voices in floating point with cubic interpolation, and replaces the output
// only while the verifier (disc/audio_shadow.h) confirms that both agree.
// The shadow mixes voices only: reverb and CD audio are not in it, which the
// verifier's level and correlation tests catch.
#pragma once
#include <cstdint>

constexpr int kSpuShadowTapFrames = 2048;

// What one voice played in one frame.
struct SpuShadowVoiceTap {
  int16_t s[4];      // block samples at positions p-1, p, p+1, p+2 (clamped to 0-27)
  float phase;       // pitch counter / 4096
  uint16_t level;    // envelope level
  int16_t vol_l;     // left volume / 2
  int16_t vol_r;     // right volume / 2
  uint8_t valid;     // the voice was active
};
struct SpuShadowFrameTap {
  SpuShadowVoiceTap v[24];
  int16_t main_l;    // main volume / 2
  int16_t main_r;
  uint32_t enabled;  // SPUCNT bit 15
};

struct SpuShadowInfo {
  int32_t enabled;
  int32_t active;
  uint64_t degrades;
  float last_correlation;
  float last_ratio;
  float gain;
  char reason[160];
};

// The configured state (the start-up passes the spu_hq setting); forgets the
// cached decision.
void spu_shadow_set_enabled(bool on);
// Decided once: PSX_AUDIO_SHADOW when set (on for a first character of 1, y,
// Y, t, T, o or O, off otherwise), else the configured state.
int spu_shadow_enabled();
// Clears the verifier and the info record.
void spu_shadow_reset();
// After every render call, with the canonical frames of that call: re-mixes
// the recorded frames, judges them and, while the verifier is active,
// overwrites them with the shadow. Prints one line per degrade.
void spu_shadow_process(int16_t* frames, int count);
// The taps the mixer fills for the first 2,048 frames of a call.
SpuShadowFrameTap* spu_shadow_tap_buffer();
int spu_shadow_tap_count();
// The mixer: `frames` taps were recorded in this call.
void spu_shadow_tap_commit(int frames);
void spu_shadow_get_info(SpuShadowInfo* out);
