// The guest kernel's log ring, shown to the user: every line the BIOS or
// the game writes through putchar/printf is printed to stderr as
// "kestrovan guest: " + line. The GPU's vblank tick pumps it; so does the
// kernel's store to GUEST_LOG_DRAIN_PHYS each time its head reaches a
// multiple of the ring's size, so a ring that fills between two vblanks
// loses nothing; and every exit of the program flushes it
// (guest_log_flush). Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Where the ring sits in guest RAM (physical) and its header's magic.
constexpr uint32_t GUEST_LOG_RING_PHYS = 0x9000;
constexpr uint32_t GUEST_LOG_RING_MAGIC = 0x474F4C4B;  // "KLOG"
// A store of any width here (in expansion region 2, where the console has
// nothing) pumps the ring at once.
constexpr uint32_t GUEST_LOG_DRAIN_PHYS = 0x1F802080;
// A line longer than this is printed in pieces of this length.
constexpr size_t GUEST_LOG_LINE_MAX = 256;

// Receives each finished line, without its newline.
using GuestLogSink = void (*)(const char* line, size_t len);

// Prints the lines written since the last pump. Bytes overwritten before
// they were pumped are lost (the line they belonged to is cut). A ring
// that was restarted (reset, a loaded state) is followed from its new head.
void guest_log_pump();
// Pumps, then prints a last line that has no newline yet: for the exits.
void guest_log_flush();
// Forgets what was seen and any part of a line held back.
void guest_log_reset();
// Null puts back the stderr sink.
void guest_log_set_sink(GuestLogSink sink);
