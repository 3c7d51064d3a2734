// Control, CPU, memory and input commands of the debug server, and the
// getters through which the host's pad sampling takes the injected input.
#pragma once
#include <cstdint>

#include "debug/debug_server.h"

extern const DebugCommand g_debug_control_commands[];

// Once per sampled frame: the forced pad word, or -1 for none. Advances the
// input route (while it plays) or the countdown of a timed press.
int32_t debug_server_get_input_override();
// 1 with the forced stick bytes in *out (lx lowest, then ly, rx, ry) while a
// stick override is set; 0 otherwise (*out unchanged).
int32_t debug_server_get_axis_override(uint32_t* out);
// 1 while the turbo flag is set.
int32_t debug_server_turbo_enabled();

// True once after quit has replied; the server then ends the process.
bool debug_control_take_quit();
// Tests: the injection and turbo state as at process start.
void debug_control_reset_for_test();
