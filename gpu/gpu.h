// The GPU core and the widescreen engine: the services the GTE calls.
//
// Least form until the widescreen engine is built: the projection note only
// sums the projected vertices (there is no frame counter to split them by
// frame yet).
#pragma once
#include <cstdint>

// Projected vertices counted by psx_ws_note_gte_project.
extern uint32_t ws_gte_count;

// Called by the GTE before every RTPS (count 1) and RTPT (count 3) outside
// its replay sandbox.
void psx_ws_note_gte_project(uint32_t count);
