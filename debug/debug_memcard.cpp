// Memory-card commands.
#include "debug/debug_reply.h"
#include "debug/debug_server.h"

const DebugCommand g_debug_memcard_commands[] = {
    {nullptr, nullptr},
};
