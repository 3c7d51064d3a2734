// Lockstep switches. Least form: see core/lockstep.h.
#include "core/lockstep.h"

int32_t g_ls_replay_active = 0;
int32_t g_ls_mode = 0;
int32_t g_ls_suppress_record = 0;
