/*
 * Keeps one mod-supplied pad policy per player in g_mod_controller_policy, checking the whole
 * request before the first write, so that a refused call leaves that player's earlier policy as it
 * was.
 */
#include "frontend/startup_input.h"

#include <cstdio>

int psx_mod_set_controller_presentation_policy(uint32_t player_index, PadPolicyCallback callback,
                                               uint32_t initial_mode, uint32_t config_capable) {
  if (player_index > 1 || !callback || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "kestrovan: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player_index, initial_mode);
    return 0;
  }
  PadPolicy& p = g_mod_controller_policy[player_index];
  p.callback = callback;
  p.initial_mode = int32_t(initial_mode);
  // Any nonzero value counts as capable and is stored as 1.
  p.config_capable = config_capable ? 1 : 0;
  return 1;
}
