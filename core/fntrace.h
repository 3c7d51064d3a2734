// The function trace run at the start of every dispatch, and the one-way game
// start.
//
// fntrace_record feeds the per-dispatch hooks (mod plan, text translation,
// parity trace), keeps three rings of recent dispatches and decides when the
// BIOS has handed over to the game: the first dispatch of the game's entry
// point, or of translated game text whose bytes are intact in RAM. The game
// start clears the code-modification baseline of the game image, zeroes RAM
// bytes 0-15, switches the drive to the game's speed and writes an armed
// boot-state capture, once.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "core/psx_dispatch.h"

// --- Rings -----------------------------------------------------------------
// Fixed-size, overwritten in a circle; the sequence counts every record ever
// written and the slot is sequence modulo the capacity.

struct PsxDispTailRecord {
  uint64_t cycle;
  uint32_t target;
  uint32_t ra;
  uint32_t sp;
};
struct PsxSpdomRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t prev_sp;
  uint32_t new_sp;
  uint32_t target;
  uint32_t ra;
  uint32_t tcb;
  uint32_t frame;
};
struct PsxFntraceRecord {
  uint32_t frame;
  uint32_t target;
  uint32_t ra;
  uint32_t a0;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  uint32_t s3;
  uint32_t sp;
};

constexpr uint32_t PSX_DISP_TAIL_SIZE = 128;
constexpr uint32_t PSX_SPDOM_RING_SIZE = 512;
constexpr uint32_t PSX_FNTRACE_RING_SIZE = 4194304;

// Every dispatch.
extern PsxDispTailRecord g_disp_tail[PSX_DISP_TAIL_SIZE];
extern uint64_t g_disp_tail_seq;
// Dispatches at which the stack pointer left its 64 KiB region.
extern PsxSpdomRecord g_spdom_ring[PSX_SPDOM_RING_SIZE];
extern uint64_t g_spdom_seq;
// Dispatches selected by the armed trace. The ring (about 144 MiB) is
// allocated on the first record; null until then.
extern PsxFntraceRecord* g_fntrace_ring;
extern uint64_t g_fntrace_seq;

// --- Dispatch step and game start --------------------------------------------

// The per-dispatch step; called by the dispatch loop at the start of each
// iteration.
void fntrace_record(CPUState* ctx, uint32_t addr);
// fntrace_record(ctx, addr) would only append to the dispatch tail when no
// per-dispatch hook acts at addr (mod plan, text translation, parity trace),
// the stack stays in its domain, no unwind was flattened since the last
// record, the game does not start there, the instruction log does not freeze
// and no trace is armed. The parts of that test other than the parity trace
// and text translation: what changes from one dispatch to the next (the
// stack pointer of the last stack-region record and the flattened-unwind
// count at the last record), inline:
extern uint32_t g_fntrace_spdom_sp;
extern uint64_t g_fntrace_seen_flat;
inline int fntrace_dispatch_quiet_now(const CPUState* ctx) {
  return (g_fntrace_spdom_sp ^ ctx->gpr[PSX_REG_SP]) <= 0xFFFFu && g_psx_bail_flattened == g_fntrace_seen_flat;
}
// and what depends on addr, the trace arming, the mod entry watch and the
// game start. *lasting is set to 0 when the answer depended on more than
// those (RAM compared against the game text's reference before the game
// start) and left alone otherwise; the answer then holds until
// g_dispatch_inputs_gen changes.
int fntrace_dispatch_quiet_at(uint32_t addr, int* lasting);
// Sets the game executable's entry point and clears the game start; the
// second argument is ignored. An entry of 0 disables the detection.
void fntrace_set_game_range(uint32_t entry_pc, uint32_t unused);
// 1 once the game has started.
extern int32_t g_fntrace_game_started;
inline int fntrace_is_game_started() { return g_fntrace_game_started; }
// The game-start test for the address about to run and, when it succeeds,
// the game-start actions (the mixed dispatcher).
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr);
// Performs the game-start actions unless the game has started already.
void fntrace_mark_game_started(CPUState* ctx);

// --- Armed function-entry trace ------------------------------------------------

// 0: empty the target list and clear record-all; 0xFFFFFFFF: record every
// dispatch; other values: add the target unless present or 32 are armed.
void fntrace_arm(uint32_t pc);
void fntrace_arm_clear();
uint32_t fntrace_arm_count();
// Target i; 0 when i >= fntrace_arm_count().
uint32_t fntrace_arm_get(uint32_t i);
// Arms from the environment variable `name`: tokens separated by space, tab,
// CR, LF, comma or semicolon; "ALL" (any case) records every dispatch, other
// tokens are C-notation numbers handled as by fntrace_arm.
void fntrace_arm_from_env(const char* name);
// The function-entry ring counts as empty.
void fntrace_clear();

// --- Parity trace callbacks ----------------------------------------------------

// Low 32 bits of the host frame counter.
uint32_t parity_host_frame();
// psx_get_cycle_count().
uint64_t parity_host_cycle();
// The guest word at addr through the read32 of ctx (a CPUState).
uint32_t parity_rw_cb(void* ctx, uint32_t addr);

// Tests: forgets the rings' contents, the stack-region tracker, the bail
// watch, the arm list and the cached PSX_FNTRACE_ALL switch.
void fntrace_reset_for_test();
