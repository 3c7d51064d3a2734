// Sub-pixel precision shadows (PGXP): beside every general register, GTE
// data register, scratchpad word and RAM word sits a shadow holding the
// precise 16.16 position the perspective transform computed for the screen
// word stored there. Hooks after interpreted loads, stores, ALU operations,
// multiplies and coprocessor-2 moves carry the shadows along; the GPU asks
// for a vertex word's precise position when it sets up a triangle. A shadow
// is trusted only while its raw word is still the word in use and its
// generation is the current one.
//
// All of it runs on the emulation thread. The RAM shadows (10 MiB) are
// allocated when PGXP is first enabled; after that nothing allocates.
#pragma once
#include <cstdint>

#include "core/quiet_switches.h"

struct CPUState;

// One shadow. x is the precise value of the word's low half (its screen X),
// y of its high half (screen Y), both 16.16; z the depth (SZ3) or 0.
struct PgxpValue {
  int32_t x;
  int32_t y;
  uint16_t z;
  uint16_t flags;  // PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z
  uint32_t raw;    // the word the precision belongs to
  uint32_t generation;
};
static_assert(sizeof(PgxpValue) == 20);

enum : uint16_t { PGXP_VALID_X = 1, PGXP_VALID_Y = 2, PGXP_VALID_Z = 4 };

// The ten counters, in the order the debug server reports them.
struct PgxpStats {
  uint64_t lookups;           // vertex queries
  uint64_t dataflow_hit;      // answered from a shadow
  uint64_t fallback_hit;      // answered from the geometry-correction cache
  uint64_t native;            // answered with the integer position
  uint64_t value_mismatch;    // a current shadow whose word or halves did not fit
  uint64_t trunc_reject;      // precise value with another integer part
  uint64_t tolerance_reject;  // fraction beyond the tolerance
  uint64_t w_valid;           // answers with a depth
  uint64_t produced;          // precise positions from the transform
  uint64_t swc2_stores;       // screen-register shadows stored by SWC2
};

// 1 exactly when PGXP is enabled and not suppressed; the hooks test it first.
inline int8_t& g_pgxp_active = g_psx_quiet.pgxp_active;

// Control.
void pgxp_set_enabled(int on);
int pgxp_enabled();
int pgxp_set_cpu_mode(int on);  // returns the stored 0 or 1
int pgxp_cpu_mode();
void pgxp_set_tolerance(float tolerance);
float pgxp_tolerance();
// Nestable suspension: the GTE replay sandbox and speculative sections.
void pgxp_suppress_begin();
void pgxp_suppress_end();
// Drops every shadow (a generation step; only recorded while suppressed).
void pgxp_invalidate_all();
void pgxp_get_stats(PgxpStats* out);

// Hooks after interpreted instructions. load/store: value is what was loaded
// into rt or rt's stored value. alu: a and b are the operands (rs and rt;
// rt and the shift amount for shifts; rs and the immediate; 0 and 0 for LUI;
// the moved value and 0 for MFHI/MTHI/MFLO/MTLO). cop2: value is the moved
// word, addr the memory address of LWC2 and SWC2. rs_value and rt_value of
// the multiply/divide hook are the operands; the shadows do not use them.
void psx_pgxp_load(CPUState* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void psx_pgxp_alu(CPUState* cpu, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState* cpu, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_value = 0,
                     uint32_t rt_value = 0);
void psx_pgxp_cop2(CPUState* cpu, uint32_t insn, uint32_t value, uint32_t addr);

// The five hooks in the order native overlays receive them.
struct PgxpHooksTable {
  void (*load)(CPUState*, uint32_t, uint32_t, uint32_t);
  void (*store)(CPUState*, uint32_t, uint32_t, uint32_t);
  void (*alu)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*muldiv)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*cop2)(CPUState*, uint32_t, uint32_t, uint32_t);
};
extern const PgxpHooksTable pgxp_hooks_table;

// GTE side: the perspective transform's precise result (16.16 x and y, the
// depth and the packed screen word), a move into a GTE data register, and an
// SWC2 of a screen register.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t word);
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);
// The precise SXY0..SXYP (index 0-3); 1 when written to x and y. With check
// set, the shadow's word must equal `word`.
int pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y);
int pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int check, int32_t* x, int32_t* y);

// GPU queries. The vertex query answers 2 (shadow), 1 (geometry-correction
// cache) or 0 (native: fx = x << 16, fy = y << 16, depth 0); address
// 0xFFFFFFFF (unknown source) skips the shadows. The word query answers 1
// only with a depth; x and y may be written even when it answers 0.
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t* fx, int32_t* fy,
                            uint16_t* depth);
int pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

// Test and diagnostic views. Index values above 3 are ignored.
void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t word, int32_t x, int32_t y, uint16_t z, int current);
void pgxp_test_get_gte_sxy(uint32_t index, uint32_t* word, int32_t* x, int32_t* y, uint16_t* z, int* valid);
// A general register's (0-31, HI 32, LO 33) or a memory word's shadow as it
// is stored; all zero when there is none.
PgxpValue pgxp_test_gpr_shadow(uint32_t reg);
PgxpValue pgxp_test_mem_shadow(uint32_t addr);
uint32_t pgxp_test_generation();
void pgxp_test_set_generation(uint32_t g);
int pgxp_test_suppress_depth();
int pgxp_test_active();
