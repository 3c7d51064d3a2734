// Interpreter diagnostics commands of the debug server and the freeze dump's
// dirty-block section.
#pragma once
#include <cstdint>
#include <cstdio>

#include "debug/debug_server.h"

extern const DebugCommand g_debug_interp_commands[];

// "[", the interpreter's newest block record when one was written (and n is
// at least 1), "]"; nothing when f is null.
void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t n);
