// Read, I/O, PC, cycle and register probes of the debug server: the I/O read
// and write traces (no recorder: their rings are never allocated), the RAM
// read watch feeding the one-frame recorder, the PC probe, the cycle watch,
// the probe and saved-register traces (no writer) and the readers of the
// core's stack-domain and interrupt-context rings.
#pragma once
#include <cstdint>

// Server start: the two built-in read-trace ranges, PSX_READ_WATCH
// ("lo,hi" RAM offsets: arms the read watch), PSX_QZ_INTRO_PROBE and
// PSX_PC_PROBE (arm the PC probe; "kestrovan: pc_probe armed (%d pcs)").
void debug_probe_on_server_start();
// Adds the PCs of a list (',', blank, tab or line feed between them;
// automatic base; masked with 0x1FFFFFFF; 0 and repeats skipped; at most 16
// slots) to the PC probe.
void pc_probe_parse_list(const char* text);
// One cycle-watch observation of a guest pc at the current cycle count.
void debug_server_cyc_observe_pc(uint32_t pc, uint64_t now);
// Empty hooks without callers.
void debug_server_log_probe();
void debug_server_cyc_observe();
// Tests: the probe family as at process start.
void debug_probe_reset_for_test();
