// Sub-pixel precision shadows (PGXP): the entry points the interpreter, the
// GTE, the GPU and native overlays call.
//
// Least form until the precision shadows are built: the shadow tables do not
// exist, so enabling fails the way a failed allocation of the RAM shadows
// does and PGXP stays off. Suppression nests, invalidation steps the
// generation (deferred while suppressed), every hook returns at once and
// every query answers "no precise value" (the native position for vertices).
#pragma once
#include <cstdint>

struct CPUState;

// 1 exactly when PGXP is enabled and not suppressed; the hooks test it first.
extern int g_pgxp_active;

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

// Hooks after interpreted instructions. rs_value and rt_value of the
// multiply/divide hook are the operands; the shadows do not use them.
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
// The precise SXY0..SXYP (index 0-3); 1 when written to x and y.
int pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y);
int pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int check, int32_t* x, int32_t* y);

// GPU queries. The vertex query answers 2 (shadow), 1 (geometry-correction
// cache) or 0 (native: fx = x << 16, fy = y << 16, depth 0).
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t x, int32_t y, int32_t* fx, int32_t* fy,
                            uint16_t* depth);
int pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

// Test and diagnostic views.
uint32_t pgxp_test_generation();
void pgxp_test_set_generation(uint32_t g);
int pgxp_test_suppress_depth();
int pgxp_test_active();
