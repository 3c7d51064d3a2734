// BIOS HLE: the boot skip, the kernel-call tier and the kernel-call ring.
#include "core/bios_hle.h"

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"

// Answers some guest kernel calls and the shell entry natively, and keeps a ring of the calls
// seen. psx_bios_hle_configure sets the switches and installs bios_hle_dispatch as the hook. That
// function logs calls through record, offers B0 calls to perform_b0 and returns 0 when the guest's
// own code should run. perform_b0 keeps no event state of its own: it works on the guest's event
// blocks, so native and guest calls can be mixed.
const char* const PSX_HLE_TIER_MISSING_FMT =
    "kestrovan: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay LLE\n";
const char* const PSX_HLE_SKIP_MISSING_FMT =
    "kestrovan: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n";

int32_t g_bios_hle_call_tier_on = 0;
int32_t g_bios_hle_boot_skip_on = 0;
int32_t g_bios_hle_shell_skipped = 0;

namespace {

// Record n lives at index n % PSX_HLE_RING_SIZE; s_ring_seq is the number the next new record will
// get.
PsxHleRingRecord s_ring[PSX_HLE_RING_SIZE];
uint64_t s_ring_seq = 0;

// Kernel tables, seen through KSEG1.
constexpr uint32_t kEvcbTablePtr = 0xA0000120u;
constexpr uint32_t kEvcbTableSize = 0xA0000124u;
constexpr uint32_t kProcessBlockPtr = 0xA0000108u;
constexpr uint32_t kEvcbBytes = 28;
constexpr uint32_t kMaxEvents = 4096;

// Event block fields and values.
constexpr uint32_t kEvClass = 0, kEvStatus = 4, kEvSpec = 8, kEvMode = 12, kEvHandler = 16;
constexpr uint32_t kStFree = 0, kStDisabled = 0x1000, kStEnabled = 0x2000, kStDelivered = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeReady = 0x2000;
constexpr uint32_t kHandleBase = 0xF1000000u;

enum : uint32_t { A0 = 4, A1 = 5, A2 = 6, A3 = 7 };

uint32_t current_tcb(CPUState* ctx) {
  const uint32_t w = ctx->read32(kProcessBlockPtr);
  // A pointer with any of bits 21-28 set lies outside the 2 MB of RAM and counts as no thread.
  // Otherwise only the segment changes: 0x8000E000 is read at 0xA000E000.
  if (w == 0 || (w & 0x1FE00000u) != 0) return 0;
  return ctx->read32((w & 0x1FFFFFFFu) | 0xA0000000u);
}

// The ring is kept through the boot and, once the boot skip is behind (the
// shell skipped) or the game has started, only while a diagnostic reader is
// armed.
void record(CPUState* ctx, uint32_t vector, uint32_t function, uint32_t result, uint8_t tag) {
  // bios_hle_dispatch_quiet_now in the header repeats this condition; change both together, or it
  // will call an address quiet that would still be recorded.
  if (!g_psx_diag_armed && (g_bios_hle_shell_skipped || fntrace_is_game_started())) return;
  const uint64_t now = psx_get_cycle_count();
  PsxHleRingRecord r{};
  r.vector = vector;
  r.function = function;
  for (uint32_t i = 0; i < 4; ++i) r.args[i] = ctx->gpr[A0 + i];
  r.ra = ctx->gpr[PSX_REG_RA];
  r.result = result;
  r.tcb = current_tcb(ctx);
  r.tag = tag;
  r.in_handler = psx_get_in_exception() ? 1 : 0;

  // The same call repeated (a polling loop) folds into one of the newest records.
  const uint64_t back = s_ring_seq < 8 ? s_ring_seq : 8;
  // Looking back eight records also folds a loop that cycles through several different calls. A
  // folded call takes no sequence number: only count and last_cycle move.
  for (uint64_t k = 1; k <= back; ++k) {
    PsxHleRingRecord& o = s_ring[(s_ring_seq - k) % PSX_HLE_RING_SIZE];
    if (o.vector == r.vector && o.function == r.function && o.tag == r.tag && o.args[0] == r.args[0] &&
        o.args[1] == r.args[1] && o.args[2] == r.args[2] && o.args[3] == r.args[3] && o.ra == r.ra &&
        o.result == r.result && o.tcb == r.tcb && o.in_handler == r.in_handler) {
      ++o.count;
      o.last_cycle = now;
      return;
    }
  }
  r.seq = s_ring_seq;
  r.first_cycle = now;
  r.last_cycle = now;
  r.count = 1;
  s_ring[s_ring_seq % PSX_HLE_RING_SIZE] = r;
  ++s_ring_seq;
}

// The event block of a handle (its low 16 bits index the table).
uint32_t block_of(uint32_t table, uint32_t handle) { return table + (handle & 0xFFFFu) * kEvcbBytes; }

// The B0 event calls of the kernel-call tier; 1 when performed (v0 set).
int perform_b0(CPUState* ctx, uint32_t fn) {
  const uint32_t table = ctx->read32(kEvcbTablePtr);
  // The refusals here come before any guest state is written, so the guest's kernel can still
  // perform the whole call. A table size of 448 gives 16 blocks; one below 28 gives none and is
  // refused.
  if (table == 0) return 0;
  const uint32_t count = ctx->read32(kEvcbTableSize) / kEvcbBytes;
  if (count < 1 || count > kMaxEvents) return 0;
  uint32_t* g = ctx->gpr;
  switch (fn) {
    case 0x07: {  // DeliverEvent(class, spec)
      const uint32_t cls = g[A0], spec = g[A1];
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = table + i * kEvcbBytes;
        // Each block is read afresh, so changes made by a handler called for an earlier block are
        // seen here.
        if (ctx->read32(b + kEvStatus) != kStEnabled || ctx->read32(b + kEvClass) != cls ||
            ctx->read32(b + kEvSpec) != spec)
          continue;
        const uint32_t mode = ctx->read32(b + kEvMode);
        // Ready mode only marks the block for a later TestEvent; call mode runs the handler now
        // and leaves the status enabled. Other modes do nothing.
        if (mode == kModeReady) {
          ctx->write32(b + kEvStatus, kStDelivered);
        } else if (mode == kModeCall) {
          const uint32_t handler = ctx->read32(b + kEvHandler);
          if (handler == 0) continue;
          const uint32_t ra = g[PSX_REG_RA];
          const int32_t phase = g_exec_phase;
          // The handler must return to the anchor that psx_dispatch_call is given. ra and
          // g_exec_phase belong to the caller of DeliverEvent, so both are put back before the
          // scan goes on.
          g[PSX_REG_RA] = psx_bios_image.deliver_event_ret;
          g_exec_phase = 3;
          psx_dispatch_call(ctx, handler, psx_bios_image.deliver_event_ret);
          g_exec_phase = phase;
          g[PSX_REG_RA] = ra;
        }
      }
      g[PSX_REG_V0] = 0;
      // The charge depends on the table size, not on the matches: 16 blocks cost 36 + 12 * 16 =
      // 228 cycles.
      psx_advance_cycles(36 + 12 * count);
      return 1;
    }
    case 0x08: {  // OpenEvent(class, spec, mode, handler)
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = table + i * kEvcbBytes;
        // The lowest free block is taken and starts disabled, so DeliverEvent passes it over until
        // it is enabled. Block 3 gives handle 0xF1000003 and costs 46 + 6 * 3 = 64 cycles.
        if (ctx->read32(b + kEvStatus) != kStFree) continue;
        ctx->write32(b + kEvClass, g[A0]);
        ctx->write32(b + kEvSpec, g[A1]);
        ctx->write32(b + kEvMode, g[A2]);
        ctx->write32(b + kEvHandler, g[A3]);
        ctx->write32(b + kEvStatus, kStDisabled);
        g[PSX_REG_V0] = kHandleBase | i;
        psx_advance_cycles(46 + 6 * i);
        return 1;
      }
      // A full table is still a performed call: the guest sees the failure in v0, and its own code
      // does not run again.
      g[PSX_REG_V0] = 0xFFFFFFFFu;
      psx_advance_cycles(40 + 6 * count);
      return 1;
    }
    case 0x09:  // CloseEvent(handle)
      ctx->write32(block_of(table, g[A0]) + kEvStatus, kStFree);
      g[PSX_REG_V0] = 1;
      psx_advance_cycles(36);
      return 1;
    case 0x0B: {  // TestEvent(handle)
      const uint32_t st = block_of(table, g[A0]) + kEvStatus;
      // Testing consumes a delivery: the block goes back to enabled, so a second test gives 0
      // until the next DeliverEvent.
      if (ctx->read32(st) == kStDelivered) {
        ctx->write32(st, kStEnabled);
        g[PSX_REG_V0] = 1;
      } else {
        g[PSX_REG_V0] = 0;
      }
      psx_advance_cycles(40);
      return 1;
    }
    case 0x0C:    // EnableEvent(handle)
    case 0x0D: {  // DisableEvent(handle)
      const uint32_t st = block_of(table, g[A0]) + kEvStatus;
      // A free block stays free, or OpenEvent could no longer hand it out. Enabling a delivered
      // block drops its pending delivery.
      if (ctx->read32(st) != kStFree) ctx->write32(st, fn == 0x0C ? kStEnabled : kStDisabled);
      g[PSX_REG_V0] = 1;
      psx_advance_cycles(40);
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

int bios_hle_dispatch(CPUState* ctx, uint32_t key) {
  const uint32_t fn = ctx->gpr[PSX_REG_T1];
  if (key == 0xA0 || key == 0xC0) {
    record(ctx, key, fn, 0, PSX_HLE_TAG_RECORDED);
    return 0;
  }
  if (key == 0xB0) {
    // The call is recorded after it has run, because the record takes its result from v0.
    if (g_bios_hle_call_tier_on && perform_b0(ctx, fn)) {
      record(ctx, key, fn, ctx->gpr[PSX_REG_V0], PSX_HLE_TAG_NATIVE);
      return 1;
    }
    record(ctx, key, fn, 0, PSX_HLE_TAG_RECORDED);
    return 0;
  }
  const uint32_t shell = psx_bios_image.shell_entry_phys;
  if (shell != 0 && key == shell && g_bios_hle_boot_skip_on && !g_bios_hle_shell_skipped &&
      !fntrace_is_game_started()) {
    // Record before raising the flag: once it is set, record drops entries unless a diagnostic is
    // armed.
    record(ctx, shell, 0, 0, PSX_HLE_TAG_SHELL_SKIPPED);
    g_bios_hle_shell_skipped = 1;
    ctx->gpr[PSX_REG_V0] = 0;
    return 1;
  }
  return 0;
}

void psx_bios_hle_configure(int call_tier, int boot_skip) {
  const bool has_shell = psx_bios_image.shell_entry_phys != 0;
  // Without the anchor the tier stays off, yet the boot skip alone can still install the hook.
  // With both off the hook is null and no call reaches the ring.
  if (call_tier && psx_bios_image.deliver_event_ret != 0) {
    g_bios_hle_call_tier_on = 1;
    g_bios_hle_boot_skip_on = boot_skip && has_shell ? 1 : 0;
    g_psx_bios_hle_hook = bios_hle_dispatch;
  } else {
    g_bios_hle_call_tier_on = 0;
    g_bios_hle_boot_skip_on = boot_skip && has_shell ? 1 : 0;
    g_psx_bios_hle_hook = g_bios_hle_boot_skip_on ? bios_hle_dispatch : nullptr;
  }
  g_bios_hle_shell_skipped = 0;
}

void psx_bios_hle_plan(int out[4], const int in[6]) {
  const bool tier = in[PSX_HLE_PLAN_IN_TIER_WANTED] != 0;
  const bool deliver = in[PSX_HLE_PLAN_IN_HAS_DELIVER] != 0;
  out[PSX_HLE_PLAN_OUT_TIER_ON] = tier && deliver;
  out[PSX_HLE_PLAN_OUT_TIER_MISSING] = tier && !deliver;
  // Wanting the tier implies the boot skip unless the intro is kept; the boot-skip flag wins over
  // keeping it. With tier 1, keep 1 and boot skip 0, both skip outputs are 0.
  if (!in[PSX_HLE_PLAN_IN_BOOT_SKIP] && (!tier || in[PSX_HLE_PLAN_IN_KEEP_INTRO])) {
    out[PSX_HLE_PLAN_OUT_SKIP_ON] = 0;
    out[PSX_HLE_PLAN_OUT_SKIP_MISSING] = 0;
    return;
  }
  const bool entry = in[PSX_HLE_PLAN_IN_GAME_ENTRY] != 0;
  const bool shell = in[PSX_HLE_PLAN_IN_HAS_SHELL] != 0;
  // Without the game-entry flag the skip is neither on nor reported missing.
  out[PSX_HLE_PLAN_OUT_SKIP_ON] = entry && shell;
  out[PSX_HLE_PLAN_OUT_SKIP_MISSING] = entry && !shell;
}

int psx_bios_hle_env_wanted(const char* value, int fallback) {
  if (!value) return fallback ? 1 : 0;
  return value[0] != '\0' && value[0] != '0' ? 1 : 0;
}

int psx_bios_hle_enabled() { return g_bios_hle_call_tier_on; }

int psx_bios_hle_boot_skip_enabled() { return g_bios_hle_boot_skip_on; }

// This stays 1 after the shell has been skipped, until the game starts.
int psx_bios_hle_boot_turbo_active() { return g_bios_hle_boot_skip_on && !fntrace_is_game_started() ? 1 : 0; }

const char* psx_bios_hle_backend_name() {
  return g_bios_hle_call_tier_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq() { return s_ring_seq; }

const PsxHleRingRecord* psx_hle_ring_entry(uint64_t seq) {
  // After 20,000 records the oldest one left is 20,000 - 16,384 = 3,616. The pointer leads into
  // the live ring, so a later record can overwrite what it shows.
  if (seq >= s_ring_seq || s_ring_seq - seq > PSX_HLE_RING_SIZE) return nullptr;
  return &s_ring[seq % PSX_HLE_RING_SIZE];
}
