// GPU ports. Least form: see gpu/gpu.h.
#include "gpu/gpu.h"

uint32_t gpu_read_gpuread() { return 0; }

uint32_t gpu_read_gpustat() { return 0x14802000u; }

void gpu_write_gp0(uint32_t) {}

void gpu_write_gp1(uint32_t) {}

void gpu_set_gp0_source(int32_t) {}
