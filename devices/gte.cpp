// The GTE: register file, command dispatch and command arithmetic.
//
// All arithmetic is integer: sums and products in 64 bits, right shifts
// arithmetic (towards minus infinity), MAC registers keeping the low 32 bits
// of their value.
#include "devices/gte.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "core/cpu_state.h"
#include "core/psx_timing.h"
#include "devices/device_hooks.h"
#include "devices/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"

using namespace Kestrovan::GTE;

namespace {

// Replay sandbox of overlay shadow runs, and the issuing code's return
// address (the guest's RA at the last command).
int s_gte_replay_sandbox = 0;
uint32_t s_gte_caller_ra = 0;
uint32_t s_gte_replay_saved_caller_ra = 0;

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

inline void note_sxy_written(uint32_t reg, uint32_t value) {
  if (!s_gte_replay_sandbox) pgxp_gte_reg_written(reg, value);
}

// ---- Arithmetic helpers -----------------------------------------------------

inline int shift_of(uint32_t cmd) { return (cmd >> 19) & 1 ? 12 : 0; }
inline bool lm_of(uint32_t cmd) { return (cmd >> 10) & 1; }

// FLAG bit of IRn (n = 1..3) and of the MVMVA sums.
inline uint32_t ir_flag(int n) { return 1u << (25 - n); }
inline uint32_t mac_pos_flag(int n) { return 1u << (31 - n); }
inline uint32_t mac_neg_flag(int n) { return 1u << (28 - n); }

constexpr int64_t kMac0Max = 0x7FFFFFFFll;
constexpr int64_t kMac0Min = -0x80000000ll;
constexpr int64_t kMvmvaLimit = 1ll << 35;

// IRn = MACn limited to lo..0x7FFF, lo = 0 with lm, else -0x8000.
inline void ir_limit(GTEState& s, int n, bool lm) {
  int32_t v = s.MAC[n];
  const int32_t lo = lm ? 0 : -0x8000;
  if (v < lo) {
    v = lo;
    s.FLAG |= ir_flag(n);
  } else if (v > 0x7FFF) {
    v = 0x7FFF;
    s.FLAG |= ir_flag(n);
  }
  s.IR[n] = int16_t(v);
}

inline void set_macs_limit(GTEState& s, int64_t m1, int64_t m2, int64_t m3, bool lm) {
  s.MAC[1] = int32_t(m1);
  s.MAC[2] = int32_t(m2);
  s.MAC[3] = int32_t(m3);
  ir_limit(s, 1, lm);
  ir_limit(s, 2, lm);
  ir_limit(s, 3, lm);
}

inline uint32_t colour_byte(GTEState& s, int32_t mac, uint32_t flag) {
  int32_t c = mac >> 4;
  if (c < 0) {
    c = 0;
    s.FLAG |= flag;
  } else if (c > 255) {
    c = 255;
    s.FLAG |= flag;
  }
  return uint32_t(c);
}

// R, G, B from MAC1-MAC3 into the colour FIFO, CODE from RGBC.
inline void colour_push(GTEState& s) {
  const uint32_t r = colour_byte(s, s.MAC[1], GTE_FLAG_COLOR_R);
  const uint32_t g = colour_byte(s, s.MAC[2], GTE_FLAG_COLOR_G);
  const uint32_t b = colour_byte(s, s.MAC[3], GTE_FLAG_COLOR_B);
  s.RGB[0] = s.RGB[1];
  s.RGB[1] = s.RGB[2];
  s.RGB[2] = r | g << 8 | b << 16 | (s.RGBC & 0xFF000000u);
}

// Interpolation towards the far colour: Tn = (FCn * 4096 - x) >> sh limited
// to -0x8000..0x7FFF (lm does not apply), then MACn = (x + IR0 * Tn) >> sh.
inline void interpolate(GTEState& s, int n, int64_t x, int sh) {
  int64_t t = (int64_t(s.FC[n - 1]) * 4096 - x) >> sh;
  if (t < -0x8000) {
    t = -0x8000;
    s.FLAG |= ir_flag(n);
  } else if (t > 0x7FFF) {
    t = 0x7FFF;
    s.FLAG |= ir_flag(n);
  }
  s.MAC[n] = int32_t((x + int64_t(s.IR[0]) * t) >> sh);
}

inline int64_t dot(const int16_t row[3], const int16_t v[3]) {
  return int64_t(row[0]) * v[0] + int64_t(row[1]) * v[1] + int64_t(row[2]) * v[2];
}

inline uint32_t finish(GTEState& s) {
  if (s.FLAG & GTE_FLAG_ERROR_MASK) s.FLAG |= GTE_FLAG_ERROR;
  return s.FLAG;
}

// ---- Perspective division ---------------------------------------------------

uint8_t s_gte_div_table[257];
bool s_gte_div_table_init = false;

// Three Newton steps towards 1/d per entry; the stored byte is the reciprocal
// less 0x101.
void build_div_table() {
  for (int64_t i = 0; i < 256; ++i) {
    const int64_t d = 0x100 + i;
    int64_t u = 0x300 - i;
    u = ((0x80000 - d * u) * u) >> 18;
    u = ((0x80000 - d * u) * u) >> 18;
    u = ((0x80000 - d * u) * u) >> 18;
    s_gte_div_table[i] = uint8_t(((u + 1) >> 1) - 1);
  }
  s_gte_div_table[256] = 0;
  s_gte_div_table_init = true;
}

// (H << 16) / SZ3 by unsigned Newton-Raphson; the caller has checked
// H < 2 * SZ3, so SZ3 is not 0.
inline uint32_t perspective_divide(uint32_t h, uint32_t sz3) {
  if (!s_gte_div_table_init) build_div_table();
  const int z = std::countl_zero(uint16_t(sz3));
  const int64_t n = int64_t(h) << z;
  int64_t d = int64_t(sz3) << z;
  const int64_t u = int64_t(s_gte_div_table[(d - 0x7FC0) >> 7]) + 0x101;
  d = (0x2000080 - d * u) >> 8;
  d = (0x80 + d * u) >> 8;
  return uint32_t(std::min<int64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

// ---- Widescreen and precision hooks of the perspective transform -------------

// Screen-X compression factor, far-depth suppression and dome expansion.
int64_t s_ws_xnum = 1, s_ws_xden = 1;
int s_ws_suppress = 0;
int s_ws_far_threshold = 900;
int s_ws_dome_on = 0;
int64_t s_ws_dome_num = 1, s_ws_dome_den = 1;
uint32_t s_ws_dome_call_sites[32];
int s_ws_dome_call_sites_n = 0;
// SZ3 statistics since the last read.
int s_ws_sz_min = 2147483647, s_ws_sz_max = 0, s_ws_sz_n = 0, s_ws_sz_far = 0;

// Dome probe: far projections counted by the issuing code's return address.
struct DomeProbeBucket {
  uint32_t addr;
  uint32_t count;
  int32_t max_sz;
};
int s_dome_probe_on = 0;
int s_dome_probe_thr = 4000;
DomeProbeBucket s_dome_probe[48];

// Geometry-correction cache: the precise 16.16 screen position of every
// packed screen word projected in the current generation.
struct GeomCell {
  int32_t x, y;
  uint32_t generation;
  uint32_t ambiguous;
};
constexpr size_t kGeomCells = size_t(2048) * 2048;
int s_geom_enabled = 0;
GeomCell* s_geom_cache = nullptr;
uint32_t s_geom_generation = 1;
uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

// Speculative sections and their deferred invalidation.
int s_speculative_depth = 0;
int s_speculative_timeline_invalidated = 0;

// The last NCLIP and its precise sign.
int32_t s_nclip_last_native = 0;
int s_nclip_last_precise_valid = 0;
int s_nclip_last_precise_sign = 0;
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;

void geom_generation_step() {
  if (++s_geom_generation != 0) return;
  if (s_geom_cache) std::memset(s_geom_cache, 0, sizeof(GeomCell) * kGeomCells);
  s_geom_generation = 1;
}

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

void dome_probe(uint32_t sz3) {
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

// ---- Fatal stop ----------------------------------------------------------------

[[noreturn]] void unknown_command(uint32_t command) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "GTE unknown command 0x%02X (word 0x%08X)", command & 0x3F, command);
  device_hook_fatal_halt(msg);
}

}  // namespace

// ---- Register file in the CPU context ---------------------------------------------

uint32_t gte_read_data(const CPUState* cpu, uint32_t reg) {
  if (reg >= 32) return 0;
  const uint32_t* d = cpu->gte_data;
  if (data_zero_extended(reg)) return d[reg] & 0xFFFF;
  if (data_sign_extended(reg)) return uint32_t(sext16(d[reg]));
  switch (reg) {
    case 15: return d[14];
    case 23: return 0;
    case 28:
    case 29: return packed_colour(sext16(d[9]), sext16(d[10]), sext16(d[11]));
    case 31: return leading_sign_count(d[30]);
    default: return d[reg];
  }
}

void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) {
  if (reg >= 32) return;
  gte_cpu_canonicalize_backing(cpu);
  uint32_t* d = cpu->gte_data;
  if (data_zero_extended(reg)) {
    d[reg] = value & 0xFFFF;
    return;
  }
  switch (reg) {
    case 8: d[8] = uint32_t(sext16(value)); return;
    case 9:
    case 10:
    case 11:
      d[reg] = uint32_t(sext16(value));
      d[28] = d[29] = packed_colour(sext16(d[9]), sext16(d[10]), sext16(d[11]));
      return;
    case 12:
    case 13:
      d[reg] = value;
      note_sxy_written(reg, value);
      return;
    case 14:
      d[14] = d[15] = value;
      note_sxy_written(14, value);
      note_sxy_written(15, value);
      return;
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = d[15] = value;
      note_sxy_written(14, value);
      note_sxy_written(15, value);
      return;
    case 23: d[23] = 0; return;
    case 28:
      d[9] = (value & 0x1F) << 7;
      d[10] = ((value >> 5) & 0x1F) << 7;
      d[11] = ((value >> 10) & 0x1F) << 7;
      d[28] = d[29] = value & 0x7FFF;
      return;
    case 29:
    case 31: return;  // computed registers: already recomputed by the canonical form
    case 30:
      d[30] = value;
      d[31] = leading_sign_count(value);
      return;
    default: d[reg] = value; return;
  }
}

uint32_t gte_read_ctrl(const CPUState* cpu, uint32_t reg) {
  if (reg > 31) return 0;
  const uint32_t v = cpu->gte_ctrl[reg];
  if (ctrl_zero_extended(reg)) return v & 0xFFFF;
  if (ctrl_sign_extended(reg)) return uint32_t(sext16(v));
  return v;
}

void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_cpu_canonicalize_backing(cpu);
  uint32_t& c = cpu->gte_ctrl[reg];
  if (ctrl_zero_extended(reg))
    c = value & 0xFFFF;
  else if (ctrl_sign_extended(reg))
    c = uint32_t(sext16(value));
  else if (reg == 31)
    c = value & GTE_FLAG_WRITABLE;
  else
    c = value;
}

void gte_cpu_canonicalize_backing(CPUState* cpu) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  for (uint32_t r : {1u, 3u, 5u, 7u, 16u, 17u, 18u, 19u}) d[r] &= 0xFFFF;
  for (uint32_t r = 8; r <= 11; ++r) d[r] = uint32_t(sext16(d[r]));
  for (uint32_t r : {4u, 12u, 20u, 26u}) c[r] &= 0xFFFF;
  for (uint32_t r : {27u, 29u, 30u}) c[r] = uint32_t(sext16(c[r]));
  d[15] = d[14];
  d[23] = 0;
  d[28] = d[29] = packed_colour(sext16(d[9]), sext16(d[10]), sext16(d[11]));
  d[31] = leading_sign_count(d[30]);
}

void gte_canonicalize_cpu_state(CPUState* cpu) {
  gte_cpu_canonicalize_backing(cpu);
  gte_precision_timeline_invalidate();
}

uint64_t gte_get_exec_count() { return 0; }

int gte_replay_side_effects_begin() {
  if (s_gte_replay_sandbox) return 0;
  s_gte_replay_sandbox = 1;
  s_gte_replay_saved_caller_ra = s_gte_caller_ra;
  pgxp_suppress_begin();
  return 1;
}

void gte_replay_side_effects_end() {
  if (!s_gte_replay_sandbox) return;
  pgxp_suppress_end();
  s_gte_replay_sandbox = 0;
  s_gte_caller_ra = s_gte_replay_saved_caller_ra;
}

// ---- Command dispatch -------------------------------------------------------------

void gte_execute(CPUState* cpu, uint32_t command) {
  // The projection code's caller, for the dome call sites and the probe.
  s_gte_caller_ra = cpu->gpr[PSX_REG_RA];
  GTEState s;
  gte_load_state(cpu, s);
  const uint32_t fn = command & 0x3F;
  if (!s_gte_replay_sandbox && (fn == 0x01 || fn == 0x30)) psx_ws_note_gte_project(fn == 0x01 ? 1 : 3);
  switch (fn) {
    case 0x01: gte_rtps(s, command); break;
    case 0x06: gte_nclip(s, command); break;
    case 0x0C: gte_op(s, command); break;
    case 0x10: gte_dpcs(s, command); break;
    case 0x11: gte_intpl(s, command); break;
    case 0x12: gte_mvmva(s, command); break;
    case 0x13: gte_ncds(s, command); break;
    case 0x14: gte_cdp(s, command); break;
    case 0x16: gte_ncdt(s, command); break;
    case 0x1B: gte_nccs(s, command); break;
    case 0x1C: gte_cc(s, command); break;
    case 0x1E: gte_ncs(s, command); break;
    case 0x20: gte_nct(s, command); break;
    case 0x28: gte_sqr(s, command); break;
    case 0x29: gte_dpcl(s, command); break;
    case 0x2A: gte_dpct(s, command); break;
    case 0x2D: gte_avsz3(s, command); break;
    case 0x2E: gte_avsz4(s, command); break;
    case 0x30: gte_rtpt(s, command); break;
    case 0x3D: gte_gpf(s, command); break;
    case 0x3E: gte_gpl(s, command); break;
    case 0x3F: gte_ncct(s, command); break;
    default: unknown_command(command);
  }
  gte_store_state(cpu, s);
  psx_gte_set(cpu, psx_gte_cmd_latency(command));
}

// ---- Widescreen, geometry-correction and precision entry points ---------------------

void gte_set_display_aspect(int num, int den) {
  if (num > 0 && den > 0) {
    const int64_t a = 4 * int64_t(den), b = 3 * int64_t(num), g = std::gcd(a, b);
    s_ws_xnum = a / g;
    s_ws_xden = b / g;
  } else {
    s_ws_xnum = s_ws_xden = 1;
  }
}

int gte_ws_set_suppress(int on) { return s_ws_suppress = on != 0; }

void gte_ws_set_far_threshold(int sz) { s_ws_far_threshold = sz; }
int gte_ws_get_far_threshold() { return s_ws_far_threshold; }

void gte_ws_get_sz_stats(int* min, int* max, int* count, int* far) {
  if (min) *min = s_ws_sz_n ? s_ws_sz_min : 0;
  if (max) *max = s_ws_sz_max;
  if (count) *count = s_ws_sz_n;
  if (far) *far = s_ws_sz_far;
  s_ws_sz_min = 2147483647;
  s_ws_sz_max = s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int on, int num, int den) {
  s_ws_dome_on = on != 0;
  const int64_t a = 4 * int64_t(den), b = 3 * int64_t(num);
  if (a > 0 && a < b) {
    s_ws_dome_num = b;
    s_ws_dome_den = a;
  } else {
    s_ws_dome_num = s_ws_dome_den = 1;
  }
}

void gte_ws_configure_dome_sites(const uint32_t* addresses, int n) {
  n = addresses ? std::clamp(n, 0, 32) : 0;
  for (int i = 0; i < n; ++i) s_ws_dome_call_sites[i] = addresses[i] & 0x1FFFFFFF;
  s_ws_dome_call_sites_n = n;
}

void gte_dome_probe(int on, int threshold) {
  s_dome_probe_on = on != 0;
  if (threshold > 0) s_dome_probe_thr = threshold;
  if (on) std::memset(s_dome_probe, 0, sizeof s_dome_probe);
}

int gte_dome_probe_dump(uint32_t* addresses, uint32_t* counts, int32_t* max_sz, int n) {
  int out = 0;
  for (const DomeProbeBucket& b : s_dome_probe) {
    if (out >= n) break;
    if (b.count == 0) continue;
    if (addresses) addresses[out] = b.addr;
    if (counts) counts[out] = b.count;
    if (max_sz) max_sz[out] = b.max_sz;
    ++out;
  }
  return out;
}

void gte_geometry_correction_set(int on) {
  s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
  s_geom_enabled = 0;
  if (on) {
    // Allocated once, zero-filled, and kept until the process ends.
    if (!s_geom_cache) s_geom_cache = static_cast<GeomCell*>(std::calloc(kGeomCells, sizeof(GeomCell)));
    s_geom_enabled = s_geom_cache ? 1 : 0;
  }
  geom_generation_step();
  gpu_pgxp_rederive_enable();
}

int gte_geometry_correction_enabled() { return s_geom_enabled; }
int gte_geometry_correction_hits() { return int(s_geom_hits); }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale, uint32_t* ambiguous) {
  if (lookups) *lookups = s_geom_lookups;
  if (hits) *hits = s_geom_hits;
  if (stale) *stale = s_geom_miss_unrec;
  if (ambiguous) *ambiguous = s_geom_miss_ambig;
}

int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y) {
  if (s_speculative_depth || !s_geom_enabled || !s_geom_cache) return 0;
  const int32_t sx = int16_t(word), sy = int16_t(word >> 16);
  if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
  ++s_geom_lookups;
  const GeomCell& c = s_geom_cache[geom_index(sx, sy)];
  if (c.generation != s_geom_generation) {
    ++s_geom_miss_unrec;
    return 0;
  }
  if (c.ambiguous) {
    ++s_geom_miss_ambig;
    return 0;
  }
  ++s_geom_hits;
  if (x) *x = c.x;
  if (y) *y = c.y;
  return 1;
}

void gte_precision_timeline_invalidate() {
  pgxp_invalidate_all();
  if (s_speculative_depth)
    s_speculative_timeline_invalidated = 1;
  else
    geom_generation_step();
}

void gte_precision_speculative_begin() {
  if (s_speculative_depth++ == 0) s_speculative_timeline_invalidated = 0;
  pgxp_suppress_begin();
}

void gte_precision_speculative_end() {
  if (s_speculative_depth == 0) return;
  pgxp_suppress_end();
  if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
    s_speculative_timeline_invalidated = 0;
    geom_generation_step();
  }
}

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_store_word(uint32_t addr, uint32_t gte_register) {
  if (s_gte_replay_sandbox || gte_register < 12 || gte_register > 15) return;
  pgxp_store_gte_reg(addr, gte_register);
}

void gte_precision_invalidate_word(uint32_t) {}

int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (s_speculative_depth) return 0;
  return pgxp_load_precise_word(addr, word, x, y, z);
}

int gte_nclip_precise_bltz(uint32_t value) {
  if (s_nclip_last_precise_valid && value == uint32_t(s_nclip_last_native)) return s_nclip_last_precise_sign < 0;
  return int(value >> 31);
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
  if (hits) *hits = s_nclip_precise_hits;
  if (fallbacks) *fallbacks = s_nclip_fallbacks;
  if (disagreements) *disagreements = s_nclip_disagreements;
}

// No trace rings are kept: the debug server's queries find them empty.
uint64_t gte_rtp_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_ring_total() { return 0; }

namespace {
int empty_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  return 0;
}
}  // namespace

int gte_rtp_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_latch_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_intpl_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_fstat_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }

// ---- Working copy ---------------------------------------------------------------------

namespace Kestrovan::GTE {

namespace {

// A 3x3 matrix from five control words: element pairs, the ninth element in
// the low half of the fifth word.
void unpack_matrix(const uint32_t* c, int16_t m[3][3]) {
  int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) {
    e[2 * k] = int16_t(uint16_t(c[k]));
    e[2 * k + 1] = int16_t(uint16_t(c[k] >> 16));
  }
  e[8] = int16_t(uint16_t(c[4]));
}

void pack_matrix(uint32_t* c, const int16_t m[3][3]) {
  const int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) c[k] = pack16(e[2 * k], e[2 * k + 1]);
  c[4] = uint16_t(e[8]);
}

}  // namespace

void gte_load_state(const CPUState* cpu, GTEState& s) {
  const uint32_t* d = cpu->gte_data;
  const uint32_t* c = cpu->gte_ctrl;
  for (int i = 0; i < 3; ++i) {
    s.V[i][0] = int16_t(uint16_t(d[2 * i]));
    s.V[i][1] = int16_t(uint16_t(d[2 * i] >> 16));
    s.V[i][2] = int16_t(uint16_t(d[2 * i + 1]));
  }
  s.SXY[0] = d[12];
  s.SXY[1] = d[13];
  s.SXY[2] = s.SXY[3] = d[14];
  for (int i = 0; i < 4; ++i) s.SZ[i] = uint16_t(d[16 + i]);
  s.RGBC = d[6];
  for (int i = 0; i < 3; ++i) s.RGB[i] = d[20 + i];
  unpack_matrix(c + 0, s.RT);
  unpack_matrix(c + 8, s.L);
  unpack_matrix(c + 16, s.LR);
  for (int i = 0; i < 3; ++i) {
    s.TR[i] = int32_t(c[5 + i]);
    s.BK[i] = int32_t(c[13 + i]);
    s.FC[i] = int32_t(c[21 + i]);
  }
  s.OFX = int32_t(c[24]);
  s.OFY = int32_t(c[25]);
  s.H = uint16_t(c[26]);
  s.DQA = int16_t(uint16_t(c[27]));
  s.DQB = int32_t(c[28]);
  s.ZSF3 = int16_t(uint16_t(c[29]));
  s.ZSF4 = int16_t(uint16_t(c[30]));
  for (int i = 0; i < 4; ++i) {
    s.IR[i] = int16_t(uint16_t(d[8 + i]));
    s.MAC[i] = int32_t(d[24 + i]);
  }
  s.OTZ = uint16_t(d[7]);
  s.LZCS = int32_t(d[30]);
  s.LZCR = leading_sign_count(d[30]);
  s.FLAG = c[31] & GTE_FLAG_WRITABLE;
}

void gte_store_state(CPUState* cpu, const GTEState& s) {
  uint32_t* d = cpu->gte_data;
  uint32_t* c = cpu->gte_ctrl;
  for (int i = 0; i < 3; ++i) {
    d[2 * i] = pack16(s.V[i][0], s.V[i][1]);
    d[2 * i + 1] = uint16_t(s.V[i][2]);
  }
  d[6] = s.RGBC;
  d[7] = s.OTZ;
  for (int i = 0; i < 4; ++i) {
    d[8 + i] = uint32_t(int32_t(s.IR[i]));
    d[16 + i] = s.SZ[i];
    d[24 + i] = uint32_t(s.MAC[i]);
  }
  d[12] = s.SXY[0];
  d[13] = s.SXY[1];
  d[14] = s.SXY[2];
  d[15] = s.SXY[3];
  for (int i = 0; i < 3; ++i) d[20 + i] = s.RGB[i];
  d[23] = 0;
  d[28] = d[29] = packed_colour(s.IR[1], s.IR[2], s.IR[3]);
  d[30] = uint32_t(s.LZCS);
  d[31] = leading_sign_count(uint32_t(s.LZCS));

  pack_matrix(c + 0, s.RT);
  pack_matrix(c + 8, s.L);
  pack_matrix(c + 16, s.LR);
  for (int i = 0; i < 3; ++i) {
    c[5 + i] = uint32_t(s.TR[i]);
    c[13 + i] = uint32_t(s.BK[i]);
    c[21 + i] = uint32_t(s.FC[i]);
  }
  c[24] = uint32_t(s.OFX);
  c[25] = uint32_t(s.OFY);
  c[26] = s.H;
  c[27] = uint32_t(int32_t(s.DQA));
  c[28] = uint32_t(s.DQB);
  c[29] = uint32_t(int32_t(s.ZSF3));
  c[30] = uint32_t(int32_t(s.ZSF4));
  c[31] = s.FLAG;
}

// ---- Register moves on the working copy -------------------------------------------------

uint32_t gte_mfc2(const GTEState& s, uint32_t reg) {
  switch (reg) {
    case 0:
    case 2:
    case 4: return pack16(s.V[reg / 2][0], s.V[reg / 2][1]);
    case 1:
    case 3:
    case 5: return uint16_t(s.V[reg / 2][2]);
    case 6: return s.RGBC;
    case 7: return s.OTZ;
    case 8:
    case 9:
    case 10:
    case 11: return uint32_t(int32_t(s.IR[reg - 8]));
    case 12:
    case 13:
    case 14: return s.SXY[reg - 12];
    case 15: return s.SXY[2];
    case 16:
    case 17:
    case 18:
    case 19: return s.SZ[reg - 16];
    case 20:
    case 21:
    case 22: return s.RGB[reg - 20];
    case 24:
    case 25:
    case 26:
    case 27: return uint32_t(s.MAC[reg - 24]);
    case 28:
    case 29: return packed_colour(s.IR[1], s.IR[2], s.IR[3]);
    case 30: return uint32_t(s.LZCS);
    case 31: return s.LZCR;
    default: return 0;  // 23 and out of range
  }
}

void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value) {
  switch (reg) {
    case 0:
    case 2:
    case 4:
      s.V[reg / 2][0] = int16_t(uint16_t(value));
      s.V[reg / 2][1] = int16_t(uint16_t(value >> 16));
      return;
    case 1:
    case 3:
    case 5: s.V[reg / 2][2] = int16_t(uint16_t(value)); return;
    case 6: s.RGBC = value; return;
    case 7: s.OTZ = uint16_t(value); return;
    case 8:
    case 9:
    case 10:
    case 11: s.IR[reg - 8] = int16_t(uint16_t(value)); return;
    case 12:
    case 13: s.SXY[reg - 12] = value; return;
    case 14: s.SXY[2] = s.SXY[3] = value; return;
    case 15:
      s.SXY[0] = s.SXY[1];
      s.SXY[1] = s.SXY[2];
      s.SXY[2] = s.SXY[3] = value;
      return;
    case 16:
    case 17:
    case 18:
    case 19: s.SZ[reg - 16] = uint16_t(value); return;
    case 20:
    case 21:
    case 22: s.RGB[reg - 20] = value; return;
    case 24:
    case 25:
    case 26:
    case 27: s.MAC[reg - 24] = int32_t(value); return;
    case 28:
      s.IR[1] = int16_t((value & 0x1F) << 7);
      s.IR[2] = int16_t(((value >> 5) & 0x1F) << 7);
      s.IR[3] = int16_t(((value >> 10) & 0x1F) << 7);
      return;
    case 30:
      s.LZCS = int32_t(value);
      s.LZCR = leading_sign_count(value);
      return;
    default: return;  // 23, 29, 31 and out of range
  }
}

uint32_t gte_cfc2(const GTEState& s, uint32_t reg) {
  switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3: return pack16((&s.RT[0][0])[2 * reg], (&s.RT[0][0])[2 * reg + 1]);
    case 4: return uint16_t(s.RT[2][2]);
    case 5:
    case 6:
    case 7: return uint32_t(s.TR[reg - 5]);
    case 8:
    case 9:
    case 10:
    case 11: return pack16((&s.L[0][0])[2 * (reg - 8)], (&s.L[0][0])[2 * (reg - 8) + 1]);
    case 12: return uint16_t(s.L[2][2]);
    case 13:
    case 14:
    case 15: return uint32_t(s.BK[reg - 13]);
    case 16:
    case 17:
    case 18:
    case 19: return pack16((&s.LR[0][0])[2 * (reg - 16)], (&s.LR[0][0])[2 * (reg - 16) + 1]);
    case 20: return uint16_t(s.LR[2][2]);
    case 21:
    case 22:
    case 23: return uint32_t(s.FC[reg - 21]);
    case 24: return uint32_t(s.OFX);
    case 25: return uint32_t(s.OFY);
    case 26: return s.H;
    case 27: return uint32_t(int32_t(s.DQA));
    case 28: return uint32_t(s.DQB);
    case 29: return uint32_t(int32_t(s.ZSF3));
    case 30: return uint32_t(int32_t(s.ZSF4));
    case 31: return s.FLAG;
    default: return 0;
  }
}

void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value) {
  auto set_pair = [value](int16_t (*m)[3], uint32_t k) {
    int16_t* e = &m[0][0];
    e[2 * k] = int16_t(uint16_t(value));
    e[2 * k + 1] = int16_t(uint16_t(value >> 16));
  };
  switch (reg) {
    case 0:
    case 1:
    case 2:
    case 3: set_pair(s.RT, reg); return;
    case 4: s.RT[2][2] = int16_t(uint16_t(value)); return;
    case 5:
    case 6:
    case 7: s.TR[reg - 5] = int32_t(value); return;
    case 8:
    case 9:
    case 10:
    case 11: set_pair(s.L, reg - 8); return;
    case 12: s.L[2][2] = int16_t(uint16_t(value)); return;
    case 13:
    case 14:
    case 15: s.BK[reg - 13] = int32_t(value); return;
    case 16:
    case 17:
    case 18:
    case 19: set_pair(s.LR, reg - 16); return;
    case 20: s.LR[2][2] = int16_t(uint16_t(value)); return;
    case 21:
    case 22:
    case 23: s.FC[reg - 21] = int32_t(value); return;
    case 24: s.OFX = int32_t(value); return;
    case 25: s.OFY = int32_t(value); return;
    case 26: s.H = uint16_t(value); return;
    case 27: s.DQA = int16_t(uint16_t(value)); return;
    case 28: s.DQB = int32_t(value); return;
    case 29: s.ZSF3 = int16_t(uint16_t(value)); return;
    case 30: s.ZSF4 = int16_t(uint16_t(value)); return;
    case 31: s.FLAG = value & GTE_FLAG_WRITABLE; return;
    default: return;
  }
}

// ---- Shared stages ----------------------------------------------------------------------

void light_transform(GTEState& s, const int16_t v[3], uint32_t cmd) {
  set_macs_limit(s, dot(s.L[0], v) >> 12, dot(s.L[1], v) >> 12, dot(s.L[2], v) >> 12, lm_of(cmd));
}

void light_color(GTEState& s, uint32_t cmd) {
  const int16_t ir[3] = {s.IR[1], s.IR[2], s.IR[3]};
  set_macs_limit(s, (int64_t(s.BK[0]) * 4096 + dot(s.LR[0], ir)) >> 12,
                 (int64_t(s.BK[1]) * 4096 + dot(s.LR[1], ir)) >> 12,
                 (int64_t(s.BK[2]) * 4096 + dot(s.LR[2], ir)) >> 12, lm_of(cmd));
}

void depth_cue_from_ir(GTEState& s, uint32_t cmd) {
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  for (int n = 1; n <= 3; ++n) {
    interpolate(s, n, int64_t(s.IR[n]) * 4096, sh);
    ir_limit(s, n, lm);
  }
}

void color_output(GTEState& s, uint32_t cmd) {
  const uint32_t c = s.RGBC;
  set_macs_limit(s, (int64_t(c & 0xFF) * s.IR[1]) >> 8, (int64_t((c >> 8) & 0xFF) * s.IR[2]) >> 8,
                 (int64_t((c >> 16) & 0xFF) * s.IR[3]) >> 8, lm_of(cmd));
  colour_push(s);
}

// ---- Perspective transform ------------------------------------------------------------------

void gte_rtps_internal(GTEState& s, const int16_t v[3], uint32_t cmd, bool depth_cue) {
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  int64_t sum[3];
  for (int n = 0; n < 3; ++n) sum[n] = int64_t(s.TR[n]) * 4096 + dot(s.RT[n], v);
  s.MAC[1] = int32_t(sum[0] >> sh);
  s.MAC[2] = int32_t(sum[1] >> sh);
  s.MAC[3] = int32_t(sum[2] >> sh);
  ir_limit(s, 1, lm);
  ir_limit(s, 2, lm);

  // IR3 is limited without a flag; the flag follows the unshifted depth.
  const int64_t z = sum[2] >> 12;
  s.IR[3] = int16_t(std::clamp<int32_t>(s.MAC[3], lm ? 0 : -0x8000, 0x7FFF));
  if (z < -0x8000 || z > 0x7FFF) s.FLAG |= GTE_FLAG_IR3;

  s.SZ[0] = s.SZ[1];
  s.SZ[1] = s.SZ[2];
  s.SZ[2] = s.SZ[3];
  if (z < 0 || z > 0xFFFF) s.FLAG |= GTE_FLAG_SZ3_OTZ;
  const uint32_t sz3 = uint32_t(std::clamp<int64_t>(z, 0, 0xFFFF));
  s.SZ[3] = uint16_t(sz3);

  uint32_t q;
  if (uint32_t(s.H) < 2 * sz3) {
    q = perspective_divide(s.H, sz3);
  } else {
    q = 0x1FFFF;
    s.FLAG |= GTE_FLAG_DIVIDE;
  }

  const int64_t x = ws_scale_x(int64_t(s.IR[1]) * q, sz3) + s.OFX;
  const int64_t y = int64_t(s.IR[2]) * q + s.OFY;
  int64_t sx = x >> 16, sy = y >> 16;
  if (sx < -0x400 || sx > 0x3FF) {
    sx = std::clamp<int64_t>(sx, -0x400, 0x3FF);
    s.FLAG |= GTE_FLAG_SX2;
  }
  if (sy < -0x400 || sy > 0x3FF) {
    sy = std::clamp<int64_t>(sy, -0x400, 0x3FF);
    s.FLAG |= GTE_FLAG_SY2;
  }
  const uint32_t word = pack16(int32_t(sx), int32_t(sy));
  s.SXY[0] = s.SXY[1];
  s.SXY[1] = s.SXY[2];
  s.SXY[2] = s.SXY[3] = word;
  record_precise(x, y, sz3, word);

  if (!depth_cue) return;
  const int64_t dq = int64_t(q) * s.DQA + s.DQB;
  s.MAC[0] = int32_t(dq);
  if (dq > kMac0Max) {
    s.FLAG |= GTE_FLAG_MAC0_POS | GTE_FLAG_IR0;
    s.IR[0] = 0x1000;
  } else if (dq < kMac0Min) {
    s.FLAG |= GTE_FLAG_MAC0_NEG | GTE_FLAG_IR0;
    s.IR[0] = 0;
  } else {
    const int64_t ir0 = dq >> 12;
    if (ir0 < 0 || ir0 > 0x1000) s.FLAG |= GTE_FLAG_IR0;
    s.IR[0] = int16_t(std::clamp<int64_t>(ir0, 0, 0x1000));
  }
}

uint32_t gte_rtps(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_rtps_internal(s, s.V[0], cmd, true);
  return finish(s);
}

uint32_t gte_rtpt(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_rtps_internal(s, s.V[0], cmd, false);
  gte_rtps_internal(s, s.V[1], cmd, false);
  gte_rtps_internal(s, s.V[2], cmd, true);
  return finish(s);
}

// ---- The other commands ---------------------------------------------------------------------

namespace {

// The sign of NCLIP over the precise screen positions, beside the native
// MAC0 (which stays the result).
void nclip_precise(const GTEState& s) {
  s_nclip_last_native = s.MAC[0];
  s_nclip_last_precise_valid = 0;
  if (s_speculative_depth || s_gte_replay_sandbox || !gpu_ws_precise_nclip_enabled()) return;
  int32_t x[3], y[3];
  for (uint32_t i = 0; i < 3; ++i) {
    if (!pgxp_get_gte_sxy_checked(i, s.SXY[i], 1, &x[i], &y[i])) {
      ++s_nclip_fallbacks;
      return;
    }
  }
  ++s_nclip_precise_hits;
  const int64_t d = (int64_t(x[1]) - x[0]) * (int64_t(y[2]) - y[0]) - (int64_t(y[1]) - y[0]) * (int64_t(x[2]) - x[0]);
  s_nclip_last_precise_sign = d < 0 ? -1 : d > 0 ? 1 : 0;
  s_nclip_last_precise_valid = 1;
  if ((d < 0 && s.MAC[0] >= 0) || (d > 0 && s.MAC[0] <= 0)) ++s_nclip_disagreements;
}

}  // namespace

uint32_t gte_nclip(GTEState& s, uint32_t) {
  s.FLAG = 0;
  const int64_t x0 = int16_t(s.SXY[0]), y0 = int16_t(s.SXY[0] >> 16);
  const int64_t x1 = int16_t(s.SXY[1]), y1 = int16_t(s.SXY[1] >> 16);
  const int64_t x2 = int16_t(s.SXY[2]), y2 = int16_t(s.SXY[2] >> 16);
  const int64_t m = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
  if (m > kMac0Max) s.FLAG |= GTE_FLAG_MAC0_POS;
  if (m < kMac0Min) s.FLAG |= GTE_FLAG_MAC0_NEG;
  s.MAC[0] = int32_t(m);
  nclip_precise(s);
  return finish(s);
}

uint32_t gte_op(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const int64_t d1 = s.RT[0][0], d2 = s.RT[1][1], d3 = s.RT[2][2];
  const int64_t i1 = s.IR[1], i2 = s.IR[2], i3 = s.IR[3];
  set_macs_limit(s, (i3 * d2 - i2 * d3) >> sh, (i1 * d3 - i3 * d1) >> sh, (i2 * d1 - i1 * d2) >> sh, lm_of(cmd));
  return finish(s);
}

namespace {

// One DPCS pass on the R, G, B bytes of `colour`.
void dpcs_pass(GTEState& s, uint32_t colour, uint32_t cmd) {
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  for (int n = 1; n <= 3; ++n) {
    interpolate(s, n, int64_t((colour >> (8 * (n - 1))) & 0xFF) << 16, sh);
    ir_limit(s, n, lm);
  }
  colour_push(s);
}

}  // namespace

uint32_t gte_dpcs(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  dpcs_pass(s, s.RGBC, cmd);
  return finish(s);
}

uint32_t gte_dpct(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  for (int i = 0; i < 3; ++i) dpcs_pass(s, s.RGB[0], cmd);
  return finish(s);
}

uint32_t gte_intpl(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  for (int n = 1; n <= 3; ++n) {
    interpolate(s, n, int64_t(s.IR[n]) * 4096, sh);
    ir_limit(s, n, lm);
  }
  colour_push(s);
  return finish(s);
}

uint32_t gte_dpcl(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  for (int n = 1; n <= 3; ++n) {
    int32_t p = int32_t((s.RGBC >> (8 * (n - 1))) & 0xFF) * s.IR[n];
    if (lm && p < 0) {
      p = 0;
      s.FLAG |= ir_flag(n);
    }
    interpolate(s, n, int64_t(p >> 8) * 4096, sh);
    ir_limit(s, n, lm);
  }
  colour_push(s);
  return finish(s);
}

uint32_t gte_mvmva(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  static const int16_t kZeroMatrix[3][3] = {};
  static const int32_t kZeroVector[3] = {};
  const uint32_t mx = (cmd >> 17) & 3, vi = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
  const int16_t(*m)[3] = mx == 0 ? s.RT : mx == 1 ? s.L : mx == 2 ? s.LR : kZeroMatrix;
  const int16_t ir[3] = {s.IR[1], s.IR[2], s.IR[3]};
  const int16_t* v = vi < 3 ? s.V[vi] : ir;
  const int32_t* t = cv == 0 ? s.TR : cv == 1 ? s.BK : cv == 2 ? s.FC : kZeroVector;

  int64_t sum[3];
  for (int n = 0; n < 3; ++n) sum[n] = int64_t(t[n]) * 4096 + dot(m[n], v);
  if ((cmd >> 19) & 1) {
    set_macs_limit(s, sum[0] >> 12, sum[1] >> 12, sum[2] >> 12, lm_of(cmd));
  } else {
    for (int n = 1; n <= 3; ++n) {
      if (sum[n - 1] >= kMvmvaLimit) s.FLAG |= mac_pos_flag(n);
      if (sum[n - 1] < -kMvmvaLimit) s.FLAG |= mac_neg_flag(n);
    }
    set_macs_limit(s, sum[0], sum[1], sum[2], lm_of(cmd));
  }
  return finish(s);
}

void gte_ncds_internal(GTEState& s, const int16_t v[3], uint32_t cmd) {
  light_transform(s, v, cmd);
  light_color(s, cmd);
  depth_cue_from_ir(s, cmd);
  color_output(s, cmd);
}

void gte_nccs_internal(GTEState& s, const int16_t v[3], uint32_t cmd) {
  light_transform(s, v, cmd);
  light_color(s, cmd);
  color_output(s, cmd);
}

void gte_ncs_internal(GTEState& s, const int16_t v[3], uint32_t cmd) {
  light_transform(s, v, cmd);
  light_color(s, cmd);
  colour_push(s);
}

uint32_t gte_ncds(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_ncds_internal(s, s.V[0], cmd);
  return finish(s);
}

uint32_t gte_ncdt(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  for (int i = 0; i < 3; ++i) gte_ncds_internal(s, s.V[i], cmd);
  return finish(s);
}

uint32_t gte_cdp(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  light_color(s, cmd);
  depth_cue_from_ir(s, cmd);
  color_output(s, cmd);
  return finish(s);
}

uint32_t gte_nccs(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_nccs_internal(s, s.V[0], cmd);
  return finish(s);
}

uint32_t gte_ncct(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  for (int i = 0; i < 3; ++i) gte_nccs_internal(s, s.V[i], cmd);
  return finish(s);
}

uint32_t gte_cc(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  light_color(s, cmd);
  color_output(s, cmd);
  return finish(s);
}

uint32_t gte_ncs(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_ncs_internal(s, s.V[0], cmd);
  return finish(s);
}

uint32_t gte_nct(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  for (int i = 0; i < 3; ++i) gte_ncs_internal(s, s.V[i], cmd);
  return finish(s);
}

uint32_t gte_sqr(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const int64_t i1 = s.IR[1], i2 = s.IR[2], i3 = s.IR[3];
  set_macs_limit(s, (i1 * i1) >> sh, (i2 * i2) >> sh, (i3 * i3) >> sh, lm_of(cmd));
  return finish(s);
}

namespace {

// OTZ from the weighted depth sum of AVSZ3/AVSZ4.
void average_depth(GTEState& s, int64_t a) {
  s.MAC[0] = int32_t(a);
  if (a > kMac0Max) {
    s.OTZ = 0xFFFF;
    s.FLAG |= GTE_FLAG_MAC0_POS | GTE_FLAG_SZ3_OTZ;
  } else if (a < kMac0Min) {
    s.OTZ = 0;
    s.FLAG |= GTE_FLAG_MAC0_NEG | GTE_FLAG_SZ3_OTZ;
  } else if (a < 0) {
    s.OTZ = 0;
    s.FLAG |= GTE_FLAG_SZ3_OTZ;
  } else if ((a >> 12) > 0xFFFF) {
    s.OTZ = 0xFFFF;
    s.FLAG |= GTE_FLAG_SZ3_OTZ;
  } else {
    s.OTZ = uint16_t(a >> 12);
  }
}

}  // namespace

uint32_t gte_avsz3(GTEState& s, uint32_t) {
  s.FLAG = 0;
  average_depth(s, int64_t(s.ZSF3) * (int64_t(s.SZ[1]) + s.SZ[2] + s.SZ[3]));
  return finish(s);
}

uint32_t gte_avsz4(GTEState& s, uint32_t) {
  s.FLAG = 0;
  average_depth(s, int64_t(s.ZSF4) * (int64_t(s.SZ[0]) + s.SZ[1] + s.SZ[2] + s.SZ[3]));
  return finish(s);
}

uint32_t gte_gpf(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const int32_t ir0 = s.IR[0];
  set_macs_limit(s, (ir0 * s.IR[1]) >> sh, (ir0 * s.IR[2]) >> sh, (ir0 * s.IR[3]) >> sh, lm_of(cmd));
  colour_push(s);
  return finish(s);
}

uint32_t gte_gpl(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  const int32_t ir0 = s.IR[0];
  // 32-bit sums that wrap.
  auto add = [](int32_t mac, int32_t p) { return int32_t(uint32_t(mac) + uint32_t(p)); };
  set_macs_limit(s, add(s.MAC[1], (ir0 * s.IR[1]) >> sh), add(s.MAC[2], (ir0 * s.IR[2]) >> sh),
                 add(s.MAC[3], (ir0 * s.IR[3]) >> sh), lm_of(cmd));
  colour_push(s);
  return finish(s);
}

}  // namespace Kestrovan::GTE
