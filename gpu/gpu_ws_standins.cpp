// Least behaviour of the widescreen engine state that the GPU core reads.
// Each definition here goes when the widescreen engine's own arrives: the
// mode starts off, reveal clearing off, and without native-wide drawing
// there is no wide surface to re-target.
#include "gpu/gpu_state.h"

int32_t ws_mode = 0;
int32_t ws_clear_reveal = 0;
int64_t s_ws_fmv_frame_cache = -1;
int32_t s_ws_fmv_cached = 0;

int ws_nw_sync_target() { return 0; }
