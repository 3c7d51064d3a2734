// The interpreter: executes one guest R3000A instruction at a time on the
// same CPUState and with the same services (cycle step, timed loads, memory
// callbacks, poll point, syscall, break and bail) as translated code, so
// control can pass between the two engines at any call or return.
//
// The driving loop (what to fetch next, when a block ends, how often to
// poll) is the mixed dispatcher's (core/dirty_ram_interp.h); this module
// defines what one instruction does. Calls (JAL, JALR) are nested host
// calls: the callee runs to its return through translated code, a native
// overlay module or the BIOS dispatcher, and interpretation carries on after
// the call's delay slot.
//
// Hot path: no allocation, no lock and no indirect call per instruction
// beyond the context's memory callbacks for stores.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/quiet_switches.h"
#include "core/relaxed_atomic.h"

struct CPUState;

// --- Unsupported-instruction record ----------------------------------------
// Set when the interpreter meets an instruction it does not execute; the
// mixed dispatcher clears g_unsupported_seen before a block and reads it
// after every instruction.
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;
// Stops caused by such instructions.
extern uint64_t g_dirty_ram_aborts;

// The reason texts.
extern const char* const PSX_UNSUPPORTED_PRIMARY;      // "primary opcode"
extern const char* const PSX_UNSUPPORTED_SPECIAL;      // "SPECIAL funct"
extern const char* const PSX_UNSUPPORTED_REGIMM;       // "REGIMM rt"
extern const char* const PSX_UNSUPPORTED_COP2;         // "COP2 op"
extern const char* const PSX_UNSUPPORTED_DELAY_SLOT;   // "control-transfer in delay slot"

// --- Counters and shared flags ---------------------------------------------
// Interpreted instructions: delay slots are counted here, the others by the
// mixed dispatcher's loop.
extern uint64_t g_dirty_ram_insns_run;
// Clean returns through the boundary check that found no resume pc.
extern uint64_t g_async_rfe_fire_count;
// How the last call through the BIOS dispatcher ended: 11 bail, 12 the
// callee left a resume address, 13 clean return.
extern int32_t g_nl_exit_code;
// The resume address and pump site number the poll point uses while an
// interrupt check is made from interpreted code (0 = none). Site 5 is the
// call-return check made here; 1-4, 6 and 7 are the mixed dispatcher's.
extern uint32_t g_dirty_safe_resume_pc;
extern uint32_t g_cosim_dirty_pump_site;
// g_dirty_ram_insns_run at the last interrupt check made from interpreted
// code (the mixed dispatcher's poll distance is measured from it).
extern uint64_t s_last_dirty_irq_pump_insns;
// The mixed dispatcher's entry-poll counter (every 64th entry polls).
extern uint32_t s_interp_entry_poll;
// Which engine runs, read by diagnostics at any time: 1 interpreter,
// 3 translated code, 4 the GPU's GP0 port; each user saves and restores it.
// Sampled by the debug server's phase sampler thread, hence relaxed atomic.
extern PsxRelaxed<int32_t> g_exec_phase;
// Nesting depth of interpreter-to-translated calls.
extern int32_t g_mixed_depth;

// Register-role tables by primary opcode and by SPECIAL function: bit 0 the
// rs field names a register the instruction uses, bit 1 rt, bit 2 rd, bit 3
// r31. They build the register mask of the per-instruction step.
extern const uint8_t op_roles[64];
extern const uint8_t special_roles[64];

// --- Execution ---------------------------------------------------------------

// Executes the instruction word insn fetched from guest address pc. Always
// stores pc + 4 in *out_next first. 0: execution continues at *out_next
// (pc + 4, or the return address after a nested call). 1: the block ends;
// ctx->pc then holds the next guest address (branch target, fall-through,
// exception vector, unwinding target), or g_unsupported_seen is set, or a
// bail is in progress.
int exec_one_fetched_inner(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next);
// exec_one_fetched's one-at-a-time forms of the commonest instructions by
// [charge deferred][form index] (null: none), and the form index of a word:
// its opcode, or 64 + the function field for SPECIAL, found by one lookup of
// the word rotated left 6 bits (opcode and function field side by side).
using PsxOneForm = int (*)(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next);
extern const std::array<PsxOneForm, 128> g_psx_one_forms[2];
extern const std::array<uint8_t, 4096> g_psx_form_of;
inline uint32_t psx_form_index(uint32_t w) { return g_psx_form_of[std::rotl(w, 6) & 0xFFFu]; }
// exec_one_fetched wherever its inline part does not run the instruction.
int exec_one_fetched_rest(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next);
// exec_one_fetched_inner with the load-delay latch around it; the entry
// every caller uses. insn comes from the caller, so code in the BIOS ROM
// runs through it too. Inline so the loops that drive the interpreter make
// no call for the commonest case: the quiet path's switches in their usual settings and the
// word's tag held (g_psx_icache_tm), then the instruction's form.
inline int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  if (psx_quiet_switches_common_lean() && psx_icache_entry(g_psx_icache_tm, pc) == pc) [[likely]] {
    const PsxOneForm h = g_psx_one_forms[psx_cyc_charge_is_deferred()][psx_form_index(insn)];
    if (h) [[likely]]
      return h(ctx, pc, insn, out_next);
  }
  return exec_one_fetched_rest(ctx, pc, insn, out_next);
}
// Runs instructions from pc on, one exec_one_fetched each (words fetched
// from RAM or the BIOS ROM; JAL and JALR in precise mode, so calls do not
// nest), adding one to *insns per instruction, until one ends the block.
// Returns 1 when an instruction ended it (result 1), 3 when that
// instruction is a branch or jump (REGIMM, J, JAL, BEQ, BNE, BLEZ, BGTZ, JR,
// JALR), 2 when a word had no semantics (g_unsupported_seen set), -1 when
// `guard` instructions ran without an end; *end_pc (and for 1, 2 and 3
// *end_word) name the last instruction, for -1 the next one. The
// interpreting stand-in's block.
int exec_block_to_transfer(CPUState* ctx, uint32_t pc, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
                           uint32_t* end_word);
// The same for a caller that runs blocks back to back, guard > 0. quiet_held
// says that the block before ended with g_block_ended_quiet set and that
// nothing has run since that could change the modes the quiet path leaves
// out (no device service, no exception, no call out of the caller): the
// block then starts without testing them again.
//
// chain, when given, is the stand-in's run between two blocks
// (psx_chain_in_loop, core/psx_dispatch_chain.h): made where a block on the
// quiet path ended after its delay slot with nothing called out since the
// conditions were last tested (its count reported), it starts the next
// block here when the run would go on at once with the conditions still
// holding; otherwise the call ends with result 3 and the chain's stage.
// The blocks it chains run as part of this call, each counted as it ends.
struct PsxChainInLoop;
int exec_block_after(CPUState* ctx, uint32_t pc, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
                     uint32_t* end_word, bool quiet_held, PsxChainInLoop* chain = nullptr);
// Set when a block ends on the quiet path with its conditions holding since
// they were last tested and nothing called out after that test; cleared
// when exec_block_after or exec_block_to_transfer starts a block.
extern bool g_block_ended_quiet;
// Tests: false makes the block loop run every instruction through its
// general form and exec_one_fetched every instruction through its quiet
// path, the references for the lean forms used while the quiet path's
// conditions hold.
inline bool& g_interp_lean_block = g_psx_quiet.lean_block;
// Executes the instruction at slot_pc (from RAM, or the BIOS ROM when
// slot_pc lies in its window) as a branch delay slot. A control transfer
// there is not run but recorded as unsupported.
void exec_delay_slot(CPUState* ctx, uint32_t slot_pc);
// The little-endian word at RAM offset phys (the caller keeps it inside RAM).
inline uint32_t fetch_word(uint32_t phys) {
  uint32_t v;
  std::memcpy(&v, g_psx_ram + phys, 4);
  return v;
}
// True when the word is an instruction the mixed dispatcher treats as code.
// Callers first reject 0xFFFFFFFF and 0xFFFFFFFD.
bool dirty_ram_word_looks_decodable(uint32_t word);

// --- Calls ---------------------------------------------------------------------

// Runs a call whose target has no translation and is not interpreted through
// the BIOS dispatcher; the result is the calling instruction's.
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* out_next);
// The return check after a nested call: 0 when the callee came back to
// expected_return (low 29 bits) with sp = expected_sp, or when an unwinding
// bail resolves at this frame; 1 otherwise (a bail is started when none ran).
int psx_call_contract(CPUState* ctx, uint32_t expected_return, uint32_t expected_sp);
// The interrupt check at a call-return boundary: 0 = carry on at pc (ctx->pc
// is then pc), 1 = control was redirected or a bail is in progress.
int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, uint32_t site);

// --- State accessors -------------------------------------------------------------

// The flag the mixed dispatcher sets while it interprets.
int dirty_ram_interp_is_active();
// g_exec_phase.
int32_t psx_exec_phase();
// The one-deep load-delay latch of code in the BIOS ROM and the kernel area:
// a loaded value (val) waiting for its register (rt); age 1 once the
// instruction after the load has started.
extern bool g_ld_pend_armed;
extern uint32_t g_ld_pend_age;
extern uint32_t g_ld_pend_rt;
extern uint32_t g_ld_pend_val;
// Commits a waiting delayed load into its register (r0 stays 0) and disarms
// the latch; the mixed dispatcher calls it at every exit, the stand-in after
// every block (inline: it runs once per block).
inline void dirty_ram_ld_delay_flush(CPUState* ctx) {
  if (g_ld_pend_armed) {
    ctx->gpr[g_ld_pend_rt] = g_ld_pend_val;
    g_ld_pend_armed = false;
    g_ld_pend_age = 0;  // the age is 0 whenever the latch is not armed
  }
  ctx->gpr[0] = 0;
}
// After a save-state load: drops the waiting delayed load without
// committing it, and resynchronises the interrupt bookkeeping (entry-poll
// counter zeroed, last pump at the current instruction count).
void dirty_ram_ld_delay_discard();
void dirty_ram_irq_ambient_resync_after_restore();

// A control transfer (a branch, J, JAL, JR or JALR): the word that ends a
// block before its delay slot, and one run_delay_slot does not run in a slot.
inline bool is_transfer_word(uint32_t word) {
  const uint32_t op = word >> 26;
  return (op >= 1 && op <= 7) || (op == 0 && ((word & 63u) == 0x08 || (word & 63u) == 0x09));
}

// --- The interp_ interface ---------------------------------------------------
// Stand-alone entry points nothing calls: each does nothing and returns 0,
// except interp_break_add, which returns -1.
int interp_init(CPUState* ctx);
int interp_step(CPUState* ctx);
int interp_run(CPUState* ctx, uint64_t max_instructions);
int interp_hit_breakpoint(uint32_t pc);
int interp_break_add(uint32_t pc);
int interp_break_remove(uint32_t pc);
int interp_break_clear_all();
int interp_trace_enable(int on);
int interp_trace_count();
int interp_trace_get(int index, uint32_t* pc, uint32_t* insn);
