// The GPU's register ports as the memory bus routes them, and the GPU-core
// services other subsystems call.
//
// Least form until the GPU core is built: no command is executed, GPUREAD
// reads 0 and GPUSTAT reads the status of an idle GPU after reset (display
// off, ready for commands and DMA). The GTE's projection note only sums the
// projected vertices (there is no frame counter to split them by frame yet).
#pragma once
#include <cstdint>

// GPUREAD (word reads of 0x1F801810).
uint32_t gpu_read_gpuread();
// GPUSTAT (word reads of 0x1F801814).
uint32_t gpu_read_gpustat();
// GP0 command port (word stores to 0x1F801810).
void gpu_write_gp0(uint32_t word);
// GP1 control port (word stores to 0x1F801814).
void gpu_write_gp1(uint32_t word);
// Guest address the next GP0 word comes from; -1 means unknown.
void gpu_set_gp0_source(int32_t addr);

// Whether the GP0 primitive now being executed belongs to the backdrop, for
// the renderers' wide-surface stretch: 0 no, 1 stretched across the margins,
// 2 stretched at its edges only.
int psx_ws_prim_in_backdrop();

// Projected vertices counted by psx_ws_note_gte_project.
extern uint32_t ws_gte_count;
// Called by the GTE before every RTPS (count 1) and RTPT (count 3) outside
// its replay sandbox.
void psx_ws_note_gte_project(uint32_t count);
