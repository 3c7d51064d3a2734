// Save states as the execution core sees them.
//
// Least form until save states are built: no save or load is ever staged, so
// the safe-point poll does nothing.
#pragma once
#include <cstdint>

struct CPUState;

// Performs a staged save or load at a safe point whose resume pc is pc.
void savestate_poll(CPUState* ctx, uint32_t pc);

// Writes the boot-state capture armed by the start-up, once, at the game
// start. Least form: nothing arms a capture, so nothing is written.
void boot_state_trigger_capture(CPUState* ctx);
