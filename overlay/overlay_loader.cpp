// Overlay loader hooks. Least form: see overlay/overlay_loader.h.
#include "overlay/overlay_loader.h"

#include "core/cpu_state.h"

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
