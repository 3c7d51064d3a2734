// Sub-pixel precision shadows. Least form: see devices/pgxp.h.
#include "devices/pgxp.h"

int g_pgxp_active = 0;

namespace {

uint32_t s_gen = 1;
int s_enabled = 0;
int s_cpu_mode = 0;
float s_tolerance = 0.5f;
int s_suppress = 0;
int s_deferred_invalidate = 0;

void generation_step() {
  if (++s_gen == 0) s_gen = 1;  // no table to zero on the wrap yet
}

}  // namespace

// Enabling needs the RAM shadows, which do not exist here: PGXP stays off,
// as after a failed allocation.
void pgxp_set_enabled(int) {}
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

void psx_pgxp_load(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_store(CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void psx_pgxp_cop2(CPUState*, uint32_t, uint32_t, uint32_t) {}

const PgxpHooksTable pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv,
                                         psx_pgxp_cop2};

void pgxp_gte_push_sxy(int32_t, int32_t, uint16_t, uint32_t) {}
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_store_gte_reg(uint32_t, uint32_t) {}

int pgxp_get_gte_sxy(uint32_t, int32_t*, int32_t*) { return 0; }
int pgxp_get_gte_sxy_checked(uint32_t, uint32_t, int, int32_t*, int32_t*) { return 0; }

int pgxp_get_precise_vertex(uint32_t, uint32_t, int32_t x, int32_t y, int32_t* fx, int32_t* fy, uint16_t* depth) {
  // Native position: x << 16 without shifting a negative value.
  if (fx) *fx = int32_t(uint32_t(x) << 16);
  if (fy) *fy = int32_t(uint32_t(y) << 16);
  if (depth) *depth = 0;
  return 0;
}

int pgxp_load_precise_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }

uint32_t pgxp_test_generation() { return s_gen; }
void pgxp_test_set_generation(uint32_t g) { s_gen = g; }
int pgxp_test_suppress_depth() { return s_suppress; }
int pgxp_test_active() { return g_pgxp_active; }
