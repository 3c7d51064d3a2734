// The verifier that compares the SPU's float shadow mix with the canonical
// integer mix and decides when the shadow may replace it.
//
// Both streams are followed by smoothed level envelopes, sampled once every
// 64 frames into a 1,024-entry history. Each full history (65,536 frames) is
// one window: the shadow's level must match the canonical level (after an
// optional gain calibration) and the envelope shapes must correlate. Passing
// windows make the shadow active; failing windows while active degrade it,
// each degrade doubling the probation before it may become active again.
#pragma once
#include <cstdint>

constexpr uint32_t kShadowHistory = 1024;

struct ShadowVerifier {
  float envelope[4];              // canonical left, right, shadow left, right
  float canonical_history[kShadowHistory][2];
  float shadow_history[kShadowHistory][2];
  uint32_t history_index;
  uint32_t sample_counter;
  uint32_t strikes;
  float gain;
  uint8_t calibrated;
  float calibration_ratios[3];
  uint32_t calibration_count;
  uint8_t active;
  uint32_t required_passes;
  uint32_t passes;
  uint64_t degrades;
  char reason[160];
  float last_correlation;
  float last_ratio;
  uint8_t uncertain;
};

// Clears the state: gain 1.0, one passing window required.
void shadow_verifier_init(ShadowVerifier* state);
// One frame (values in units of full scale): 0 collecting, 1 pass, 2 fail or
// uncertain.
int shadow_verifier_judge(ShadowVerifier* state, float canon_l, float canon_r, float shadow_l, float shadow_r);
