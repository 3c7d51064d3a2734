// Shadow-mix verifier. Least form, see disc/audio_shadow.h.
#include "disc/audio_shadow.h"

#include <cstring>

void shadow_verifier_init(ShadowVerifier* state) {
  if (!state) return;
  std::memset(state, 0, sizeof *state);
  state->gain = 1.0f;
  state->required_passes = 1;
}

int shadow_verifier_judge(ShadowVerifier*, float, float, float, float) { return 0; }
