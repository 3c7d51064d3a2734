// VSync-query acceleration. Least form: see core/load_accel.h.
#include "core/load_accel.h"

int psx_vsync_query_hle_try(CPUState*, uint32_t) { return 0; }
