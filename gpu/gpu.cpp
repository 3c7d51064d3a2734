// GPU core and widescreen engine. Least form: see gpu/gpu.h.
#include "gpu/gpu.h"

uint32_t ws_gte_count = 0;

void psx_ws_note_gte_project(uint32_t count) { ws_gte_count += count; }
