// Stick position to the two analog bytes an emulated DualShock reports.
#pragma once
#include <cstdint>

// Converts a stick vector to two DualShock bytes (0x80 centre), in double
// precision. Inside the radial deadzone (or with a deadzone above 32766) the
// stick is centred; beyond it the length is rescaled from [deadzone, 32767]
// to [min_outer, 32767] (min_outer clamped to 0..32767) so the first step out
// of the deadzone already reaches `min_outer`; the direction is kept. Each
// axis is rounded half away from zero and the byte is (v + 32768) >> 8.
// Null outputs are skipped.
void psx_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int min_outer, uint8_t* out_x, uint8_t* out_y);
