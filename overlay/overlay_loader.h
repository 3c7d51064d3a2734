// The overlay loader's hooks on the memory bus.
//
// Least form until native overlays are built: no native module ever runs, so
// no cycle flush is pending and the shadow comparison never watches I/O.
#pragma once
#include <cstdint>

// The running native module's cycle flush; null outside native overlay code.
// The memory bus calls it before every store.
extern void (*g_overlay_flush_pending_cycles)();
// 1 while the shadow comparison wants I/O accesses counted; the bus adds it
// to its hit counter at every I/O access.
extern int g_shadow_mmio_watch;
