// Mixed dispatch: decides who runs code that the dispatch tables cannot run
// (modified or untranslated code): the translated game code when its RAM
// image is intact, a native overlay module, or the interpreter. While it
// interprets it keeps deciding, after every instruction and at every block
// end, whether to hand control back to translated code, to a native module
// or to the dispatch loop. It also guards the host stack against runaway
// nesting of the two engines, polls interrupts at a bounded distance, keeps
// diagnostic tables of what it ran, and holds the precise slices: translated
// game code lets the interpreter run a block instruction by instruction so
// that an interrupt is taken at the exact instruction.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/interpreter.h"

struct CPUState;

// --- Engine flags (each entry point saves and restores them) ---------------
// 1 while the mixed dispatcher runs.
extern int32_t g_dirty_interp_active;
// 1 during a precise slice; suppresses nested calls from interpreted code.
extern int32_t g_precise_mode;
// Call units of the mixed dispatcher now running (reset by the scheduler).
extern int32_t g_call_unit_depth;

// --- Interpreted-entry table ----------------------------------------------
struct DirtyRamPcEntry {
  uint32_t pc;         // physical pc; 0 = empty slot
  uint64_t entries;    // interpretations started here
  uint64_t insns;      // instructions interpreted by calls started here
  uint64_t unchained;  // entries that did not continue the previous call
};
constexpr uint32_t DIRTY_RAM_PC_TABLE_SIZE = 1u << 18;
constexpr uint32_t DIRTY_RAM_PC_TABLE_PROBES = 128;
extern DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];
// The resume pc with which the previous interpreted call ended.
extern uint32_t g_dirty_interp_chain_target;
// The slot of phys in the table, or null when not counted.
const DirtyRamPcEntry* dirty_ram_pc_table_find(uint32_t phys);

// The resume address an asynchronous exception return leaves for the
// sentinel; nothing sets it in this system, so it stays 0.
extern uint32_t g_async_rfe_resume_pc;

// --- Counters ----------------------------------------------------------------
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_sentinel_reach_dirty;
// g_sentinel_reach_traps: core/traps.h.
extern uint32_t g_sentinel_reach_async;

// --- Last stop record: why the last interpreted call stopped early ---------
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_insns;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;

// --- Zero-resume latch: the first interpreted call that ended with pc 0 ----
extern uint64_t g_pczero_count;
extern uint32_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern uint32_t g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;

// --- Per-frame site counters -----------------------------------------------
struct PsxSiteHistory {
  uint32_t f;    // frame
  uint32_t n;    // count in that frame
  uint64_t cyc;  // clock when the frame's count was closed
};
struct PsxSiteCounter {
  PsxSiteHistory history[32];  // ring indexed by seq AND 31
  uint64_t seq;
  uint32_t cur_count;
  uint32_t cur_frame;  // 0xFFFFFFFF before the first event
  uint32_t max_per_frame;
};
extern PsxSiteCounter g_site_interp;  // interp_enter_compiled for 0x8001A954
extern PsxSiteCounter g_site_dd954;   // dirty_ram_dispatch for 0x8001A954
extern PsxSiteCounter g_site_dd264;   // dirty_ram_dispatch for 0x80046264
// Counts one event of the site in frame `frame`.
void psx_site_count(PsxSiteCounter* site, uint32_t frame);
// Writes the site as one JSON member; returns the length written.
int site_json(char* buf, size_t size, const char* name, const PsxSiteCounter* site);

// --- Instruction-log marker ------------------------------------------------
struct DirtyRamInsnLogRecord {
  uint64_t seq;
  uint32_t pc;
  uint32_t word;
  uint32_t frame;
  uint8_t tag;
  uint8_t pad[3];
  uint32_t other[4];
};
extern DirtyRamInsnLogRecord g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;
extern int32_t g_insn_log_frozen;
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;
uint64_t dirty_ram_log_marker(uint32_t pc, uint32_t word, uint8_t tag);

// --- Precise slices ----------------------------------------------------------
// Switch read by translated game code at every block start.
extern int32_t g_psx_precise_slice;
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable;
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_committed;
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_sr;
extern uint32_t g_slice_exit_pc;
extern uint32_t g_slice_exit_reason;  // PSX_SLICE_EXIT_*
extern uint32_t g_slice_exit_iter;
extern uint8_t g_slice_exit_dispatchable;
extern uint8_t g_slice_exit_dirty;
extern uint8_t g_slice_exit_in_text;
extern uint8_t g_slice_exit_want;
enum : uint32_t {
  PSX_SLICE_EXIT_NONE = 0,
  PSX_SLICE_EXIT_DISPATCHABLE = 1,
  PSX_SLICE_EXIT_UNSUPPORTED = 2,
  PSX_SLICE_EXIT_BAIL = 3,
  PSX_SLICE_EXIT_GUARD = 4,
};
constexpr uint32_t PSX_SLICE_MAX_ITER = 200000;

// Sets g_psx_precise_slice from PSX_PRECISE_SLICE; the start-up calls it once.
void psx_precise_slice_init_from_env();
// Called by translated game code at a block start while g_psx_precise_slice
// is set; nonzero means the block was interpreted and the function returns
// to the dispatch loop, which continues at pc.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t n_insns, uint32_t force = 0);

// --- Settings ----------------------------------------------------------------
// Each is read from the environment on first use and kept.
int32_t dirty_ram_recursion_limit();       // PSX_RECURSION_LIMIT
int dirty_ram_entry_poll_enabled();        // PSX_DIRTY_ENTRY_POLL
int dirty_ram_mixed_owner_enabled();       // PSX_MIXED_OWNER
uint64_t dirty_ram_mixed_stack_budget();   // PSX_MIXED_STACK_KB, in bytes
int dirty_ram_precise_always();            // PSX_PRECISE_ALWAYS
uint32_t dirty_ram_precise_margin();       // PSX_PRECISE_MARGIN
// The parse rules: an integer with a default for unset or empty and a floor;
// a switch that "0" (first character) turns off; one that "1" turns on.
int64_t dirty_ram_env_int(const char* value, int64_t fallback, int64_t floor);
int dirty_ram_env_off_by_0(const char* value);
int dirty_ram_env_on_by_1(const char* value);

// --- Entry points -------------------------------------------------------------
// The guard's message, passed to psx_fatal_halt.
extern const char* const DIRTY_RAM_RECURSION_MESSAGE;
// Runs the code at pc; ret is the return address the dispatching call
// expects (0 = none). 1 when it handled the address (pc then holds where
// execution continues, 0 = the call is complete); 0 when it did not.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
// Runs translated game code at target as a nested call: 0 when target has no
// usable translation; nonzero when translated code ran, or when the host
// stack guard started an unwind instead (pc = target, the call bail set).
int interp_enter_compiled(CPUState* ctx, uint32_t target);
// Host stack now in use by the calling thread or fiber, in bytes.
uint64_t dirty_ram_host_stack_used();
