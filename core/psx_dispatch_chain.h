// The per-call half of the dispatch loop's "would only run the module again"
// test (see psx_dispatch_continue_here in core/psx_dispatch.h): the inputs that
// may differ between two calls at the same target (an unwind or exception
// return pending, the level's return address, the function trace's stack and
// unwind watch). Inline, for the stand-in's chained branches.
#pragma once
#include <cstdint>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_hooks.h"

inline int psx_dispatch_continue_now(const PsxDispatchLevel& level, const CPUState* ctx, uint32_t target) {
  if (g_psx_call_bail || (g_rfe_escape_pending && in_exception)) return 0;
  if (level.ret != 0 && ((target ^ level.ret) & 0x1FFFFFFFu) == 0) return 0;
  return fntrace_dispatch_quiet_now(ctx);
}

// The switches psx_dispatch_continue_here tests first: a module, and no
// diagnostic, parity trace or text translation armed.
inline int psx_dispatch_continue_unarmed(const PsxDispatchLevel& level) {
  return level.module && !g_psx_diag_armed && !psx_hook_parity_armed() && !psx_hook_text_xlate_armed();
}

// The stand-in's chain verdicts: psx_dispatch_continue_here's answer at a
// target (0 = the loop must run it, also when the stand-in refuses it; 1 =
// the loop would only call the stand-in again, with this key; 2 = the same
// after calling the hook), for one module. Direct-mapped by target; a slot
// holds while g_dispatch_inputs_gen is the one it was filled at. Only
// lasting answers are kept. The verdict is held in `go`: the module itself
// for 1 (so the held-and-goes-on test is one comparison), kPsxChainGoStop
// for 0, kPsxChainGoHook for 2 (neither is a module's address).
inline constexpr uintptr_t kPsxChainGoStop = 1, kPsxChainGoHook = 3;
static_assert(alignof(PsxBiosModule) >= 4, "a module's address is never kPsxChainGoStop or kPsxChainGoHook");
struct PsxChainSlot {
  uint64_t gen;
  uintptr_t go;
  const PsxBiosModule* module;
  uint32_t target;
  uint32_t key;
};
static_assert(sizeof(PsxChainSlot) == 32);
inline constexpr uint32_t kPsxChainSlots = 1024;
extern PsxChainSlot g_psx_chain_slots[kPsxChainSlots];

// The slot that holds target's verdict, when one does.
inline PsxChainSlot& psx_chain_slot_at(uint32_t target) {
  // Slot (target >> 2) mod 1024, by its byte offset: a shift and a mask.
  constexpr uint32_t kOffsetMask = (kPsxChainSlots - 1) * sizeof(PsxChainSlot);
  return *reinterpret_cast<PsxChainSlot*>(reinterpret_cast<char*>(g_psx_chain_slots) + ((target << 3) & kOffsetMask));
}
// True when slot holds a verdict at target for module.
inline bool psx_chain_slot_holds(const PsxChainSlot& slot, uint32_t target, const PsxBiosModule* module) {
  return slot.gen == g_dispatch_inputs_gen && slot.target == target && slot.module == module;
}

// A held verdict for go (the level's module) that the run goes on at
// target: true with its key (*key) and ctx->pc cleared; false changes
// nothing.
inline bool psx_chain_slot_goes(uintptr_t go, CPUState* ctx, uint32_t target, uint32_t* key) {
  const PsxChainSlot& slot = psx_chain_slot_at(target);
  if (slot.gen != g_dispatch_inputs_gen || slot.target != target || slot.go != go) return false;
  ctx->pc = 0;
  *key = slot.key;
  return true;
}

// The chain test where no bail is pending and no exception is in progress
// (so neither the bail nor the exception-return test can stop the run) and
// the configuration check has been made: true = the run goes on at target
// with the held key (*key), ctx->pc cleared; false = the full test must
// decide (nothing changed). go is the level's module (as a slot holds it),
// ret_phys its return address without the segment, 0xFFFFFFFF for none.
// Its first part: false when target is the level's return or a dispatch
// there would be traced, so the full test decides.
inline bool psx_chain_may_go(uint32_t ret_phys, const CPUState* ctx, uint32_t target) {
  return (target & 0x1FFFFFFFu) != ret_phys && fntrace_dispatch_quiet_now(ctx);
}
inline bool psx_chain_quiet(uintptr_t go, uint32_t ret_phys, CPUState* ctx, uint32_t target, uint32_t* key) {
  return psx_chain_may_go(ret_phys, ctx, target) && psx_chain_slot_goes(go, ctx, target, key);
}

// The stand-in's run between two blocks that chain through the short test,
// made inside the block loop (exec_block_after) so it goes on without
// returning to the run. stage says how far it went when it stopped.
enum : int { kPsxChainNothingDone = 0, kPsxChainPollBusy = 1, kPsxChainPollQuiet = 2, kPsxChainChained = 3 };
struct PsxChainInLoop {
  uintptr_t go;  // the level's module, as psx_chain_quiet compares it
  uint32_t ret_phys;
  uint32_t addr, key;  // the block running and its key
  uint32_t target;     // the transfer's destination (kPsxChainPollBusy, kPsxChainPollQuiet)
  int stage;
  bool held;             // kPsxChainChained: the next block may skip the quiet path's test
  uint64_t* insns_run;   // the run's instruction count (the delay slot is added here)
  uint64_t* blocks_run;  // the run's block count
  // The run's configuration check: made (inputs_checked) or made here, at
  // the point the run's own chain test would make it, by check_inputs.
  bool inputs_checked;
  void (*check_inputs)();
};

// True when psx_chain_in_loop would make no call: the configuration check
// made and the batch's flush short of the service point.
inline bool psx_chain_in_loop_light(const PsxChainInLoop& s) {
  return s.inputs_checked && psx_cyc_batch_flush_stays_short();
}

// After a block that ended in a transfer, the run's short chain test known
// usable (but for the configuration check, made here when not yet made) and
// the quiet path's conditions known to hold: the slot counted, the batch
// flushed, the poll, the latch flushed and the short chain test;
// then the run's bookkeeping for the next block. Returns the next block's
// address when it runs at once, else 0 with the stage reached (nothing done
// when a bail is pending or control went nowhere).
// Light: the caller found psx_chain_in_loop_light true, so nothing here
// calls out and the caller needs no registers kept across a call.
template <bool Light = false>
inline uint32_t psx_chain_in_loop(CPUState* ctx, PsxChainInLoop& s) {
  if (g_psx_call_bail) return 0;
  const uint32_t target = ctx->pc;
  if (target == 0) return 0;
  ++*s.insns_run;  // the delay slot
  s.target = target;
  bool ran = false;
  if constexpr (Light)
    psx_cyc_batch_flush_short();
  else
    ran = psx_cyc_batch_flush_ran<true>();
  if (!psx_poll_nothing_due(ctx)) [[unlikely]] {
    s.stage = kPsxChainPollBusy;
    return 0;
  }
  // The device service may have moved it; where none ran (Light) it still
  // holds target.
  if constexpr (!Light) ctx->pc = target;
  dirty_ram_ld_delay_flush(ctx);
  // psx_chain_quiet, with the configuration check between its two parts.
  if (!psx_chain_may_go(s.ret_phys, ctx, target)) [[unlikely]] {
    s.stage = kPsxChainPollQuiet;
    return 0;
  }
  if (!Light && !s.inputs_checked) [[unlikely]] {
    s.check_inputs();
    s.inputs_checked = true;
  }
  if (!psx_chain_slot_goes(s.go, ctx, target, &s.key)) [[unlikely]] {
    s.stage = kPsxChainPollQuiet;
    return 0;
  }
  s.addr = target;
  if (ran || (target >> 29) == 5u) [[unlikely]] {
    // The next block starts from the run: the device service may have
    // changed the quiet path's conditions, or it runs in the general loop.
    s.stage = kPsxChainChained;
    s.held = !ran;
    return 0;
  }
  g_debug_current_func_addr = s.key;
  g_psx_last_fn_entry = s.key;
  ++*s.blocks_run;
  return target;
}
