// Sub-pixel precision shadows: see devices/pgxp.h.
#include "devices/pgxp.h"

#include <cstdlib>
#include <cstring>

#include "devices/gte.h"


namespace {

// Follows each executed instruction and moves 16.16 positions between shadow arrays the way the
// instruction moved the real words. Positions enter through pgxp_gte_push_sxy, travel through
// s_gte, s_gpr, s_ram and s_scratch in the psx_pgxp_ hooks, and leave through the vertex and word
// queries. A shadow counts only while its generation equals s_gen, so one increment empties all
// the arrays. Transfers compare the shadow's raw word with the real value and drop halves that
// differ, which catches memory or register changes the hooks were not told about. Hooks therefore
// need the values the instruction really used.
constexpr uint32_t kRamWords = 524288;  // 2 MiB of RAM
constexpr uint32_t kScratchWords = 256;
// HI and LO sit behind the 32 general registers in s_gpr, which is why that array has 34 entries.
constexpr uint32_t kHi = 32, kLo = 33;
constexpr uint16_t kXY = PGXP_VALID_X | PGXP_VALID_Y;

PgxpValue s_gpr[34];
// Entries 12 to 14 are the screen-position queue and 15 repeats its newest entry;
// pgxp_gte_push_sxy keeps the four in step.
PgxpValue s_gte[32];
PgxpValue s_scratch[kScratchWords];
PgxpValue* s_ram = nullptr;  // kRamWords shadows once first enabled

// Starts at 1 because zero-filled shadows carry generation 0 and must not look current.
uint32_t s_gen = 1;
int s_enabled = 0;
int s_cpu_mode = 0;
// Largest accepted fraction in pixels; a negative value turns the test off in
// pgxp_get_precise_vertex.
float s_tolerance = 0.5f;
int s_suppress = 0;
// Set when an invalidation is asked for during suppression; the outermost pgxp_suppress_end
// carries it out.
int s_deferred_invalidate = 0;
PgxpStats s_stats{};

// ---- Shared rules ------------------------------------------------------------

inline bool current(const PgxpValue& v) { return v.generation == s_gen; }

// A current shadow without precision: it records the word, but with no valid flag the precise
// halves are ignored by the code that reads them.
inline PgxpValue plain(uint32_t v) { return PgxpValue{0, 0, 0, 0, v, s_gen}; }

// Drops the halves that no longer belong to v, then takes v as the word.
inline void prune(PgxpValue& s, uint32_t v) {
  // The depth belongs to the whole vertex, so losing either half loses Z too. For example, raw
  // 0x00100020 against v 0x00100021 drops X and Z but keeps Y.
  if ((s.flags & PGXP_VALID_X) && uint16_t(v) != uint16_t(s.raw)) s.flags &= uint16_t(~(PGXP_VALID_X | PGXP_VALID_Z));
  if ((s.flags & PGXP_VALID_Y) && (v >> 16) != (s.raw >> 16)) s.flags &= uint16_t(~(PGXP_VALID_Y | PGXP_VALID_Z));
  s.raw = v;
}

// A current shadow whose low (high) half is valid and equal to v's.
inline bool low_matches(const PgxpValue& s, uint32_t v) {
  return current(s) && (s.flags & PGXP_VALID_X) && uint16_t(v) == uint16_t(s.raw);
}
inline bool high_matches(const PgxpValue& s, uint32_t v) {
  return current(s) && (s.flags & PGXP_VALID_Y) && (v >> 16) == (s.raw >> 16);
}

// The integer halves of a word as 16.16 values.
inline int32_t low_fixed(uint32_t v) { return int32_t(v << 16); }
// Keeps the high half where it is, since it already sits at the integer position: 0x00050020 gives
// 5.0 here, while low_fixed gives 32.0.
inline int32_t high_fixed(uint32_t v) { return int32_t(v & 0xFFFF0000u); }

// Prune a current source against v and take a copy of it.
inline PgxpValue moved(PgxpValue& src, uint32_t v) {
  // The source itself is pruned, not just the copy, so stale halves are dropped in both places.
  // The generation is not examined here and the copy inherits it; callers must test current()
  // first.
  prune(src, v);
  return src;
}

// RAM and its mirrors, and the scratchpad; null for any other address (and
// for RAM before the shadows exist).
inline PgxpValue* mem_shadow(uint32_t a) {
  // The test ignores the top three address bits and accepts the first 8 MiB, and the index then
  // wraps at 2 MiB. So 0x80200000 and 0x00000000 share shadow 0.
  if ((a & 0x1F800000u) == 0) return s_ram ? &s_ram[(a >> 2) & (kRamWords - 1)] : nullptr;
  if ((a & 0x1FFFFC00u) == 0x1F800000u) return &s_scratch[(a >> 2) & (kScratchWords - 1)];
  return nullptr;
}

void generation_step() {
  // When the 32-bit counter wraps to 0, shadows from long ago could match a reused number, and
  // zero-filled ones would match at once. Everything is wiped and counting restarts at 1, which
  // keeps 0 meaning "not current".
  if (++s_gen != 0) return;
  std::memset(s_gpr, 0, sizeof s_gpr);
  std::memset(s_gte, 0, sizeof s_gte);
  std::memset(s_scratch, 0, sizeof s_scratch);
  if (s_ram) std::memset(s_ram, 0, sizeof(PgxpValue) * kRamWords);
  s_gen = 1;
}

inline uint32_t rs_of(uint32_t insn) { return (insn >> 21) & 31u; }
inline uint32_t rt_of(uint32_t insn) { return (insn >> 16) & 31u; }
inline uint32_t rd_of(uint32_t insn) { return (insn >> 11) & 31u; }

// One operand of a CPU-mode add or subtract: its precise half when the
// register's shadow matches, else the integer half.
struct Operand {
  int32_t x, y;
  bool precise;
};
inline Operand operand(uint32_t reg, uint32_t v) {
  // Register zero is the constant 0 and the hooks store no shadow for it, so it contributes
  // nothing precise to a sum.
  if (reg == 0) return Operand{0, 0, false};
  const PgxpValue& s = s_gpr[reg];
  const bool lo = low_matches(s, v), hi = high_matches(s, v);
  return Operand{lo ? s.x : low_fixed(v), hi ? s.y : high_fixed(v), lo || hi};
}

// The destination shadow of one hooked ALU instruction.
PgxpValue alu_result(uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  // Builds the result from the source shadows and the real operands a and b. Plain moves carry
  // precision in either mode, while real arithmetic does so only in CPU mode. A form that cannot
  // be followed half by half falls back to plain(result).
  const uint32_t op = insn >> 26, rs = rs_of(insn), rt = rt_of(insn);
  switch (op) {
    case 0x0F:  // LUI
      // LUI clears the low half, so x is exactly 0 and both halves are valid.
      return PgxpValue{0, high_fixed(result), 0, kXY, result, s_gen};
    case 0x0D: {  // ORI
      PgxpValue& src = s_gpr[rs];
      PgxpValue out = plain(result);
      // OR with 0 is a register move, so each matching half is copied. Z is left out.
      if (b == 0 && rs != 0) {
        if (high_matches(src, a)) out.y = src.y, out.flags |= PGXP_VALID_Y;
        if (low_matches(src, a)) out.x = src.x, out.flags |= PGXP_VALID_X;
      } else if (b != 0 && s_cpu_mode && uint16_t(a) == 0) {
        // Completes a constant built in two steps: with a 0x00050000 and b 0x0020 the low half is
        // exactly b, so x becomes 32.0 and y comes from the register's shadow when it matches.
        out.x = low_fixed(b);
        out.flags |= PGXP_VALID_X;
        if (rs != 0 && high_matches(src, a)) out.y = src.y, out.flags |= PGXP_VALID_Y;
      }
      return out;
    }
    case 0x08:
    case 0x09: {  // ADDI, ADDIU
      PgxpValue& src = s_gpr[rs];
      if (rs == 0 || !current(src)) return plain(result);
      if (b == 0) return moved(src, result);
      // A low sum outside 0..0xFFFF carries into or borrows from the high half, so the two halves
      // could no longer be treated separately. Low half 0xFFFF plus 1 gives 0x10000 and is
      // refused.
      const int32_t low_sum = int32_t(a & 0xFFFFu) + int32_t(b);
      if (!s_cpu_mode || low_sum < 0 || low_sum > 0xFFFF) return plain(result);
      const bool lo = low_matches(src, a), hi = high_matches(src, a);
      if (!lo && !hi) return plain(result);
      PgxpValue out = plain(result);
      // Adds whole pixels and keeps the fraction: 10.25 plus an immediate of 3 gives 13.25.
      // Unsigned arithmetic makes overflow wrap instead of being undefined.
      out.x = int32_t(uint32_t(lo ? src.x : low_fixed(a)) + (b << 16));
      out.y = hi ? src.y : high_fixed(a);
      out.flags = kXY;
      return out;
    }
    case 0x00: break;
    default: return plain(result);
  }

  const uint32_t funct = insn & 63u;
  switch (funct) {
    case 0x20:
    case 0x21:  // ADD, ADDU
    case 0x25:  // OR
      // Adding or OR-ing register zero is the usual register move, so the whole shadow, depth
      // included, follows the word even outside CPU mode.
      if (rt == 0 && current(s_gpr[rs])) return moved(s_gpr[rs], result);
      if (rs == 0 && current(s_gpr[rt])) return moved(s_gpr[rt], result);
      if (!s_cpu_mode || rs == 0 || rt == 0) return plain(result);
      if (funct != 0x25) {
        // The halves may be added separately only when the low one produces no carry: 0xFFFF plus
        // 2 would change the high half and is refused.
        if ((a & 0xFFFFu) + (b & 0xFFFFu) > 0xFFFFu) return plain(result);
        const Operand oa = operand(rs, a), ob = operand(rt, b);
        if (!oa.precise && !ob.precise) return plain(result);
        PgxpValue out = plain(result);
        out.x = int32_t(uint32_t(oa.x) + uint32_t(ob.x));
        out.y = int32_t(uint32_t(oa.y) + uint32_t(ob.y));
        out.flags = kXY;
        return out;
      } else {
        if (a & b) return plain(result);
        PgxpValue out = plain(result);
        // Typical use is packing two halves: with a 0x00000020 and b 0x00050000, x comes from rs
        // and y from rt. A half that is zero in the result is valid as exactly 0 even without a
        // matching shadow.
        const PgxpValue& lo_src = s_gpr[(a & 0xFFFFu) ? rs : rt];
        const uint32_t lo_v = (a & 0xFFFFu) ? a : b;
        if (low_matches(lo_src, lo_v))
          out.x = lo_src.x, out.flags |= PGXP_VALID_X;
        else if (uint16_t(result) == 0)
          out.flags |= PGXP_VALID_X;
        const PgxpValue& hi_src = s_gpr[a > 0xFFFFu ? rs : rt];
        const uint32_t hi_v = a > 0xFFFFu ? a : b;
        if (high_matches(hi_src, hi_v))
          out.y = hi_src.y, out.flags |= PGXP_VALID_Y;
        else if ((result >> 16) == 0)
          out.flags |= PGXP_VALID_Y;
        return out;
      }
    case 0x22:
    case 0x23: {  // SUB, SUBU
      // A smaller low half in a would borrow from the high half, so that case loses its precision.
      if (!s_cpu_mode || (a & 0xFFFFu) < (b & 0xFFFFu)) return plain(result);
      const Operand oa = operand(rs, a), ob = operand(rt, b);
      if (!oa.precise && !ob.precise) return plain(result);
      PgxpValue out = plain(result);
      // The precise difference may have another integer part than the word: 10.25 minus 3.75 is
      // 6.5, while the integer halves give 7. pgxp_get_precise_vertex rejects such a value later.
      out.x = int32_t(uint32_t(oa.x) - uint32_t(ob.x));
      out.y = int32_t(uint32_t(oa.y) - uint32_t(ob.y));
      out.flags = kXY;
      return out;
    }
    case 0x00:
    case 0x04: {  // SLL, SLLV: a is rt's value, b the shift amount
      PgxpValue& src = s_gpr[rt];
      // Only a shift by exactly 16 moves one half onto the other; other amounts would mix them.
      if (!s_cpu_mode || b != 16 || !current(src)) return plain(result);
      prune(src, a);
      PgxpValue out = plain(result);
      if (src.flags & PGXP_VALID_X) out.y = src.x, out.flags |= PGXP_VALID_Y;
      // The shift fills the low half with zeros, so x is exactly 0. A word 0x00070020 with x 32.5
      // becomes 0x00200000 with y 32.5.
      out.flags |= PGXP_VALID_X;
      return out;
    }
    case 0x02:
    case 0x03:
    case 0x06:
    case 0x07: {  // SRL, SRA, SRLV, SRAV
      PgxpValue& src = s_gpr[rt];
      if (!s_cpu_mode || b != 16 || !current(src)) return plain(result);
      prune(src, a);
      PgxpValue out = plain(result);
      if (src.flags & PGXP_VALID_Y) out.x = src.y, out.flags |= PGXP_VALID_X;
      // The new high half is only the zero or sign fill, so its integer value is taken from the
      // result.
      out.y = high_fixed(result);
      out.flags |= PGXP_VALID_Y;
      return out;
    }
    case 0x10:
    case 0x12: {  // MFHI, MFLO
      // Multiplies and divides leave plain shadows in HI and LO, so precision found here was put
      // there by MTHI or MTLO.
      PgxpValue& src = s_gpr[funct == 0x10 ? kHi : kLo];
      if (s_cpu_mode && current(src)) return moved(src, result);
      return plain(result);
    }
    case 0x11:
    case 0x13:  // MTHI, MTLO
      if (s_cpu_mode && rs != 0 && current(s_gpr[rs])) return moved(s_gpr[rs], result);
      return plain(result);
    default: return plain(result);
  }
}

}  // namespace

// ---- Control ---------------------------------------------------------------------

void pgxp_set_enabled(int on) {
  on = on != 0;
  if (on) {
    if (!s_ram) {
      // Allocated once and kept when PGXP is switched off, so enabling it again needs no new
      // memory. If this fails while PGXP is off, it simply stays off.
      s_ram = static_cast<PgxpValue*>(std::calloc(kRamWords, sizeof(PgxpValue)));
      if (!s_ram) {
        if (!s_enabled) return;
        on = 0;  // switch off: there is nothing to shadow RAM with
      }
    } else if (s_enabled) {
      return;
    }
  } else if (!s_enabled) {
    return;
  }
  s_enabled = on;
  // Hooks do nothing while PGXP is off, so shadows from before such a period must not become
  // usable again after it.
  pgxp_invalidate_all();
  // While suppressed the flag stays 0; the outermost pgxp_suppress_end then copies s_enabled into
  // it.
  g_pgxp_active = s_suppress ? 0 : on;
}

int pgxp_enabled() { return s_enabled; }

int pgxp_set_cpu_mode(int on) { return s_cpu_mode = on != 0; }
int pgxp_cpu_mode() { return s_cpu_mode; }

void pgxp_set_tolerance(float tolerance) { s_tolerance = tolerance; }
float pgxp_tolerance() { return s_tolerance; }

void pgxp_suppress_begin() {
  ++s_suppress;
  g_pgxp_active = 0;
}

void pgxp_suppress_end() {
  if (s_suppress == 0) return;
  if (--s_suppress == 0) {
    // The postponed invalidation runs before the hooks are switched back on, so no old shadow is
    // used in between.
    if (s_deferred_invalidate) {
      s_deferred_invalidate = 0;
      generation_step();
    }
    g_pgxp_active = s_enabled;
  }
}

void pgxp_invalidate_all() {
  if (s_suppress) {
    s_deferred_invalidate = 1;
    return;
  }
  generation_step();
}

void pgxp_get_stats(PgxpStats* out) {
  if (out) *out = s_stats;
}

// ---- Hooks ---------------------------------------------------------------------------

void psx_pgxp_load(CPUState*, uint32_t insn, uint32_t addr, uint32_t value) {
  if (!g_pgxp_active) return;
  const uint32_t rt = rt_of(insn);
  if (rt == 0) return;
  PgxpValue& d = s_gpr[rt];
  PgxpValue* m = mem_shadow(addr);
  switch (insn >> 26) {
    case 0x23:  // LW
      // Memory changed without a store hook shows up here as a word that differs from the shadow,
      // and the differing halves are dropped.
      d = m && current(*m) ? moved(*m, value) : plain(value);
      return;
    case 0x21:
    case 0x25:  // LH, LHU: the loaded half becomes the low half
      // The upper half of the register is only sign or zero fill, so y is its integer value.
      // Loading from an address with bit 1 set takes the memory word's high half, so its y becomes
      // the register's x.
      d = PgxpValue{0, high_fixed(value), 0, PGXP_VALID_Y, value, s_gen};
      if (m && current(*m)) {
        const bool high = (addr & 2u) != 0;
        const uint16_t valid = high ? PGXP_VALID_Y : PGXP_VALID_X;
        const uint16_t half = uint16_t(high ? m->raw >> 16 : m->raw);
        if ((m->flags & valid) && half == uint16_t(value)) {
          d.x = high ? m->y : m->x;
          d.flags = kXY;
        }
      }
      return;
    default: d = plain(value); return;  // LB, LBU, LWL, LWR
  }
}

void psx_pgxp_store(CPUState*, uint32_t insn, uint32_t addr, uint32_t value) {
  if (!g_pgxp_active) return;
  PgxpValue* m = mem_shadow(addr);
  if (!m) return;
  const uint32_t rt = rt_of(insn);
  PgxpValue& r = s_gpr[rt];
  switch (insn >> 26) {
    case 0x2B:  // SW
      *m = rt != 0 && current(r) ? moved(r, value) : plain(value);
      return;
    case 0x29: {  // SH
      const bool high = (addr & 2u) != 0;
      const uint32_t h = value & 0xFFFFu;
      const uint16_t valid = high ? PGXP_VALID_Y : PGXP_VALID_X;
      // With no usable shadow the other half is unknown; it is recorded as 0 without a valid flag.
      if (!current(*m)) {
        *m = PgxpValue{0, 0, 0, 0, high ? h << 16 : h, s_gen};
      } else {
        m->raw = high ? (m->raw & 0xFFFFu) | h << 16 : (m->raw & 0xFFFF0000u) | h;
        m->flags &= uint16_t(~(valid | PGXP_VALID_Z));
      }
      m->z = 0;
      if (rt != 0 && current(r) && (r.flags & PGXP_VALID_X) && uint16_t(r.raw) == h) {
        (high ? m->y : m->x) = r.x;
        m->flags |= valid;
      }
      return;
    }
    case 0x28: {  // SB
      if (!current(*m)) return;
      // Byte offsets 2 and 3 give shifts 16 and 24 and spoil Y; offsets 0 and 1 spoil X. The
      // untouched half keeps its precision.
      const uint32_t shift = (addr & 3u) * 8;
      m->raw = (m->raw & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
      m->flags &= uint16_t(~((shift >= 16 ? PGXP_VALID_Y : PGXP_VALID_X) | PGXP_VALID_Z));
      m->z = 0;
      return;
    }
    default: m->generation = 0; return;  // SWL, SWR
  }
}

void psx_pgxp_alu(CPUState*, uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  if (!g_pgxp_active) return;
  uint32_t dest;
  if (insn >> 26 == 0) {
    const uint32_t funct = insn & 63u;
    dest = funct == 0x11 ? kHi : funct == 0x13 ? kLo : rd_of(insn);
  } else {
    dest = rt_of(insn);
  }
  // Writes to register zero have no effect, so its shadow must not be set either.
  if (dest == 0) return;
  const PgxpValue out = alu_result(insn, result, a, b);
  s_gpr[dest] = out;
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo, uint32_t, uint32_t) {
  if (!g_pgxp_active) return;
  s_gpr[kHi] = plain(hi);
  s_gpr[kLo] = plain(lo);
}

void psx_pgxp_cop2(CPUState*, uint32_t insn, uint32_t value, uint32_t addr) {
  if (!g_pgxp_active) return;
  const uint32_t rt = rt_of(insn);
  switch (insn >> 26) {
    case 0x32: {  // LWC2: rt is the GTE register
      PgxpValue* m = mem_shadow(addr);
      s_gte[rt] = m && current(*m) ? moved(*m, value) : plain(value);
      return;
    }
    case 0x3A: {  // SWC2
      PgxpValue* m = mem_shadow(addr);
      if (!m) return;
      *m = current(s_gte[rt]) ? moved(s_gte[rt], value) : plain(value);
      return;
    }
    case 0x12: break;
    default: return;
  }
  const uint32_t rd = rd_of(insn);
  switch (rs_of(insn)) {
    case 0x00:  // MFC2
      if (rt != 0) s_gpr[rt] = current(s_gte[rd]) ? moved(s_gte[rd], value) : plain(value);
      return;
    case 0x02:  // CFC2
      if (rt != 0) s_gpr[rt] = plain(value);
      return;
    case 0x04:  // MTC2
      s_gte[rd] = rt != 0 && current(s_gpr[rt]) ? moved(s_gpr[rt], value) : plain(value);
      return;
    default: return;  // CTC2 and the rest
  }
}

const PgxpHooksTable pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv,
                                         psx_pgxp_cop2};

// ---- GTE side --------------------------------------------------------------------------

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t word) {
  if (!g_pgxp_active) return;
  ++s_stats.produced;
  // Moves the queue the way the transform does: the oldest position falls out and the newest is
  // repeated in entry 15.
  s_gte[12] = s_gte[13];
  s_gte[13] = s_gte[14];
  // A depth of 0 means none, so Z is flagged only for a nonzero z: flags 7 with depth, 3 without.
  s_gte[14] = PgxpValue{x, y, z, uint16_t(z ? 7 : 3), word, s_gen};
  s_gte[15] = s_gte[14];
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value) {
  // Tests suppression only, so a register write replaces the old shadow even while PGXP is off.
  if (s_suppress || reg > 31) return;
  s_gte[reg] = plain(value);
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg) {
  if (!g_pgxp_active) return;
  PgxpValue* m = mem_shadow(addr);
  if (!m) return;
  const PgxpValue& g = s_gte[reg & 31u];
  // Without a current shadow the memory shadow stays as it was; the queries compare its raw word
  // with the real one before using it.
  if (!current(g)) return;
  ++s_stats.swc2_stores;
  *m = g;
}

int pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(index, 0, 0, x, y); }

int pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int check, int32_t* x, int32_t* y) {
  if (index > 3) return 0;
  const PgxpValue& g = s_gte[12 + index];
  if (!current(g) || (g.flags & kXY) != kXY) return 0;
  if (check && g.raw != word) return 0;
  if (x) *x = g.x;
  if (y) *y = g.y;
  return 1;
}

// ---- GPU queries --------------------------------------------------------------------------

int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t* fx, int32_t* fy,
                            uint16_t* depth) {
  ++s_stats.lookups;
  int kind = 0;
  int32_t cx = 0, cy = 0;
  uint16_t cz = 0;
  // Tries the address's shadow first, then the cache keyed by the word, and passes either answer
  // through the same two checks. A current shadow with no valid half counts neither as a hit nor
  // as a mismatch.
  if (s_enabled && addr != 0xFFFFFFFFu) {
    const PgxpValue* m = mem_shadow(addr);
    if (m && current(*m) && (m->flags & kXY)) {
      if (m->raw == word && (m->flags & kXY) == kXY) {
        cx = m->x;
        cy = m->y;
        cz = (m->flags & PGXP_VALID_Z) ? m->z : 0;
        kind = 2;
      } else {
        ++s_stats.value_mismatch;
      }
    }
  }
  if (!kind && gte_geometry_correction_lookup(word, &cx, &cy)) kind = 1;
  if (kind) {
    // x << 16 without shifting a negative value.
    const int32_t base_x = int32_t(uint32_t(x) << 16), base_y = int32_t(uint32_t(y) << 16);
    // The shift rounds down, so 10.75 fits x 10 and -0.25 fits x -1. After this check only the
    // fraction is left to compare: with a tolerance of 0.5, 10.25 is kept and 10.75 is rejected.
    if ((cx >> 16) != x || (cy >> 16) != y) {
      ++s_stats.trunc_reject;
      kind = 0;
    } else if (s_tolerance >= 0.0f && (float(cx - base_x) / 65536.0f > s_tolerance ||
                                       float(cy - base_y) / 65536.0f > s_tolerance)) {
      ++s_stats.tolerance_reject;
      kind = 0;
    }
  }
  if (!kind) {
    ++s_stats.native;
    if (fx) *fx = int32_t(uint32_t(x) << 16);
    if (fy) *fy = int32_t(uint32_t(y) << 16);
    if (depth) *depth = 0;
    return 0;
  }
  ++(kind == 2 ? s_stats.dataflow_hit : s_stats.fallback_hit);
  if (cz) ++s_stats.w_valid;
  if (fx) *fx = cx;
  if (fy) *fy = cy;
  if (depth) *depth = cz;
  return kind;
}

int pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (!s_enabled) return 0;
  const PgxpValue* m = mem_shadow(addr);
  // Needs the exact word and both halves; otherwise the outputs are left unwritten.
  if (!m || !current(*m) || m->raw != word || (m->flags & kXY) != kXY) return 0;
  if (x) *x = m->x;
  if (y) *y = m->y;
  const bool has_z = (m->flags & PGXP_VALID_Z) != 0;
  if (z) *z = has_z ? m->z : 0;
  return has_z && m->z != 0 ? 1 : 0;
}

// ---- Test and diagnostic views ------------------------------------------------------------

void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t word, int32_t x, int32_t y, uint16_t z, int current_gen) {
  if (index > 3) return;
  // Generation 0 makes the seeded entry stale, because generation_step skips that number.
  s_gte[12 + index] = PgxpValue{x, y, z, uint16_t(z ? 7 : 3), word, current_gen ? s_gen : 0};
}

void pgxp_test_get_gte_sxy(uint32_t index, uint32_t* word, int32_t* x, int32_t* y, uint16_t* z, int* valid) {
  if (index > 3) return;
  const PgxpValue& g = s_gte[12 + index];
  if (word) *word = g.raw;
  if (x) *x = g.x;
  if (y) *y = g.y;
  if (z) *z = g.z;
  if (valid) *valid = current(g) && (g.flags & kXY) ? 1 : 0;
}

PgxpValue pgxp_test_gpr_shadow(uint32_t reg) { return reg < 34 ? s_gpr[reg] : PgxpValue{}; }

PgxpValue pgxp_test_mem_shadow(uint32_t addr) {
  const PgxpValue* m = mem_shadow(addr);
  return m ? *m : PgxpValue{};
}

uint32_t pgxp_test_generation() { return s_gen; }
void pgxp_test_set_generation(uint32_t g) { s_gen = g; }
int pgxp_test_suppress_depth() { return s_suppress; }
int pgxp_test_active() { return g_pgxp_active; }
