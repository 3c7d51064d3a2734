#include "devices/gte.h"

#include "gpu/gpu.h"

namespace {
int s_geometry_correction = 0;
}  // namespace

void gte_geometry_correction_set(int on) {
  s_geometry_correction = on != 0 ? 1 : 0;
  gpu_pgxp_rederive_enable();
}

int gte_geometry_correction_enabled() { return s_geometry_correction; }
