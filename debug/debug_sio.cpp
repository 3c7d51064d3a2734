// Serial-port commands.
#include "debug/debug_reply.h"
#include "debug/debug_server.h"

const DebugCommand g_debug_sio_commands[] = {
    {nullptr, nullptr},
};

void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}

void debug_server_freeze_dump_sio_pc_json(FILE* f, uint32_t) {
  if (f) std::fputs("[]", f);
}
