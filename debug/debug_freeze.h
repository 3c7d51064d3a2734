// Instruction-log freeze, capture settings, call/return watch, the one-shot
// dirty-code break and the capture-freeze frame of the debug server.
#pragma once
#include <cstdint>

struct CPUState;

// Runs the cycle-watch observation with pc, then tests the dirty-code break:
// 1 when it triggered (one shot: it disarms, capturing ra, a0-a3 and sp of
// ctx, zeros for a null ctx, and the frame), else 0. Nothing calls it yet.
int32_t debug_server_dirty_break_maybe_pause(uint32_t pc, CPUState* ctx);
// Frame number set by capture_freeze (0 none); nothing else reads it.
extern uint32_t g_capture_freeze_frame;
// Tests: the break and the capture frame as at process start.
void debug_freeze_reset_for_test();
