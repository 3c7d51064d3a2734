// The interpreting stand-in: see generated/psx_standin.h.
#include "generated/psx_standin.h"

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_dispatch_chain.h"
#include "core/psx_exception.h"
#include "core/traps.h"
#include "core/psx_hooks.h"
#include "generated/bundled_bios_image.h"

uint64_t g_standin_blocks_run = 0;
uint64_t g_standin_insns_run = 0;
bool g_standin_quiet_chain = true;

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMask = 0x1FFFFFu;
constexpr uint32_t kRomPhys = 0x1FC00000u;
constexpr uint32_t kRomSize = 0x80000u;
constexpr uint32_t kKernelAreaEnd = 0x10000u;

constexpr uint32_t kShellRamLo = KV_BIOS_SHELL_RAM;
constexpr uint32_t kShellRamHi = KV_BIOS_SHELL_RAM + KV_BIOS_SHELL_WINDOW;

bool in_ram(uint32_t a) { return (a & 0x1F800000u) == 0; }

// 1 when the stand-in runs the code at a: BIOS ROM, the kernel area, the
// shell's RAM window, or game text whose pages are not modified (modified
// text is the mixed dispatcher's).
// The game's text: the range the host set, else the region the start-up
// derives from the game's configuration ([g_text_image_lo,
// g_overlay_region_floor) of RAM), which is where a translation of the game
// would lie.
bool in_game_text(uint32_t a) {
  if (psx_standin_game_module.text_hi != 0) return psx_game_address_in_text(a) != 0;
  const uint32_t r = a & kRamMask;
  return r >= g_text_image_lo && r < g_overlay_region_floor;
}

bool runs_here(uint32_t a) {
  const uint32_t p = a & kPhysMask;
  if (p - kRomPhys < kRomSize) return true;
  if (!in_ram(a)) return false;
  const uint32_t r = a & kRamMask;
  if (r < kKernelAreaEnd || (r >= kShellRamLo && r < kShellRamHi)) return true;
  return in_game_text(a) && !dirty_ram_is_dirty(r);
}

void standin_dispatch(CPUState* ctx, uint32_t addr) { psx_dispatch_impl(psx_standin_bios_module, ctx, addr, 0); }

void standin_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t ret) {
  psx_dispatch_impl(psx_standin_bios_module, ctx, addr, ret);
}

}  // namespace

const PsxBiosImage psx_standin_bios_image = {
    KV_BIOS_KERNEL_RAM,
    KV_BIOS_KERNEL_RAM + KV_BIOS_KERNEL_WINDOW,
    KV_BIOS_KERNEL_ROM_OFFSET,
    KV_BIOS_SHELL_RAM,  // the shell entry: the boot skip can be switched on
    0,                  // no DeliverEvent anchor: the kernel-call tier stays off
    KV_BIOS_IMAGE_SIZE,
    KV_BIOS_IMAGE_CRC32,
    KV_BIOS_IMAGE_WORDSUM,
    KV_BIOS_IMAGE_SHA256,
    KV_BIOS_IMAGE_ID,
    1,
};

const PsxBiosModule psx_standin_bios_module = {
    nullptr,
    0,
    {KV_BIOS_KERNEL_RAM, KV_BIOS_KERNEL_RAM + KV_BIOS_KERNEL_WINDOW, kRomPhys + KV_BIOS_KERNEL_ROM_OFFSET,
     kShellRamLo, kShellRamHi, kRomPhys + KV_BIOS_SHELL_ROM_OFFSET},
    psx_standin_run,
};

const PsxBiosBackend psx_standin_bios_backend = {&psx_standin_bios_image, standin_dispatch, standin_dispatch_call,
                                                 nullptr, 0};

PsxGameModule psx_standin_game_module = {nullptr, 0, nullptr, 0, 0, 0};

void psx_standin_set_game_text(uint32_t lo, uint32_t hi) {
  psx_standin_game_module.text_lo = lo & kPhysMask;
  psx_standin_game_module.text_hi = hi < lo ? lo & kPhysMask : hi & kPhysMask;
  dispatch_inputs_changed();
}

namespace {

// The chain verdicts are g_psx_chain_slots (core/psx_dispatch_chain.h).
int slot_verdict(const PsxChainSlot& slot) {
  return slot.go == kPsxChainGoStop ? 0 : slot.go == kPsxChainGoHook ? 2 : 1;
}
uintptr_t slot_go(int verdict, const PsxBiosModule* module) {
  return verdict == 1 ? uintptr_t(module) : verdict == 2 ? kPsxChainGoHook : kPsxChainGoStop;
}

// The switches and configuration words those verdicts also read that are
// set outside this program's generation bumps (the start-up, a test or a
// bench assigns them directly; the debug server, which arms diagnostics
// when it starts and so ends all chaining, arms the others; a save state's
// mod reapply changes the entry watch): compared on the first chained branch
// of every run and after every poll that did more than count itself, raising
// the generation when one changed.
struct ChainInputs {
  int (*hook)(CPUState*, uint32_t);
  int32_t diag;
  bool parity, xlate;
  const PsxGameModule* game;
  uint32_t game_text_lo, game_text_hi;
  uint32_t standin_text_hi;
  uint32_t text_image_lo, overlay_floor;
  uint32_t shell_entry;
  uint32_t mod_watch;
};
ChainInputs s_chain_inputs{};

ChainInputs chain_inputs_now() {
  const PsxGameModule* g = psx_game_module;
  return ChainInputs{g_psx_bios_hle_hook,
                     g_psx_diag_armed,
                     psx_hook_parity_armed() != 0,
                     psx_hook_text_xlate_armed() != 0,
                     g,
                     g ? g->text_lo : 0,
                     g ? g->text_hi : 0,
                     psx_standin_game_module.text_hi,
                     g_text_image_lo,
                     g_overlay_region_floor,
                     psx_bios_image.shell_entry_phys,
                     psx_hook_mod_dispatch_watch()};
}

// Compares in place (no copy is built unless one differs).
void chain_inputs_check() {
  const ChainInputs& o = s_chain_inputs;
  const PsxGameModule* g = psx_game_module;
  if (o.hook == g_psx_bios_hle_hook && o.diag == g_psx_diag_armed && o.parity == (psx_hook_parity_armed() != 0) &&
      o.xlate == (psx_hook_text_xlate_armed() != 0) && o.game == g && o.game_text_lo == (g ? g->text_lo : 0) &&
      o.game_text_hi == (g ? g->text_hi : 0) && o.standin_text_hi == psx_standin_game_module.text_hi &&
      o.text_image_lo == g_text_image_lo && o.overlay_floor == g_overlay_region_floor &&
      o.shell_entry == psx_bios_image.shell_entry_phys && o.mod_watch == psx_hook_mod_dispatch_watch()) [[likely]]
    return;
  s_chain_inputs = chain_inputs_now();
  dispatch_inputs_changed();
}

// Whether the run goes on at target itself: the dispatch loop's answer
// (psx_dispatch_continue_now, then runs_here and psx_dispatch_continue_here),
// through the cached verdict when it holds.
// chain_now makes the per-call test and reads the slot without a side
// effect the block state could see: 1 go on (the slot says so), 0 stop, -1
// chain_rest must decide.
int chain_now(const PsxDispatchLevel& level, CPUState* ctx, uint32_t target, uint32_t* key, bool* inputs_checked) {
  if (!psx_dispatch_continue_now(level, ctx, target)) return 0;
  if (!*inputs_checked) {
    chain_inputs_check();
    *inputs_checked = true;
  }
  if (psx_chain_slot_goes(uintptr_t(level.module), ctx, target, key)) [[likely]]
    return 1;
  return -1;
}

// The poll after a transfer found something due: the full check with the
// destination as the resume pc. True when it entered no exception.
bool poll_delivered_nothing(CPUState* ctx, uint32_t target) {
  const uint64_t entries = exception_entries_total;
  psx_check_interrupts_at(ctx, target);
  return exception_entries_total == entries;
}

// The rest of the test once chain_now returned -1: a held verdict other
// than 1, or the verdict computed (and kept when lasting); the hook is
// called for verdict 2.
bool chain_rest(const PsxDispatchLevel& level, CPUState* ctx, uint32_t target, uint32_t* key) {
  PsxChainSlot& slot = psx_chain_slot_at(target);
  int verdict;
  uint32_t k;
  if (psx_chain_slot_holds(slot, target, level.module)) {
    verdict = slot_verdict(slot);
    k = slot.key;
  } else {
    k = 0;
    int lasting = 1;
    verdict = runs_here(target) ? psx_dispatch_continue_here(level, target, &k, &lasting) : 0;
    if (lasting)
      slot = PsxChainSlot{g_dispatch_inputs_gen, slot_go(verdict, level.module), level.module, target, k};
  }
  if (verdict == 0) return false;
  ctx->pc = 0;
  if (verdict == 2 && g_psx_bios_hle_hook(ctx, target & kPhysMask)) {
    ctx->pc = ctx->gpr[PSX_REG_RA];
    return false;
  }
  *key = k;
  return true;
}

// The instructions of the block at addr, its delay slot included: up to and
// including the first branch or jump and its slot, or a SYSCALL, BREAK or
// RFE. A block longer than the scheduler's farthest service point counts as
// that long (it reaches any due event either way).
uint32_t block_insns(uint32_t addr) {
  if (!in_ram(addr)) return 1;
  uint32_t r = addr & kRamMask;
  for (uint32_t n = 1; n < PSX_SERVICE_MAX_AHEAD; ++n, r = (r + 4) & kRamMask) {
    const uint32_t w = fetch_word(r);
    if (is_transfer_word(w)) return n + 1;
    if (((w >> 26) == 0 && ((w & 0x3Fu) == 0x0C || (w & 0x3Fu) == 0x0D)) || w == 0x42000010u) return n;
  }
  return PSX_SERVICE_MAX_AHEAD;
}

// A block of the game's text offered to a precise slice, as translated code
// offers it at each block start, outside the activation (the slice charges
// the clock instruction by instruction). True when the slice ran the code:
// pc holds where it stopped.
bool slice_took(CPUState* ctx, uint32_t addr) {
  if (!psx_game_address_in_text(addr)) return false;
  if (!psx_slice_block_impl(ctx, addr, block_insns(addr), 0)) return false;
  dirty_ram_ld_delay_flush(ctx);
  return true;
}

}  // namespace

void psx_standin_chain_forget_for_test() {
  for (PsxChainSlot& slot : g_psx_chain_slots) slot = PsxChainSlot{0, kPsxChainGoStop, nullptr, 0, 0};
}

int psx_standin_chain_verdict_for_test(uint32_t target) {
  chain_inputs_check();
  const PsxChainSlot& slot = psx_chain_slot_at(target);
  return psx_chain_slot_holds(slot, target, &psx_standin_bios_module) ? slot_verdict(slot) : -1;
}

// Guest code as translated code would run it: from addr through the
// branches, jumps, calls and returns whose target the dispatch loop would
// hand straight back here, each followed by the poll translated code makes
// after a transfer of control (with the target as the resume pc); a
// transfer to anything the loop would treat otherwise (the level's return
// address, a trampoline, an HLE or hook address, mixed dispatch, a table
// row, anything armed), anything the poll delivered and every other
// redirection end the run at the next address. Every block passes through
// the single exit of a translated function.
int psx_standin_run(CPUState* ctx, uint32_t addr, uint32_t key) {
  if (!runs_here(addr)) return 0;
  const PsxDispatchLevel level = psx_dispatch_take_level();
  const uint32_t ret_phys = level.ret != 0 ? level.ret & kPhysMask : 0xFFFFFFFFu;
  // With precise slices every block returns here, where its start is
  // offered to one (chained blocks would skip it).
  const bool slicing = g_psx_precise_slice != 0;
  const bool quiet_chain = g_standin_quiet_chain;
  bool inputs_checked = false;
  // The short chain test may be used: quiet_chain and the configuration
  // check made (inputs_checked, kept apart so it can stay in a register).
  bool quiet_ok = false;
  // A block runs as a compiled function's activation in phase 3. Between
  // two blocks that chain through a held verdict with the batch empty,
  // ending the activation and starting the next would change nothing
  // anything but the phase sampler could see, so the run stays inside.
  int32_t phase = g_exec_phase;
  ++g_psx_cyc_bb_defer;
  g_exec_phase = 3;
  // The block before ended on the quiet path and nothing that could change
  // its conditions ran since (exec_block_after).
  bool quiet_held = false;
  PsxChainInLoop in_loop{uintptr_t(level.module), ret_phys, addr, key, 0, kPsxChainNothingDone, false,
                         &g_standin_insns_run, &g_standin_blocks_run, false, chain_inputs_check};
  uint32_t c, w;  // c: set by every end that reads it; w (the ending word) is not needed here
  for (;;) {
    if (slicing) [[unlikely]] {
      g_exec_phase = phase;
      psx_cyc_bb_defer_end();
      if (slice_took(ctx, addr)) return 1;
      ++g_psx_cyc_bb_defer;
      g_exec_phase = 3;
    }
    g_debug_current_func_addr = key;
    g_psx_last_fn_entry = key;
    ++g_standin_blocks_run;

    bool go_on = false;
    // The poll after the transfer only counted itself: it saw no exception
    // in progress and delivered nothing, and the batch was empty.
    bool quiet = false;
    bool held_next = false;
    // While the short chain test may be used, blocks chain inside the block
    // loop (psx_chain_in_loop, which makes the configuration check where
    // chain_now would, when not yet made); addr, key and the check's state
    // come back as the last block's.
    in_loop.addr = addr;
    in_loop.key = key;
    in_loop.inputs_checked = inputs_checked;
    const int end = exec_block_after(ctx, addr, PSX_STANDIN_BLOCK_GUARD, &g_standin_insns_run, &c, &w, quiet_held,
                                     quiet_chain && !slicing ? &in_loop : nullptr);
    addr = in_loop.addr;
    key = in_loop.key;
    inputs_checked = in_loop.inputs_checked;
    quiet_ok = quiet_chain && inputs_checked;
    quiet_held = false;
    const int stage = in_loop.stage;
    in_loop.stage = kPsxChainNothingDone;
    if (stage == kPsxChainChained) {
      quiet_held = in_loop.held;
      continue;
    }
    if (stage == kPsxChainPollBusy) {
      go_on = poll_delivered_nothing(ctx, in_loop.target);
      inputs_checked = quiet_ok = false;
      ctx->pc = in_loop.target;
    } else if (stage == kPsxChainPollQuiet) {
      // The poll was quiet but the short chain test failed: the rest decides.
      go_on = true;
      ctx->pc = in_loop.target;
    } else if (end < 0) {
      ctx->pc = c;
    } else if (end == 2) {
      // No semantics for this word: as an untranslatable stub would.
      ctx->pc = 0;
      psx_unknown_dispatch(ctx, c, key + (c - addr));
    } else if (end == 3 && !g_psx_call_bail) {
      // After a branch or jump translated code polls with the next address.
      ++g_standin_insns_run;  // the delay slot
      const uint32_t target = ctx->pc;
      if (target != 0) {
        // Only the poll delivers exceptions; the batch flush's device
        // service neither does nor sets a bail.
        const bool ran = psx_cyc_batch_flush_ran();
        if (psx_poll_nothing_due(ctx)) [[likely]] {
          quiet = quiet_ok;
          go_on = true;
          held_next = !ran && g_block_ended_quiet;
        } else {
          go_on = poll_delivered_nothing(ctx, target);
          inputs_checked = quiet_ok = false;
        }
        ctx->pc = target;
      }
    }

    dirty_ram_ld_delay_flush(ctx);
    const uint32_t next = ctx->pc;
    // After a quiet poll the batch is still empty, no bail is pending and no
    // exception is in progress: chain_now's answer is psx_chain_quiet's.
    if (quiet && psx_chain_quiet(uintptr_t(level.module), ret_phys, ctx, next, &key)) [[likely]] {
      addr = next;
      quiet_held = held_next;
      continue;
    }
    int now;
    if (go_on && g_psx_cyc_batch == 0) [[likely]] {
      // Ending the activation would only restore the phase and count it.
      now = chain_now(level, ctx, next, &key, &inputs_checked);
      quiet_ok = quiet_chain && inputs_checked;
      if (now > 0) [[likely]] {
        addr = next;
        continue;
      }
      g_exec_phase = phase;
      psx_cyc_bb_defer_end();
      if (now == 0) return 1;
    } else {
      g_exec_phase = phase;
      psx_cyc_bb_defer_end();
      if (!go_on) return 1;
      now = chain_now(level, ctx, next, &key, &inputs_checked);
      quiet_ok = quiet_chain && inputs_checked;
      if (now == 0) return 1;
    }
    if (now < 0 && !chain_rest(level, ctx, next, &key)) return 1;
    addr = next;
    ++g_psx_cyc_bb_defer;
    phase = g_exec_phase;
    g_exec_phase = 3;
  }
}
