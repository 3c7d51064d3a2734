// Input helpers the start-up provides to the host input layer: the radial
// stick conversion and the mods' registration of a pad presentation policy.
#pragma once
#include <cstdint>

#include "frontend/psx_stick.h"
#include "host/pad_sampling.h"

// Stores a mod's presentation policy for pad `player_index` (0 or 1). Returns
// 1, or 0 with a message for an index above 1, a null callback or an initial
// mode other than 1 or 2.
int psx_mod_set_controller_presentation_policy(uint32_t player_index, PadPolicyCallback callback,
                                               uint32_t initial_mode, uint32_t config_capable);
