// The host loop's post-load probe as the execution core sees it.
//
// Least form until the host loop is built: the probe is never armed.
#pragma once
#include <cstdint>

// Set by the post-load probe while it wants the execution core's extra
// counters (the scheduler counts its runs in g_plp_svc_calls).
extern int32_t g_plp_cycle_diag;
