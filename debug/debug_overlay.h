// Overlay, autocompile and load-acceleration commands of the debug server.
#pragma once
#include "debug/debug_server.h"

extern const DebugCommand g_debug_overlay_commands[];
