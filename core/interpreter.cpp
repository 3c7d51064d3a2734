// The interpreter. See core/interpreter.h.
#include "core/interpreter.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"

int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_aborts = 0;

const char* const PSX_UNSUPPORTED_PRIMARY = "primary opcode";
const char* const PSX_UNSUPPORTED_SPECIAL = "SPECIAL funct";
const char* const PSX_UNSUPPORTED_REGIMM = "REGIMM rt";
const char* const PSX_UNSUPPORTED_COP0 = "COP0 op";
const char* const PSX_UNSUPPORTED_COP2 = "COP2 op";
const char* const PSX_UNSUPPORTED_DELAY_SLOT = "control-transfer in delay slot";

uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_async_rfe_fire_count = 0;
int32_t g_nl_exit_code = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;
int32_t g_exec_phase = 0;
int32_t g_mixed_depth = 0;

const uint8_t op_roles[64] = {};
const uint8_t special_roles[64] = {};

int exec_one_fetched_inner(CPUState*, uint32_t pc, uint32_t, uint32_t* out_next) {
  *out_next = pc + 4;
  return 0;
}

int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  return exec_one_fetched_inner(ctx, pc, insn, out_next);
}

void exec_delay_slot(CPUState*, uint32_t) {}

uint32_t fetch_word(uint32_t phys) {
  uint32_t v;
  std::memcpy(&v, g_psx_ram + phys, 4);
  return v;
}

bool dirty_ram_word_looks_decodable(uint32_t) { return false; }

int dispatch_nonlocal_call(CPUState*, uint32_t, uint32_t return_pc, uint32_t* out_next) {
  *out_next = return_pc;
  return 0;
}

int psx_call_contract(CPUState*, uint32_t, uint32_t) { return 0; }

int dirty_ram_pump_boundary(CPUState*, uint32_t, uint32_t) { return 0; }

int dirty_ram_interp_is_active() { return g_dirty_interp_active; }
int32_t psx_exec_phase() { return g_exec_phase; }
void dirty_ram_ld_delay_flush(CPUState*) {}
void dirty_ram_ld_delay_discard() {}
void dirty_ram_irq_ambient_resync_after_restore() {
  s_interp_entry_poll = 0;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

int interp_init(CPUState*) { return 0; }
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint64_t) { return 0; }
int interp_hit_breakpoint(uint32_t) { return 0; }
int interp_break_add(uint32_t) { return -1; }
int interp_break_remove(uint32_t) { return 0; }
int interp_break_clear_all() { return 0; }
int interp_trace_enable(int) { return 0; }
int interp_trace_count() { return 0; }
int interp_trace_get(int, uint32_t*, uint32_t*) { return 0; }
