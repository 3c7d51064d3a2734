// Per-site cull widening: the widescreen margin and the widened predicates
// the interpreter evaluates at listed sites (and overlay modules call).
//
// The margin is recomputed at every call: it follows the mode, the aspect,
// the override, the guard pixels and the per-frame 4:3 decision. Each
// predicate equals the plain instruction when the margin is 0. Sums that the
// console would compute in 32 bits are formed in 64 bits where an override
// could make them overflow, so a huge margin lifts the bound instead of
// wrapping it.
#include <cstdint>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"

int psx_ws_x_margin() {
  if (ws_margin_override >= 0) return ws_margin_override;
  const int32_t num = ws_cfg_num;
  const int32_t den = ws_cfg_den;
  if (ws_mode == 2 && 3 * num > 4 * den) {
    // Half the extra width of the widened surface, rounded half up. The
    // native-4:3 decision is not consulted in this mode.
    int32_t viewport_margin = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &viewport_margin))
      return viewport_margin + ws_cull_guard_pixels;
    const int32_t d = ws_disp_w();
    return ((3 * num - 4 * den) * d + 4 * den) / (8 * den) + ws_cull_guard_pixels;
  }
  if (ws_xnum == ws_xden || gpu_ws_present_native_43()) return 0;
  // The extra half-width of the 320-pixel screen under the X squash; negative
  // for an aspect narrower than 4:3.
  return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + ws_cull_guard_pixels;
}

uint32_t psx_ws_activation_margin() {
  const int m = psx_ws_x_margin();
  return m > 0 ? static_cast<uint32_t>(m + ws_activation_guard_pixels) : 0u;
}

int psx_ws_cull_slti(int32_t value, int32_t imm) {
  return static_cast<int64_t>(value) < static_cast<int64_t>(imm) + psx_ws_x_margin() ? 1 : 0;
}

int psx_ws_cull_slti_lower(int32_t value, uint32_t imm) {
  const auto edge = static_cast<int16_t>(imm & 0xFFFF);
  return static_cast<int64_t>(value) < static_cast<int64_t>(edge) - psx_ws_x_margin() ? 1 : 0;
}

int psx_ws_cull_bltz(int32_t value) { return static_cast<int64_t>(value) < -static_cast<int64_t>(psx_ws_x_margin()); }

int psx_ws_cull_sltiu(int32_t value, uint32_t imm) {
  // The unsigned 0 <= x < imm test shifted to -m <= x < imm + m.
  const auto m = static_cast<uint32_t>(psx_ws_x_margin());
  const uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xFFFF))) + m;
  return x < imm + 2u * m ? 1 : 0;
}

int psx_ws_cull_vxrange(int32_t value, int32_t imm) {
  const auto m = static_cast<uint32_t>(psx_ws_x_margin());
  const uint32_t x = (static_cast<uint32_t>(value) + m) & 0xFFFF;
  const uint32_t limit = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm & 0xFFFF))) + 2u * m;
  return x < limit ? 1 : 0;
}

uint32_t psx_ws_xclip_bound(int32_t bound) {
  return psx_ws_x_margin() > 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(bound);
}

uint32_t psx_ws_player_x_bound(int32_t value) {
  const int m = psx_ws_x_margin();
  if (m <= 0) return static_cast<uint32_t>(value);
  const int64_t widened = static_cast<int64_t>(value) * (2 * static_cast<int64_t>(m) + 320) / 320;
  return static_cast<uint32_t>(widened);
}

namespace {

// p / q rounded half away from zero; q > 0.
int64_t div_round(int64_t p, int64_t q) { return p >= 0 ? (p + q / 2) / q : -((q / 2 - p) / q); }

}  // namespace

int psx_ws_depth_bound(int32_t value) {
  if (psx_ws_x_margin() <= 0) return value;
  const int64_t p = static_cast<int64_t>(value) * ws_cfg_num * 3;
  const int32_t q = 4 * ws_cfg_den;
  if (q <= 0) return value;
  return static_cast<int>(div_round(p, q));
}

uint32_t psx_ws_plane_nx(int32_t value) {
  if (psx_ws_x_margin() <= 0) return static_cast<uint32_t>(value);
  const int64_t p = static_cast<int64_t>(value) * ws_cfg_den * 4;
  const int32_t q = 3 * ws_cfg_num;
  if (q <= 0) return static_cast<uint32_t>(value);
  return static_cast<uint32_t>(div_round(p, q));
}

uint32_t psx_ws_cull_keep_result(uint32_t plain, int32_t result) {
  return psx_ws_x_margin() > 0 ? (result != 0 ? 1u : 0u) : plain;
}

int psx_ws_cull_keep_site(uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out) {
  const uint32_t p = pc & 0x1FFFFFFF;
  for (int i = 0; i < ws_cull_keep_n; ++i) {
    const WsCullKeepSite& s = ws_cull_keep_sites[i];
    if (s.address != p || s.expected != word) continue;
    if (out) *out = psx_ws_x_margin() > 0 ? s.result : plain;
    return 1;
  }
  return 0;
}
