// The dispatch loop, the backend forwards and the game-module lookups.
#include "core/psx_dispatch.h"

#include <cstring>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/load_accel.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch_chain.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/traps.h"
#include "core/psx_hooks.h"

int32_t g_psx_dispatch_depth = 0;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
PsxChainSlot g_psx_chain_slots[kPsxChainSlots] = {};
uint64_t g_dispatch_static_hits = 0;
uint32_t g_debug_current_func_addr = 0;
int32_t g_psx_diag_armed = 0;
int (*g_psx_bios_hle_hook)(CPUState* ctx, uint32_t phys) = nullptr;

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMask = 0x1FFFFFu;
constexpr uint32_t kScratchLo = 0x1F800000u;
constexpr uint32_t kScratchHi = 0x1F800400u;

// LUI t0 / ADDIU t0, t0 / JR t0 / NOP: the kernel's call trampolines at
// 0xA0, 0xB0 and 0xC0.
constexpr uint32_t kLuiT0 = 0x3C080000u;
constexpr uint32_t kAddiuT0T0 = 0x25080000u;
constexpr uint32_t kJrT0 = 0x01000008u;

bool in_scratchpad(uint32_t sp) { return sp >= kScratchLo && sp < kScratchHi; }

bool masked_equal(uint32_t a, uint32_t b) { return ((a ^ b) & kPhysMask) == 0; }

// The four words at p (0xA0, 0xB0 or 0xC0) through the context's read:
// straight from RAM where that is the plain bus read and neither a bus hook
// (lockstep, data-shard recording) nor the RAM read watch is on, so the bus
// would only return the same words.
void read_trampoline(const CPUState* ctx, uint32_t p, uint32_t w[4]) {
  if (ctx->read32 == psx_read_word && (g_ls_mode | g_ds_recording | g_ram_read_watch_active) == 0) [[likely]] {
    std::memcpy(w, g_psx_ram + p, 16);
    return;
  }
  for (uint32_t i = 0; i < 4; ++i) w[i] = ctx->read32(p + 4 * i);
}

// The trampoline's four steps: LUI, ADDIU and JR name t0, the NOP nothing.
void trampoline_steps(CPUState* ctx) {
  constexpr uint32_t t0_bit = 1u << PSX_REG_T0;
  if (psx_cyc_steps_uncredited(ctx, 4, t0_bit)) [[likely]]
    return;
  psx_cyc_step(ctx, t0_bit);
  psx_cyc_step(ctx, t0_bit);
  psx_cyc_step(ctx, t0_bit);
  psx_cyc_step(ctx, 0);
}

// Emulates the trampoline at p when its four words match; true when it did.
bool emulate_trampoline(CPUState* ctx, uint32_t a, uint32_t p) {
  uint32_t w[4];
  read_trampoline(ctx, p, w);
  const uint32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
  if ((w0 & 0xFFFF0000u) != kLuiT0 || (w1 & 0xFFFF0000u) != kAddiuT0T0 || w2 != kJrT0 || w3 != 0) return false;
  psx_icache_fetch(ctx, a);
  trampoline_steps(ctx);
  uint32_t t0 = (w0 << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
  ctx->gpr[PSX_REG_T0] = t0;
  ctx->pc = t0;
  return true;
}

const DispatchEntry* find_bios_row(const PsxBiosModule& m, uint32_t key) {
  const DispatchEntry* t = m.dispatch_table;
  int64_t lo = 0, hi = int64_t(m.dispatch_count) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint32_t k = t[mid].key;
    if (k == key) return &t[mid];
    if (k < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// Dispatch key of a: RAM mirrors folded to 2 MiB, the shell's RAM copy mapped
// to its ROM address, the kernel's ROM copy source mapped to its RAM address.
uint32_t dispatch_key(const PsxBiosAddressModel& am, uint32_t a, uint32_t p) {
  if ((a & 0x1F800000u) == 0) {
    uint32_t key = a & kRamMask;
    if (key >= am.shell_ram_lo && key < am.shell_ram_hi) key = key - am.shell_ram_lo + am.shell_rom_lo;
    return key;
  }
  uint32_t span = am.kernel_ram_hi - am.kernel_ram_lo;
  if (p - am.kernel_rom_lo < span) return p - am.kernel_rom_lo + am.kernel_ram_lo;
  return p;
}

const GameDispatchEntry* find_game_row(uint32_t addr) {
  const PsxGameModule* g = psx_game_module;
  if (!g) return nullptr;
  const GameDispatchEntry* t = g->dispatch;
  uint32_t want = addr & kPhysMask;
  uint32_t lo = 0, hi = g->dispatch_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t k = t[mid].addr & kPhysMask;
    if (k == want) return &t[mid];
    if (k < want)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const uint32_t* row_ranges(const GameDispatchEntry* row) {
  return reinterpret_cast<const uint32_t*>(psx_game_module->code_ranges + row->first_range);
}

// The kernel-call trampolines' addresses: 0xA0, 0xB0 and 0xC0 (any segment).
bool at_trampoline(uint32_t a, uint32_t p) { return (a & 0x1FFFFFEFu) == 0xA0 || p == 0xC0; }

// Whether the code at a is first offered to the mixed dispatcher: the shell
// once the game has started or while its RAM copy still equals the
// translated text, game text whose pages are modified.
bool asks_mixed(const PsxBiosAddressModel& am, uint32_t a, uint32_t p) {
  const bool shell = p >= am.shell_ram_lo && p < am.shell_ram_hi;
  const bool text = psx_game_address_in_text(a) != 0;
  if (!shell && !text) return false;
  const bool started = fntrace_is_game_started() != 0;
  return (started && shell) || (!started && shell && text && dirty_ram_text_native_ok(p)) ||
         (text && dirty_ram_is_dirty(p));
}

PsxDispatchLevel s_calling_level = {nullptr, 0};

// The module's own run of the code at a, told which level calls it.
bool run_untranslated(const PsxBiosModule& m, CPUState* ctx, uint32_t a, uint32_t key, uint32_t ret) {
  s_calling_level = PsxDispatchLevel{&m, ret};
  const int ran = m.run_untranslated(ctx, a, key);
  s_calling_level = PsxDispatchLevel{nullptr, 0};
  return ran != 0;
}

}  // namespace

void psx_dispatch(CPUState* ctx, uint32_t addr) {
  const PsxBiosBackend* b = psx_bios_active;
  if (b && b->dispatch) b->dispatch(ctx, addr);
}

void psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t ret) {
  const PsxBiosBackend* b = psx_bios_active;
  if (b && b->dispatch_call) b->dispatch_call(ctx, addr, ret);
}

// Each iteration runs the code at a once; the checks after it decide whether
// the call is complete (finish), whether this level must hand an unwind to
// the enclosing level (leave), or which address comes next.
void psx_dispatch_impl(const PsxBiosModule& m, CPUState* ctx, uint32_t a, uint32_t ret) {
  const PsxBiosAddressModel& am = m.model;
  const int32_t depth0 = g_psx_dispatch_depth++;
  const uint32_t sp0 = ctx->gpr[PSX_REG_SP];

  for (;;) {
    fntrace_record(ctx, a);
    ctx->pc = 0;
    const uint32_t p = a & kPhysMask;

    auto* hook = g_psx_bios_hle_hook;
    if (hook &&
        !(hook == bios_hle_dispatch && bios_hle_dispatch_quiet_now(p, g_psx_diag_armed, fntrace_is_game_started())) &&
        hook(ctx, p)) {
      ctx->pc = ctx->gpr[PSX_REG_RA];
    } else if (at_trampoline(a, p) && emulate_trampoline(ctx, a, p)) {
      // pc is the trampoline's target; no poll here.
    } else {
      const bool handled = asks_mixed(am, a, p) && dirty_ram_dispatch(ctx, a, ret);
      if (!handled) {
        const uint32_t key = dispatch_key(am, a, p);
        const DispatchEntry* row = m.dispatch_count != 0 ? find_bios_row(m, key) : nullptr;
        if (row && key - am.kernel_ram_lo < am.kernel_ram_hi - am.kernel_ram_lo &&
            !psx_kernel_bless_dispatchable(key))
          row = nullptr;
        if (row) {
          g_debug_current_func_addr = key;
          row->fn(ctx);
          ++g_dispatch_static_hits;
        } else if (m.run_untranslated && run_untranslated(m, ctx, a, key, ret)) {
          // The module ran the code itself, as a translated function would.
        } else if (!dirty_ram_dispatch(ctx, a, ret)) {
          psx_unknown_dispatch(ctx, a, key);
        }
      }
    }

    if (g_rfe_escape_pending && in_exception) psx_rfe_escape_check(ctx);

    const uint32_t sp = ctx->gpr[PSX_REG_SP];
    const uint32_t ra = ctx->gpr[PSX_REG_RA];

    if (g_psx_call_bail) {
      if (ret != 0 && masked_equal(ctx->pc, ret) && sp == sp0) {
        ctx->pc = 0;
        g_psx_call_bail = 0;
        ++g_psx_bail_resolved;
        break;
      }
      if (depth0 > 0) {
        --g_psx_dispatch_depth;
        return;
      }
      g_psx_call_bail = 0;
      ++g_psx_bail_flattened;
      a = ctx->pc;
      continue;
    }

    if (ctx->pc != 0) {
      if (ret == 0 || ctx->pc != ret) {
        a = ctx->pc;
        continue;
      }
      // pc = ret exactly. A callee that moved the stack into or out of the
      // scratchpad has returned when ra still names ret; otherwise the same
      // address reached with another stack is not the expected return.
      const bool moved_scratch = in_scratchpad(sp0) != in_scratchpad(sp);
      if (!(moved_scratch && masked_equal(ra, ret)) && sp != sp0) {
        a = ctx->pc;
        continue;
      }
      ctx->pc = 0;
      break;
    }

    // pc = 0: the code ran to its end without naming a next address.
    if (ret == 0) {
      --g_psx_dispatch_depth;
      if (depth0 == 0 && !psx_poll_nothing_due(ctx)) psx_check_interrupts(ctx);
      return;
    }
    if (sp == sp0 && masked_equal(ra, ret)) break;
    // It returned without reaching ret: continue at ra, unwinding the levels
    // in between.
    ctx->pc = ra;
    g_psx_call_bail = 1;
    ++g_psx_bail_first;
    if (depth0 > 0) {
      --g_psx_dispatch_depth;
      return;
    }
    g_psx_call_bail = 0;
    ++g_psx_bail_flattened;
    a = ra;
  }

  --g_psx_dispatch_depth;
  if (depth0 == 0) {
    if (!psx_poll_nothing_due(ctx)) psx_check_interrupts_at(ctx, ret);
    if (masked_equal(ctx->pc, ret)) ctx->pc = 0;
  }
}

PsxDispatchLevel psx_dispatch_take_level() {
  const PsxDispatchLevel level = s_calling_level;
  s_calling_level = PsxDispatchLevel{nullptr, 0};
  return level;
}

int psx_dispatch_continue_here(const PsxDispatchLevel& level, uint32_t target, uint32_t* key, int* lasting) {
  const PsxBiosModule* m = level.module;
  *lasting = 1;
  if (!psx_dispatch_continue_unarmed(level) || !fntrace_dispatch_quiet_at(target, lasting)) return 0;
  const PsxBiosAddressModel& am = m->model;
  const uint32_t p = target & kPhysMask;
  if (at_trampoline(target, p)) return 0;
  // Before the game has started, the shell's test compares RAM against the
  // game text's reference: that answer holds for this call only.
  if (!fntrace_is_game_started() && p >= am.shell_ram_lo && p < am.shell_ram_hi &&
      psx_game_address_in_text(target))
    *lasting = 0;
  if (asks_mixed(am, target, p)) return 0;
  const uint32_t k = dispatch_key(am, target, p);
  if (m->dispatch_count != 0 && find_bios_row(*m, k)) return 0;
  *key = k;
  auto* hook = g_psx_bios_hle_hook;
  return hook && !(hook == bios_hle_dispatch && bios_hle_dispatch_quiet_at(p)) ? 2 : 1;
}

int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr) {
  const GameDispatchEntry* row = find_game_row(addr);
  if (!row || row->range_count == 0) return 0;
  if (!dirty_ram_text_native_ok_ranges_from(row_ranges(row), row->range_count, addr)) return 0;
  psx_check_interrupts_dispatch_entry(ctx, addr);
  ctx->pc = row->resume_pc;
  if (!psx_vsync_query_hle_try(ctx, addr)) row->fn(ctx);
  return 1;
}

int psx_game_text_native_ok(uint32_t addr) {
  const GameDispatchEntry* row = find_game_row(addr);
  if (!row || row->range_count == 0) return 0;
  return dirty_ram_text_native_ok_ranges_from(row_ranges(row), row->range_count, addr) ? 1 : 0;
}

int psx_game_text_native_ok_full(uint32_t addr) {
  const GameDispatchEntry* row = find_game_row(addr);
  if (!row || row->range_count == 0) return 0;
  return dirty_ram_text_native_ok_ranges(row_ranges(row), row->range_count) ? 1 : 0;
}

int psx_game_is_function_entry(uint32_t addr) { return find_game_row(addr) ? 1 : 0; }
