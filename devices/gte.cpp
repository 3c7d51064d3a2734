// The GTE: the register file in the CPU context, the replay sandbox, the
// working copy and the register moves on it. The command dispatch and the
// command arithmetic are in gte_commands.cpp, the widescreen and precision
// entry points in gte_ws.cpp.
//
// All arithmetic is integer: sums and products in 64 bits, right shifts
// arithmetic (towards minus infinity), MAC registers keeping the low 32 bits
// of their value.
#include "devices/gte.h"

#include <cstdint>

#include "core/cpu_state.h"
#include "devices/gte_internal.h"
#include "devices/pgxp.h"

using namespace Kestrovan::GTE;
using namespace gte_detail;

namespace gte_detail {

// Keeps the GTE registers in two forms: 32-bit words in the CPU context and a typed GTEState for
// commands to compute on. An accepted context write first normalises the whole file, then updates
// the register together with the words derived from it. A command passes through gte_load_state,
// its arithmetic and gte_store_state, while the move functions apply the register rules to the
// state alone. The sandbox flag is shared with the screen-register writes, which send PGXP no
// notes while it is set.
int s_gte_replay_sandbox = 0;
uint32_t s_gte_caller_ra = 0;

}  // namespace gte_detail

namespace {

// Holds the caller address from the opening of the sandbox to its end, so that replayed commands
// cannot leave theirs behind for the real run.
uint32_t s_gte_replay_saved_caller_ra = 0;

// Both writes that replace one screen word and writes that push the queue report through here, so
// this one test keeps replayed values out of PGXP.
inline void note_sxy_written(uint32_t reg, uint32_t value) {
  if (!s_gte_replay_sandbox) pgxp_gte_reg_written(reg, value);
}

}  // namespace

// ---- Register file in the CPU context ---------------------------------------------

uint32_t gte_read_data(const CPUState* cpu, uint32_t reg) {
  if (reg >= 32) return 0;
  const uint32_t* d = cpu->gte_data;
  // Narrow registers are extended again on reading, so the result is right even if the context
  // word has stray upper bits: a sign-extended register holding 0x00008000 reads as 0xFFFF8000.
  if (data_zero_extended(reg)) return d[reg] & 0xFFFF;
  if (data_sign_extended(reg)) return uint32_t(sext16(d[reg]));
  switch (reg) {
    case 15: return d[14];
    case 23: return 0;
    case 28:
    // The colour is rebuilt from IR1-IR3 instead of being read from words 28 and 29, so a stale
    // copy there cannot show.
    case 29: return packed_colour(sext16(d[9]), sext16(d[10]), sext16(d[11]));
    case 31: return leading_sign_count(d[30]);
    default: return d[reg];
  }
}

void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) {
  if (reg >= 32) return;
  // Must precede the write: the cases below refresh only the words that depend on their own
  // register and rely on all others being consistent already.
  gte_cpu_canonicalize_backing(cpu);
  uint32_t* d = cpu->gte_data;
  if (data_zero_extended(reg)) {
    d[reg] = value & 0xFFFF;
    return;
  }
  switch (reg) {
    // IR0 has no part in the packed colour, so unlike IR1-IR3 it leaves words 28 and 29 alone.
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
    // Writing SXYP pushes the screen queue. With A, B, C in 12-14, writing D leaves B, C, D, and
    // 15 mirrors D. The moves must run from the oldest entry up, or one value would be copied over
    // the rest.
    case 15:
      d[12] = d[13];
      d[13] = d[14];
      d[14] = d[15] = value;
      note_sxy_written(14, value);
      note_sxy_written(15, value);
      return;
    case 23: d[23] = 0; return;
    // Each 5-bit field becomes a multiple of 128 in its IR register: 0x7C1F gives IR1 = 0xF80, IR2
    // = 0 and IR3 = 0xF80. Bit 15 and above are dropped.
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
  // The reference is taken after the normalising pass, and exactly one rule then decides the
  // stored width. For FLAG, writing 0xFFFFFFFF stores 0x7FFFF000.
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
  // Derived words are rebuilt last, from sources already in stored form. The sources win: a
  // differing value in 15, 28, 29 or 31 is overwritten, never carried back. Running the pass twice
  // changes nothing more.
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
  // The sandbox does not nest. A caller that gets 0 must not call the end function, because that
  // would close the sandbox opened by someone else.
  if (s_gte_replay_sandbox) return 0;
  s_gte_replay_sandbox = 1;
  s_gte_replay_saved_caller_ra = s_gte_caller_ra;
  pgxp_suppress_begin();
  return 1;
}

void gte_replay_side_effects_end() {
  // An end without an open sandbox does nothing, which keeps the PGXP suppress calls paired and
  // avoids restoring an old caller address.
  if (!s_gte_replay_sandbox) return;
  pgxp_suppress_end();
  s_gte_replay_sandbox = 0;
  s_gte_caller_ra = s_gte_replay_saved_caller_ra;
}

// ---- Working copy ---------------------------------------------------------------------

namespace Kestrovan::GTE {

namespace {

// A 3x3 matrix from five control words: element pairs, the ninth element in
// the low half of the fifth word.
void unpack_matrix(const uint32_t* c, int16_t m[3][3]) {
  // The matrix is walked as nine elements in row order, so pairs cross rows: word 0 holds m[0][0]
  // and m[0][1], word 1 holds m[0][2] and m[1][0]. The low half comes first.
  int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) {
    e[2 * k] = int16_t(uint16_t(c[k]));
    e[2 * k + 1] = int16_t(uint16_t(c[k] >> 16));
  }
  e[8] = int16_t(uint16_t(c[4]));
}

// Exact inverse of unpack_matrix for the nine elements; the upper half of the fifth word is
// written as zero.
void pack_matrix(uint32_t* c, const int16_t m[3][3]) {
  const int16_t* e = &m[0][0];
  for (int k = 0; k < 4; ++k) c[k] = pack16(e[2 * k], e[2 * k + 1]);
  c[4] = uint16_t(e[8]);
}

}  // namespace

// Narrowing casts take just the bits each register owns, so the context need not be in stored
// form. The derived words 15, 23, 28, 29 and 31 are not read; their values come from the registers
// behind them.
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
  // Control registers 0-23 form three groups of eight: five words of matrix followed by a
  // three-word vector. Hence the matrix offsets 0, 8 and 16 here and the vector offsets 5, 13 and
  // 21 below.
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
  // Bit 31 is masked off on the way in; a command sets it afresh from the other flags.
  s.FLAG = c[31] & GTE_FLAG_WRITABLE;
}

// Writes all 64 context words, so nothing of the earlier register contents survives, and the
// result is in stored form without a separate normalising pass.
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
    // Signed fields are widened with their sign, so an IR of -2 is stored as 0xFFFFFFFE, whereas
    // SZ is unsigned and gets a zero upper half.
    d[8 + i] = uint32_t(int32_t(s.IR[i]));
    d[16 + i] = s.SZ[i];
    d[24 + i] = uint32_t(s.MAC[i]);
  }
  d[12] = s.SXY[0];
  d[13] = s.SXY[1];
  d[14] = s.SXY[2];
  // Copied, not derived from SXY2, so whoever changes SXY[2] in the working copy must keep SXY[3]
  // equal to it.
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
  // Stored without a mask, unlike in the load, so that the guest can read the error bit a command
  // has set.
  c[31] = s.FLAG;
}

// ---- Register moves on the working copy -------------------------------------------------

uint32_t gte_mfc2(const GTEState& s, uint32_t reg) {
  switch (reg) {
    case 0:
    case 2:
    // Integer division maps both registers of a vector to its index: 4 and 5 give V2, the even one
    // holding X and Y, the odd one Z.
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

// Changes only the state passed in: unlike gte_write_data it sends PGXP no note and needs no
// normalising pass, because the field types already fix each width.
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
    // Nothing else needs updating here, since the state has no colour field and gte_mfc2 packs the
    // colour from IR1-IR3 on each read.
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
    // The count is refreshed with its source because gte_mfc2 returns LZCR as it stands.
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
    // Register k holds elements 2k and 2k + 1 of the row-order matrix, so register 3 returns
    // RT[2][0] in the low half and RT[2][1] in the high half. The ninth element has register 4 to
    // itself.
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
  // Shared by the three matrices: k is the register number within the matrix, 0 to 3. The ninth
  // element is left to its own case, since k = 4 would write past the end of the array.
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

}  // namespace Kestrovan::GTE
