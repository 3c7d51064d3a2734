// Input helpers the start-up provides to the host input layer: the radial
// stick conversion and the mods' registration of a pad presentation policy.
#pragma once
#include <cstdint>

#include "host/pad_sampling.h"

// Converts a stick vector to two DualShock bytes (0x80 centre). Inside the
// deadzone (or with a deadzone above 32766) the stick is centred; beyond it
// the length is rescaled from [deadzone, 32767] to [min_outer, 32767] so that
// the first step out of the deadzone already reaches `min_outer`.
void psx_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int min_outer, uint8_t* out_x, uint8_t* out_y);

// Stores a mod's presentation policy for pad `player_index` (0 or 1). Returns
// 1, or 0 with a message for an index above 1, a null callback or an initial
// mode other than 1 or 2.
int psx_mod_set_controller_presentation_policy(uint32_t player_index, PadPolicyCallback callback,
                                               uint32_t initial_mode, uint32_t config_capable);
