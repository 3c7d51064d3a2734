// Post-load probe flag. Least form: see host/post_load_probe.h.
#include "host/post_load_probe.h"

int32_t g_plp_cycle_diag = 0;
