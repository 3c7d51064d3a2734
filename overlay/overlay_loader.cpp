// Overlay loader hooks. Least form: see overlay/overlay_loader.h.
#include "overlay/overlay_loader.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;
int g_shadow_mmio_watch = 0;

int overlay_loader_shadow_native_thread_switch_bail() { return 0; }

namespace {
const CodeProvider kBuiltinProvider = {"builtin", nullptr};
}  // namespace

const CodeProvider* code_provider_active() { return &kBuiltinProvider; }

int overlay_loader_call_native(CPUState*, uint32_t) { return 0; }

void overlay_loader_note_code_write() {}

void overlay_loader_active_write_check(uint32_t, uint32_t) {}

void overlay_loader_resync_validation_after_restore() {}
