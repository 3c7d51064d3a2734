// The determinism self-check as the execution core sees it.
//
// Least form until the self-check is built: it is never enabled and its
// safe-point poll does nothing.
#pragma once
#include <cstdint>

struct CPUState;

// The self-check hook at safe points (snapshot and compare).
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);
// Whether the self-check is active.
int psx_selfcheck_enabled();
// Records the pad sample just stored for `slot`; nothing while the
// self-check is idle.
void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog);
