// GPU core. Least form: see gpu/gpu.h.
#include "gpu/gpu.h"

#include "core/interrupts.h"

namespace {
void (*vblank_callback)() = nullptr;
}

void gpu_vblank_tick() {
  psx_irq_raise(0, 0);
  if (vblank_callback) vblank_callback();
}

void gpu_set_vblank_callback(void (*callback)()) { vblank_callback = callback; }

void gpu_vblank_clear_deferred_present() {}
