// CD speed control beyond the divisor: warm routes (a configured sequence of
// set-location targets read at a fixed number of sectors per frame), the
// host's load queries and the boost after a save-state load that pulls the
// drive's pending deadlines close.
//
// Main thread only.
#pragma once
#include <cstdint>

// Adds a route: arm LBA, its entry LBAs (1..64), sectors per 564,480-cycle
// frame (clamped to 1..4,096). Dropped silently beyond 16 routes, with no or
// too many entries, a null list or a negative arm LBA. Registering switches
// matching on and resets the matcher.
void cdrom_register_warm_route(int arm_lba, const int* entry_lbas, uint32_t entry_count, int rate);
// Switches matching on or off (off resets the matcher, routes stay); returns
// 1 when on.
int cdrom_warm_route_set_enabled(int enabled);

// The matcher's state and counters, for diagnostics and tests.
struct CdWarmRouteStats {
  int configured, enabled, routes;
  int armed, armed_lba, active, active_index, next, last_lba;
  uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
  // The active route when its index is valid, else the first registered
  // one: arm LBA, entry count and rate (-1, 0, 0 without routes).
  int route_arm_lba, route_entries, route_rate;
};
CdWarmRouteStats cdrom_warm_route_stats();

// 1 while an XA stream plays, or a read stream runs with any of mode bits
// 3, 5, 6 set, as movie streams are read.
int cdrom_fmv_stream_pending();
// 1 while the drive delivers data sectors (a read stream, no XA stream).
int cdrom_data_read_active();
// 1 while the game is loading from the disc: 0 during an XA stream, 1 while
// reading and for 30 frames after the newest read burst.
int cdrom_load_in_progress();

// Arms the boost after a save-state load: for 180 vblanks every pending
// deadline further than 4,096 cycles away is moved to 4,096 cycles away.
// XA streams keep their timing. PSX_POST_LOAD_PROBE=1 logs what moved.
void cdrom_accelerate_after_savestate();
// One vblank of the boost.
void cdrom_savestate_boost_vblank();
// 1 while the boost lasts and the drive still works on a load.
int cdrom_savestate_cd_wait_active();
int cdrom_savestate_boost_vblanks_remaining();
