// The GTE's shared state and inline helpers, for its own source files only
// (other callers use devices/gte.h): the register forms, the replay
// sandbox, and the widescreen and precision state with the hooks the
// perspective transform calls for each vertex, inline here so that the
// transform keeps them inline.
//
// gte.cpp: the register file and the working copy; gte_commands.cpp: the
// command dispatch and arithmetic; gte_ws.cpp: the widescreen,
// geometry-correction and precision entry points.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "devices/pgxp.h"
#include "gpu/gpu_ws_native_wide.h"

namespace gte_detail {

// Replay sandbox of overlay shadow runs, and the issuing code's return
// address (the guest's RA at the last command).
extern int s_gte_replay_sandbox;
extern uint32_t s_gte_caller_ra;

// ---- Widescreen and precision state ------------------------------------------

// Screen-X compression factor, far-depth suppression and dome expansion.
extern int64_t s_ws_xnum, s_ws_xden;
extern int s_ws_suppress;
extern int s_ws_far_threshold;
extern int s_ws_dome_on;
extern int64_t s_ws_dome_num, s_ws_dome_den;
extern uint32_t s_ws_dome_call_sites[32];
extern int s_ws_dome_call_sites_n;
// SZ3 statistics since the last read.
extern int s_ws_sz_min, s_ws_sz_max, s_ws_sz_n, s_ws_sz_far;

// Dome probe: far projections counted by the issuing code's return address.
struct DomeProbeBucket {
  uint32_t addr;
  uint32_t count;
  int32_t max_sz;
};
extern int s_dome_probe_on;
extern int s_dome_probe_thr;
extern DomeProbeBucket s_dome_probe[48];

// Geometry-correction cache: the precise 16.16 screen position of every
// packed screen word projected in the current generation.
struct GeomCell {
  int32_t x, y;
  uint32_t generation;
  uint32_t ambiguous;
};
constexpr size_t kGeomCells = size_t(2048) * 2048;
extern int s_geom_enabled;
extern GeomCell* s_geom_cache;
extern uint32_t s_geom_generation;
extern uint32_t s_geom_lookups, s_geom_hits, s_geom_miss_unrec, s_geom_miss_ambig;

// Speculative sections and their deferred invalidation.
extern int s_speculative_depth;
extern int s_speculative_timeline_invalidated;

// The last NCLIP and its precise sign.
extern int32_t s_nclip_last_native;
extern int s_nclip_last_precise_valid;
extern int s_nclip_last_precise_sign;
extern uint64_t s_nclip_precise_hits, s_nclip_fallbacks, s_nclip_disagreements;

// The helpers below have internal linkage, as they had when the GTE was one
// file: the perspective transform inlines its hooks, called from it alone.
namespace {

// ---- Register forms ---------------------------------------------------------

inline int32_t sext16(uint32_t v) { return int16_t(uint16_t(v)); }
inline uint32_t pack16(int32_t lo, int32_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; }

// Number of leading bits equal to bit 31; 32 for 0 and -1.
inline uint32_t leading_sign_count(uint32_t v) { return uint32_t(std::countl_zero(int32_t(v) < 0 ? ~v : v)); }

// One 5-bit field of IRGB/ORGB: 0 for IR <= 0, else min(IR >> 7, 31).
inline uint32_t colour_field(int32_t ir) { return ir <= 0 ? 0 : uint32_t(std::min(ir >> 7, 31)); }
inline uint32_t packed_colour(int32_t ir1, int32_t ir2, int32_t ir3) {
  return colour_field(ir1) | colour_field(ir2) << 5 | colour_field(ir3) << 10;
}

// Data registers held as zero-extended and sign-extended halves.
inline bool data_zero_extended(uint32_t r) { return r == 1 || r == 3 || r == 5 || r == 7 || (r >= 16 && r <= 19); }
inline bool data_sign_extended(uint32_t r) { return r >= 8 && r <= 11; }
// Control registers likewise: RT33, L33, LB3, H; DQA, ZSF3, ZSF4.
inline bool ctrl_zero_extended(uint32_t r) { return r == 4 || r == 12 || r == 20 || r == 26; }
inline bool ctrl_sign_extended(uint32_t r) { return r == 27 || r == 29 || r == 30; }

// ---- Widescreen and precision hooks of the perspective transform -------------

inline size_t geom_index(int32_t sx, int32_t sy) { return size_t(sy + 1024) * 2048 + size_t(sx + 1024); }

inline void sz_stats(uint32_t sz3) {
  const int z = int(sz3);
  s_ws_sz_min = std::min(s_ws_sz_min, z);
  s_ws_sz_max = std::max(s_ws_sz_max, z);
  ++s_ws_sz_n;
}

// Far vertices of excluded (or uncompressed) geometry widened by the dome factor.
inline int64_t dome_test(int64_t x, uint32_t sz3) {
  if (!s_ws_dome_on || s_ws_dome_num == s_ws_dome_den || gpu_ws_present_native_43()) return x;
  if (!s_gte_replay_sandbox) sz_stats(sz3);
  if (int(sz3) < s_ws_far_threshold) return x;
  if (!s_gte_replay_sandbox) ++s_ws_sz_far;
  return x * s_ws_dome_num / s_ws_dome_den;
}

[[maybe_unused]] void dome_probe(uint32_t sz3) {
  if (!s_dome_probe_on || int(sz3) < s_dome_probe_thr) return;
  DomeProbeBucket* take = nullptr;
  for (DomeProbeBucket& b : s_dome_probe) {
    if (b.count == 0) {
      if (!take) take = &b;
    } else if (b.addr == s_gte_caller_ra) {
      take = &b;
      break;
    }
  }
  if (!take) return;
  ++take->count;
  take->addr = s_gte_caller_ra;
  take->max_sz = std::max(take->max_sz, int32_t(sz3));
}

// Screen-X scaling of IR1 * q before OFX is added; every scaling truncates
// towards zero.
inline int64_t ws_scale_x(int64_t x, uint32_t sz3) {
  bool compress = s_ws_xnum != s_ws_xden && !gpu_ws_present_native_43();
  if (s_ws_dome_call_sites_n) {
    const uint32_t site = (s_gte_caller_ra - 8) & 0x1FFFFFFFu;
    for (int i = 0; i < s_ws_dome_call_sites_n; ++i)
      if (s_ws_dome_call_sites[i] == site) compress = false;
  }
  if (!compress) {
    x = dome_test(x, sz3);
  } else if (!s_ws_suppress) {
    x = x * s_ws_xnum / s_ws_xden;
  } else {
    if (!s_gte_replay_sandbox) sz_stats(sz3);
    if (int(sz3) < s_ws_far_threshold) {
      x = x * s_ws_xnum / s_ws_xden;
    } else {
      if (!s_gte_replay_sandbox) ++s_ws_sz_far;
      if (s_ws_dome_on) x = dome_test(x, sz3);
    }
  }
  if (!s_gte_replay_sandbox) dome_probe(sz3);
  return x;
}

// The precise position of a projected vertex (16.16, offsets included): into
// the screen-register shadows and the geometry-correction cache.
inline void record_precise(int64_t x, int64_t y, uint32_t sz3, uint32_t word) {
  if (s_gte_replay_sandbox) return;
  if (g_pgxp_active)
    pgxp_gte_push_sxy(int32_t(std::clamp<int64_t>(x, -0x10000000, 0x0FFFFFFF)),
                      int32_t(std::clamp<int64_t>(y, -0x10000000, 0x0FFFFFFF)), uint16_t(sz3), word);
  if (s_speculative_depth || !s_geom_enabled || !s_geom_cache) return;
  const int32_t sx = int16_t(word), sy = int16_t(word >> 16);
  if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
  GeomCell& c = s_geom_cache[geom_index(sx, sy)];
  const int32_t px = int32_t(uint32_t(uint64_t(x))), py = int32_t(uint32_t(uint64_t(y)));
  if (c.generation != s_geom_generation) {
    c = GeomCell{px, py, s_geom_generation, 0};
  } else if (c.x != px || c.y != py) {
    c.ambiguous = 1;
  }
}

}  // namespace
}  // namespace gte_detail
