// The guest kernel's log ring, shown to the user: every line the BIOS or
// the game writes through putchar/printf is printed to stderr as
// "kestrovan guest: " + line. The GPU's vblank tick pumps it, so the lines
// appear at most once per vblank. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Where the ring sits in guest RAM (physical) and its header's magic.
constexpr uint32_t GUEST_LOG_RING_PHYS = 0x9000;
constexpr uint32_t GUEST_LOG_RING_MAGIC = 0x474F4C4B;  // "KLOG"
// A line longer than this is printed in pieces of this length.
constexpr size_t GUEST_LOG_LINE_MAX = 256;

// Receives each finished line, without its newline.
using GuestLogSink = void (*)(const char* line, size_t len);

// Prints the lines written since the last pump. Bytes overwritten before
// they were pumped are lost (the line they belonged to is cut). A ring
// that was restarted (reset, a loaded state) is followed from its new head.
void guest_log_pump();
// Forgets what was seen and any part of a line held back.
void guest_log_reset();
// Null puts back the stderr sink.
void guest_log_set_sink(GuestLogSink sink);
