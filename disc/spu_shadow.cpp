// SPU float shadow: the switch, the taps and the info record. Least form of
// the re-mix, see disc/spu_shadow.h.
#include "disc/spu_shadow.h"

#include <cstdlib>
#include <cstring>

#include "disc/audio_shadow.h"

namespace {

SpuShadowFrameTap s_shadow_tap[kSpuShadowTapFrames];
int s_shadow_tap_frame = 0;
bool s_configured = false;
int s_decision = -1;  // -1 undecided
ShadowVerifier s_verifier;
SpuShadowInfo s_info = {};

int decide() {
  const char* v = std::getenv("PSX_AUDIO_SHADOW");
  if (v) return v[0] && std::strchr("1yYtToO", v[0]) ? 1 : 0;
  return s_configured ? 1 : 0;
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
}

void spu_shadow_process(int16_t*, int) {}

SpuShadowFrameTap* spu_shadow_tap_buffer() { return s_shadow_tap; }
int spu_shadow_tap_count() { return s_shadow_tap_frame; }
void spu_shadow_tap_commit(int frames) {
  s_shadow_tap_frame = frames < 0 ? 0 : (frames > kSpuShadowTapFrames ? kSpuShadowTapFrames : frames);
}

void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out) *out = s_info;
}
