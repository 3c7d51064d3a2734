#include "host/host_loop.h"

uint64_t s_frame_count = 0;
int32_t g_plp_cycle_diag = 0;
