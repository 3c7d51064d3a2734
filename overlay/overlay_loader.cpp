// Overlay loader hooks. Least form: see overlay/overlay_loader.h.
#include "overlay/overlay_loader.h"

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_dispatch.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;
int g_shadow_mmio_watch = 0;

int overlay_loader_shadow_native_thread_switch_bail() { return 0; }

namespace {
const CodeProvider kBuiltinProvider = {"builtin", nullptr};
}  // namespace

const CodeProvider* code_provider_active() { return &kBuiltinProvider; }

int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }

int overlay_loader_dispatch(CPUState*, uint32_t) { return 0; }

int overlay_loader_is_candidate(uint32_t) { return 0; }

int overlay_fp_enabled() { return 0; }

void overlay_regs_snap(OverlayRegsSnapshot* snapshot, const CPUState* ctx) {
  for (int i = 0; i < 32; ++i) snapshot->gpr[i] = ctx->gpr[i];
  snapshot->hi = ctx->hi;
  snapshot->lo = ctx->lo;
}

void overlay_fp_log(uint32_t, const OverlayRegsSnapshot*, const CPUState*, int) {}

void overlay_loader_note_code_write() {}

void overlay_loader_active_write_check(uint32_t, uint32_t) {}

void overlay_loader_resync_validation_after_restore() {}

uint32_t overlay_loader_native_inprogress() { return 0; }

void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret) {
  psx_dispatch_call(ctx, target, ret);
}

void overlay_ci_wrapper(CPUState* ctx) { psx_check_interrupts(ctx); }

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t target) { psx_check_interrupts_at(ctx, target); }

int g_native_bad_entry = 0;
uint32_t g_native_bad_entry_owner = 0;
uint32_t g_native_bad_entry_pc = 0;
uint64_t g_native_bad_entry_reports = 0;

void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc) {
  ++g_native_bad_entry_reports;
  g_native_bad_entry = 1;
  g_native_bad_entry_owner = owner;
  g_native_bad_entry_pc = pc;
}
