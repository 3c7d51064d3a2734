// The verifier that compares the SPU's float shadow mix with the canonical
// integer mix and decides when the shadow may replace it.
//
// Least form: the verifier only collects; it never passes a window, so the
// shadow never becomes active.
#pragma once
#include <cstdint>

struct ShadowVerifier {
  float envelope[4];              // canonical left, right, shadow left, right
  float canonical_history[1024][2];
  float shadow_history[1024][2];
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
