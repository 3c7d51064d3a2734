// SPU float shadow: the switch, the taps, the float re-mix with cubic
// interpolation and the info record.
#include "disc/spu_shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disc/audio_shadow.h"

namespace {

SpuShadowFrameTap s_shadow_tap[kSpuShadowTapFrames];
int s_shadow_tap_frame = 0;
bool s_shadow_tap_on = false;  // the taps hold a recorded call
float shadow_l[kSpuShadowTapFrames];
float shadow_r[kSpuShadowTapFrames];
bool s_configured = false;
int s_decision = -1;  // -1 undecided
ShadowVerifier s_verifier;
SpuShadowInfo s_info = {};

int decide() {
  const char* v = std::getenv("PSX_AUDIO_SHADOW");
  // strchr also finds the terminating zero, so without the v[0] test an empty value would count as
  // on.
  if (v) return v[0] && std::strchr("1yYtToO", v[0]) ? 1 : 0;
  return s_configured ? 1 : 0;
}

// Catmull-Rom through the four recorded samples, between p and p+1, in units
// of full scale and scaled by the envelope level.
float voice_sample(const SpuShadowVoiceTap& v) {
  // p1 is the sample at the current position: t = 0 gives exactly p1, and t = 0.5 gives (-p0 + 9
  // p1 + 9 p2 - p3) / 16.
  const float p0 = v.s[0] / 32768.0f, p1 = v.s[1] / 32768.0f, p2 = v.s[2] / 32768.0f, p3 = v.s[3] / 32768.0f;
  const float t = v.phase;
  const float a3 = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
  const float a2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
  const float a1 = 0.5f * (p2 - p0);
  return (((a3 * t + a2) * t + a1) * t + p1) * float(v.level) / 32768.0f;
}

void remix(int n) {
  // Read once, before this call's frames are judged, so a gain the verifier changes meanwhile is
  // used from the next call on.
  const float gain = s_verifier.gain;
  for (int f = 0; f < n; ++f) {
    const SpuShadowFrameTap& tap = s_shadow_tap[f];
    // Silence is written rather than skipped, because these frames are judged too and a stale
    // value from an earlier call would count.
    if (!tap.enabled) {
      shadow_l[f] = shadow_r[f] = 0.0f;
      continue;
    }
    float sum_l = 0.0f, sum_r = 0.0f;
    for (const SpuShadowVoiceTap& v : tap.v) {
      if (!v.valid) continue;
      const float x = voice_sample(v);
      // Volumes arrive halved, so 16384 stands for full volume: a tap of 8192 scales the voice by
      // 0.5.
      sum_l += x * float(v.vol_l) / 16384.0f;
      sum_r += x * float(v.vol_r) / 16384.0f;
    }
    shadow_l[f] = float(tap.main_l) / 16384.0f * sum_l * gain;
    shadow_r[f] = float(tap.main_r) / 16384.0f * sum_r * gain;
  }
}

int16_t to_sample(float x) {
  const float v = x * 32768.0f;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return int16_t(v);  // truncated toward zero
}

}  // namespace

void spu_shadow_set_enabled(bool on) {
  s_configured = on;
  s_decision = -1;
}

int spu_shadow_enabled() {
  if (s_decision < 0) s_decision = decide();
  return s_decision;
}

void spu_shadow_reset() {
  shadow_verifier_init(&s_verifier);
  s_info = SpuShadowInfo{};
  s_info.gain = 1.0f;
  s_info.enabled = spu_shadow_enabled();
  s_shadow_tap_frame = 0;
  // Taps recorded before the reset are not mixed again; processing waits for the next commit.
  s_shadow_tap_on = false;
}

void spu_shadow_process(int16_t* frames, int count) {
  if (!frames || count <= 0 || !spu_shadow_enabled() || !s_shadow_tap_on || s_shadow_tap_frame <= 0) return;
  // A 3000-frame call has at most 2048 taps, so its last 952 frames keep the canonical mix.
  const int n = s_shadow_tap_frame < count ? s_shadow_tap_frame : count;
  remix(n);
  const bool was_active = s_verifier.active != 0;
  // Judging must finish before anything is overwritten, as frames still holds the canonical
  // samples the shadow is compared with.
  for (int f = 0; f < n; ++f)
    shadow_verifier_judge(&s_verifier, frames[2 * f] / 32768.0f, frames[2 * f + 1] / 32768.0f, shadow_l[f],
                          shadow_r[f]);
  s_info.enabled = 1;
  s_info.active = s_verifier.active;
  s_info.degrades = s_verifier.degrades;
  s_info.last_correlation = s_verifier.last_correlation;
  s_info.last_ratio = s_verifier.last_ratio;
  s_info.gain = s_verifier.gain;
  if (was_active && !s_verifier.active) {
    std::memcpy(s_info.reason, s_verifier.reason, sizeof s_info.reason);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \u2014 %s\n", s_info.reason);
    s_verifier.reason[0] = 0;
  }
  // The state after the last judged frame decides for the whole call; the output is not switched
  // midway.
  if (!s_verifier.active) return;
  for (int f = 0; f < n; ++f) {
    frames[2 * f] = to_sample(shadow_l[f]);
    frames[2 * f + 1] = to_sample(shadow_r[f]);
  }
}

SpuShadowFrameTap* spu_shadow_tap_buffer() { return s_shadow_tap; }
int spu_shadow_tap_count() { return s_shadow_tap_frame; }
void spu_shadow_tap_commit(int frames) {
  s_shadow_tap_frame = frames < 0 ? 0 : (frames > kSpuShadowTapFrames ? kSpuShadowTapFrames : frames);
  s_shadow_tap_on = true;
}

void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out) *out = s_info;
}
