// GPU ports. Least form: see gpu/gpu.h.
#include "gpu/gpu.h"

#include "core/interrupts.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu_ws.h"

namespace {
int32_t s_texture_correction_enabled = 0;
void (*vblank_callback)() = nullptr;
}  // namespace

uint32_t gpu_read_gpuread() { return 0; }

uint32_t gpu_read_gpustat() { return 0x14802000u; }

void gpu_write_gp0(uint32_t) {}

void gpu_write_gp1(uint32_t) {}

void gpu_set_gp0_source(int32_t) {}

void gpu_get_display_info(GpuDisplayInfo* out) {
  if (!out) return;
  *out = GpuDisplayInfo{};
  out->disabled = 1;
}

void gpu_texture_correction_set(int on) {
  s_texture_correction_enabled = on != 0 ? 1 : 0;
  gpu_pgxp_rederive_enable();
}

int gpu_texture_correction_enabled() { return s_texture_correction_enabled; }

void gpu_pgxp_rederive_enable() {
  pgxp_set_enabled(s_texture_correction_enabled || gte_geometry_correction_enabled() || ws_precise_nclip_cfg ? 1 : 0);
}

void gpu_vblank_tick() {
  psx_irq_raise(0, 0);
  if (vblank_callback) vblank_callback();
}

void gpu_set_vblank_callback(void (*callback)()) { vblank_callback = callback; }

void gpu_vblank_clear_deferred_present() {}
