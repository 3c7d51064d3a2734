// Least behaviour of GPU-core services whose own code is not written yet.
// Each definition here goes when the real one arrives in gpu.cpp.
#include "gpu/gpu.h"
#include "gpu/gpu_ws_backdrop.h"

// Without the widescreen engine no primitive is part of a backdrop.
int psx_ws_prim_in_backdrop() { return 0; }

// Without sprite tags no packet is recorded as a world sprite.
void psx_ws_sprite_tag(CPUState*) {}
