// The GTE's command dispatch and arithmetic: gte_execute, the 22 commands
// over the working copy, the stages they share and the perspective
// division. The dispatch stays with the commands so that it keeps them
// inline.
//
// All arithmetic is integer: sums and products in 64 bits, right shifts
// arithmetic (towards minus infinity), MAC registers keeping the low 32 bits
// of their value.
#include "devices/gte.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "core/cpu_state.h"
#include "core/psx_timing.h"
#include "devices/device_hooks.h"
#include "devices/gte_internal.h"
#include "devices/pgxp.h"
#include "gpu/gpu_ws.h"

using namespace Kestrovan::GTE;
using namespace gte_detail;

namespace {

// ---- Arithmetic helpers -----------------------------------------------------

inline int shift_of(uint32_t cmd) { return (cmd >> 19) & 1 ? 12 : 0; }
inline bool lm_of(uint32_t cmd) { return (cmd >> 10) & 1; }

// FLAG bit of IRn (n = 1..3) and of the MVMVA sums.
inline uint32_t ir_flag(int n) { return 1u << (25 - n); }
// For n = 1..3 this gives bits 30, 29 and 28; the negative flags follow at 27..25 and the IR flags
// at 24..22, so the three groups do not overlap.
inline uint32_t mac_pos_flag(int n) { return 1u << (31 - n); }
inline uint32_t mac_neg_flag(int n) { return 1u << (28 - n); }

// MAC0 results are compared with these bounds in 64 bits before they are cut to 32, because the
// stored register can no longer show the overflow.
constexpr int64_t kMac0Max = 0x7FFFFFFFll;
constexpr int64_t kMac0Min = -0x80000000ll;
constexpr int64_t kMvmvaLimit = 1ll << 35;

// IRn = MACn limited to lo..0x7FFF, lo = 0 with lm, else -0x8000.
inline void ir_limit(GTEState& s, int n, bool lm) {
  // The limit judges the 32 bits kept in MACn, not the caller's 64-bit value: a sum of 0x100000005
  // is stored as 5 and raises no flag here.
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

// The three values arrive finished, so callers may build them from the MAC and IR registers that
// this function overwrites. GPL and color_output depend on that.
inline void set_macs_limit(GTEState& s, int64_t m1, int64_t m2, int64_t m3, bool lm) {
  s.MAC[1] = int32_t(m1);
  s.MAC[2] = int32_t(m2);
  s.MAC[3] = int32_t(m3);
  ir_limit(s, 1, lm);
  ir_limit(s, 2, lm);
  ir_limit(s, 3, lm);
}

// The byte is MAC / 16, rounded down: 0x800 gives 0x80, while 0x1000 gives 256, which is cut to
// 255 and flagged.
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
  // RGB[0] is the oldest entry and drops out here. gte_dpct relies on this order.
  s.RGB[0] = s.RGB[1];
  s.RGB[1] = s.RGB[2];
  s.RGB[2] = r | g << 8 | b << 16 | (s.RGBC & 0xFF000000u);
}

// Interpolation towards the far colour: Tn = (FCn * 4096 - x) >> sh limited
// to -0x8000..0x7FFF (lm does not apply), then MACn = (x + IR0 * Tn) >> sh.
inline void interpolate(GTEState& s, int n, int64_t x, int sh) {
  // With sh = 12, FCn = 0x200, x = 0x100000 and IR0 = 0x800, t is 0x100 and MACn becomes (0x100000
  // + 0x80000) >> 12 = 0x180, halfway between 0x100 and 0x200.
  int64_t t = (int64_t(s.FC[n - 1]) * 4096 - x) >> sh;
  if (t < -0x8000) {
    t = -0x8000;
    s.FLAG |= ir_flag(n);
  } else if (t > 0x7FFF) {
    t = 0x7FFF;
    s.FLAG |= ir_flag(n);
  }
  // Only MACn is written; callers run ir_limit afterwards, which may raise the same flag bit
  // again. IR0 is left alone, so it weighs all three components alike.
  s.MAC[n] = int32_t((x + int64_t(s.IR[0]) * t) >> sh);
}

inline int64_t dot(const int16_t row[3], const int16_t v[3]) {
  return int64_t(row[0]) * v[0] + int64_t(row[1]) * v[1] + int64_t(row[2]) * v[2];
}

// Sums up the error bits, so it must run after the last stage that can raise a flag. Each command
// clears FLAG at its start and returns through here.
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
    // The steps converge on 2^18 / d. For i = 0, u goes 768, 960, 1020, 1023; halving with
    // rounding gives 512, less 1 is 511, stored as 0xFF. Adding 0x101 back yields the reciprocal
    // 0x200.
    u = ((0x80000 - d * u) * u) >> 18;
    u = ((0x80000 - d * u) * u) >> 18;
    u = ((0x80000 - d * u) * u) >> 18;
    s_gte_div_table[i] = uint8_t(((u + 1) >> 1) - 1);
  }
  // Index 256 is reached by normalised divisors from 0xFFC0 up: (0xFFFF - 0x7FC0) >> 7 = 256.
  s_gte_div_table[256] = 0;
  s_gte_div_table_init = true;
}

// (H << 16) / SZ3 by unsigned Newton-Raphson; the caller has checked
// H < 2 * SZ3, so SZ3 is not 0.
inline uint32_t perspective_divide(uint32_t h, uint32_t sz3) {
  if (!s_gte_div_table_init) build_div_table();
  // Shifts the divisor until bit 15 is set, which puts it in 0x8000..0xFFFF and the table index in
  // 0..256. H gets the same shift, so the quotient is unchanged.
  const int z = std::countl_zero(uint16_t(sz3));
  const int64_t n = int64_t(h) << z;
  int64_t d = int64_t(sz3) << z;
  const int64_t u = int64_t(s_gte_div_table[(d - 0x7FC0) >> 7]) + 0x101;
  // One Newton step refines the table value. For H = 0x100 and SZ3 = 0x400, z is 5, n is 0x2000, d
  // is 0x8000 and u is 0x200; d then becomes 0x10000, next 0x20000, and the result is 0x4000,
  // which is 0x1000000 / 0x400.
  d = (0x2000080 - d * u) >> 8;
  d = (0x80 + d * u) >> 8;
  return uint32_t(std::min<int64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

// ---- Fatal stop ----------------------------------------------------------------

[[noreturn]] void unknown_command(uint32_t command) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "GTE unknown command 0x%02X (word 0x%08X)", command & 0x3F, command);
  device_hook_fatal_halt(msg);
}

}  // namespace

// ---- Command dispatch -------------------------------------------------------------

void gte_execute(CPUState* cpu, uint32_t command) {
  // The projection code's caller, for the dome call sites and the probe.
  s_gte_caller_ra = cpu->gpr[PSX_REG_RA];
  // Commands work on a local copy that is written back once after the switch; an unknown command
  // halts before anything is stored.
  GTEState s;
  gte_load_state(cpu, s);
  const uint32_t fn = command & 0x3F;
  // The second value is the number of vertices projected, one for RTPS and three for RTPT.
  // Sandboxed replays are not reported.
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

namespace Kestrovan::GTE {

// ---- Shared stages ----------------------------------------------------------------------

void light_transform(GTEState& s, const int16_t v[3], uint32_t cmd) {
  // The shift is fixed at 12 whatever the command's shift bit says. The result reaches light_color
  // through IR1-IR3.
  set_macs_limit(s, dot(s.L[0], v) >> 12, dot(s.L[1], v) >> 12, dot(s.L[2], v) >> 12, lm_of(cmd));
}

// Takes its light vector from IR1-IR3, left there by light_transform or, for CDP and CC, already
// present when the command starts. BK is multiplied by 4096 to line up with the 12 fraction bits
// of the matrix products.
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
    // Each pass reads its own IRn before ir_limit replaces it, so the loop needs no copy of the
    // vector.
    interpolate(s, n, int64_t(s.IR[n]) * 4096, sh);
    ir_limit(s, n, lm);
  }
}

void color_output(GTEState& s, uint32_t cmd) {
  const uint32_t c = s.RGBC;
  // The shift of 8 is fixed as well. A colour byte of 0x80 with IR = 0x1000 gives 0x800, and the
  // further shift by 4 in colour_push returns 0x80, so 0x1000 acts as full intensity.
  set_macs_limit(s, (int64_t(c & 0xFF) * s.IR[1]) >> 8, (int64_t((c >> 8) & 0xFF) * s.IR[2]) >> 8,
                 (int64_t((c >> 16) & 0xFF) * s.IR[3]) >> 8, lm_of(cmd));
  colour_push(s);
}

// ---- Perspective transform ------------------------------------------------------------------

void gte_rtps_internal(GTEState& s, const int16_t v[3], uint32_t cmd, bool depth_cue) {
  const int sh = shift_of(cmd);
  const bool lm = lm_of(cmd);
  int64_t sum[3];
  // TR is scaled to the 12 fraction bits of the rotation products. The 64-bit sums are kept
  // because the depth below needs bits that MAC3 may lose.
  for (int n = 0; n < 3; ++n) sum[n] = int64_t(s.TR[n]) * 4096 + dot(s.RT[n], v);
  s.MAC[1] = int32_t(sum[0] >> sh);
  s.MAC[2] = int32_t(sum[1] >> sh);
  s.MAC[3] = int32_t(sum[2] >> sh);
  ir_limit(s, 1, lm);
  ir_limit(s, 2, lm);

  // IR3 is limited without a flag; the flag follows the unshifted depth.
  const int64_t z = sum[2] >> 12;
  // With the shift bit clear the two tests differ: a sum of 0x10000 limits IR3 to 0x7FFF, yet z is
  // 0x10 and no IR3 flag is raised.
  s.IR[3] = int16_t(std::clamp<int32_t>(s.MAC[3], lm ? 0 : -0x8000, 0x7FFF));
  if (z < -0x8000 || z > 0x7FFF) s.FLAG |= GTE_FLAG_IR3;

  // The queue holds four depths, so after RTPT SZ1-SZ3 belong to its three vertices and SZ0 to the
  // one before them.
  s.SZ[0] = s.SZ[1];
  s.SZ[1] = s.SZ[2];
  s.SZ[2] = s.SZ[3];
  if (z < 0 || z > 0xFFFF) s.FLAG |= GTE_FLAG_SZ3_OTZ;
  const uint32_t sz3 = uint32_t(std::clamp<int64_t>(z, 0, 0xFFFF));
  s.SZ[3] = uint16_t(sz3);

  uint32_t q;
  // The test admits quotients below 2.0 only and fails for a depth of 0. H = 0x200 with SZ3 =
  // 0x100 would give 0x20000, so it takes the overflow branch.
  if (uint32_t(s.H) < 2 * sz3) {
    q = perspective_divide(s.H, sz3);
  } else {
    q = 0x1FFFF;
    s.FLAG |= GTE_FLAG_DIVIDE;
  }

  // IR1 * q has 16 fraction bits, as OFX does. Scaling happens before the offset is added, so it
  // acts about the projection centre. x and y stay unclamped for record_precise, while sx and sy
  // take the limited whole pixels.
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
  // SXY[3] mirrors the newest entry, and it is SXY[0] to SXY[2] that form the queue.
  s.SXY[2] = s.SXY[3] = word;
  record_precise(x, y, sz3, word);

  if (!depth_cue) return;
  // The fog weight is DQA * q + DQB with 12 fraction bits dropped: q = 0x10000, DQA = 0x80 and DQB
  // = 0 give IR0 = 0x800, half of the full weight 0x1000.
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

// FLAG is cleared once, so it gathers the limits hit by all three vertices. Only the last pass
// computes the depth cue, leaving MAC0 and IR0 for V2.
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
  // Cleared before the early exits, so a sign from an earlier NCLIP cannot be paired with this
  // result.
  s_nclip_last_precise_valid = 0;
  if (s_speculative_depth || s_gte_replay_sandbox || !gpu_ws_precise_nclip_enabled()) return;
  int32_t x[3], y[3];
  for (uint32_t i = 0; i < 3; ++i) {
    // All three vertices need a precise position; one miss abandons the test and leaves the native
    // sign in force.
    if (!pgxp_get_gte_sxy_checked(i, s.SXY[i], 1, &x[i], &y[i])) {
      ++s_nclip_fallbacks;
      return;
    }
  }
  ++s_nclip_precise_hits;
  // The cross product of the two edges from vertex 0 expands to the same six terms as MAC0, so the
  // signs can be compared directly.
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
  // Twice the signed area: (0,0), (10,0), (0,10) gives 100, and swapping the last two points gives
  // -100. Full 16-bit coordinates can reach 65535 * 65535, hence the 64-bit sum.
  const int64_t m = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
  if (m > kMac0Max) s.FLAG |= GTE_FLAG_MAC0_POS;
  if (m < kMac0Min) s.FLAG |= GTE_FLAG_MAC0_NEG;
  s.MAC[0] = int32_t(m);
  // Needs MAC0 already stored, since it records and compares that value.
  nclip_precise(s);
  return finish(s);
}

uint32_t gte_op(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  const int sh = shift_of(cmd);
  // The diagonal of the rotation matrix serves as a vector, and the result is its cross product
  // with IR1-IR3.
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
    // The byte is placed so that a shift of 12 followed by colour_push's 4 restores it: with IR0 =
    // 0, 0x80 becomes 0x800 and then 0x80 again.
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
  // Each pass takes the oldest entry and its push moves the next one into RGB[0], so the loop
  // handles the three original colours in order. RGBC supplies only the CODE byte.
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
    // With lm, a negative product is cut to 0 before the interpolation, not just after it; without
    // lm it goes on with its sign.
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
  // Selector 3 means a zero matrix, the IR vector and a zero translation respectively.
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
    // Only the unshifted form tests the sums. The bounds are uneven: a sum of exactly 2^35 is
    // flagged, one of exactly -2^35 is not.
    for (int n = 1; n <= 3; ++n) {
      if (sum[n - 1] >= kMvmvaLimit) s.FLAG |= mac_pos_flag(n);
      if (sum[n - 1] < -kMvmvaLimit) s.FLAG |= mac_neg_flag(n);
    }
    set_macs_limit(s, sum[0], sum[1], sum[2], lm_of(cmd));
  }
  return finish(s);
}

// The stages pass their vector on through IR1-IR3, so their order is fixed; the last one also
// pushes the colour.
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
  // Pushes the light colour straight from MAC1-MAC3; the R, G and B of RGBC play no part.
  colour_push(s);
}

uint32_t gte_ncds(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  gte_ncds_internal(s, s.V[0], cmd);
  return finish(s);
}

uint32_t gte_ncdt(GTEState& s, uint32_t cmd) {
  s.FLAG = 0;
  // Each vertex pushes one colour, so RGB[0] to RGB[2] end up holding V0 to V2 in order, with the
  // flags of all three gathered.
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
  // Squares cannot be negative and stay within 0x40000000, so lm makes no difference here.
  set_macs_limit(s, (i1 * i1) >> sh, (i2 * i2) >> sh, (i3 * i3) >> sh, lm_of(cmd));
  return finish(s);
}

namespace {

// OTZ from the weighted depth sum of AVSZ3/AVSZ4.
void average_depth(GTEState& s, int64_t a) {
  // MAC0 keeps the low 32 bits even on overflow; OTZ is chosen from the full 64-bit value. A scale
  // of 0x555 and three depths of 0x300 give 3144960, and OTZ = 767.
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
  // SZ[0] is left out because after RTPT it still holds the depth from before the triangle.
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
  // The old MAC values are added at the scale of the result: only the product is shifted. They are
  // read before set_macs_limit replaces them.
  set_macs_limit(s, add(s.MAC[1], (ir0 * s.IR[1]) >> sh), add(s.MAC[2], (ir0 * s.IR[2]) >> sh),
                 add(s.MAC[3], (ir0 * s.IR[3]) >> sh), lm_of(cmd));
  colour_push(s);
  return finish(s);
}

}  // namespace Kestrovan::GTE
