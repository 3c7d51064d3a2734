// The lockstep verifier's switches as the clock, the poll point and the
// memory bus read them.
//
// Least form until the lockstep verifier is built: it never records or
// replays.
#pragma once
#include <cstdint>

// Nonzero while a lockstep replay runs (device time is then frozen).
extern int32_t g_ls_replay_active;
// Lockstep mode: 0 off, else recording or replaying.
extern int32_t g_ls_mode;
// Raised while the poll point runs, so that the verifier records nothing.
extern int32_t g_ls_suppress_record;
