// Warm routes, load queries and the post-load boost of the CD-ROM drive.
#include "disc/cdrom_speed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/frame_counter.h"
#include "core/psx_devices.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"

using namespace cdrom_detail;

namespace cdrom_detail {
// Set together with s_warm_route_active_index when a route's first entry matches, and cleared with
// it by reset_matcher.
int s_warm_route_active;
}  // namespace cdrom_detail

namespace {

constexpr int kMaxRoutes = 16;
constexpr int kMaxEntries = 64;
constexpr int kFrameCycles = 564480;
// Shortest interval warm_route_interval returns; rates of 1,129 sectors per frame and more end up
// here, since 564,480 / 1,129 is below 500.
constexpr int kFloor = 500;
constexpr int kInvalidRouteInterval = 17640;  // a frame at 32 sectors
constexpr int kBoostVblanks = 180;
constexpr int kBoostCap = 4096;
constexpr uint32_t kLoadTailFrames = 30;

// Only the first count entries are meaningful. Registration keeps count in 1..64 and rate in
// 1..4,096, so entries[0] can be read and the rate divided by without a check.
struct WarmRoute {
  int arm_lba;
  int entries[kMaxEntries];
  int count;
  int rate;
};

WarmRoute s_warm_routes[kMaxRoutes];
int s_warm_routes_count;
int s_warm_route_configured, s_warm_route_enabled;
int s_warm_route_armed, s_warm_route_armed_lba = -1;
int s_warm_route_active_index = -1;
int s_warm_route_next, s_warm_route_last_lba = -1;
uint64_t s_warm_route_matches, s_warm_route_mismatches, s_warm_route_sectors, s_warm_route_consumer_waits,
    s_warm_route_consumer_wait_cycles;
int s_savestate_cd_boost_vblanks;

// Forgets the position within a route but keeps the registered routes, the enabled flag and the
// counters.
void reset_matcher() {
  s_warm_route_armed = 0;
  s_warm_route_armed_lba = -1;
  s_warm_route_active = 0;
  s_warm_route_active_index = -1;
  s_warm_route_next = 0;
  s_warm_route_last_lba = -1;
}

bool route_valid() { return s_warm_route_active_index >= 0 && s_warm_route_active_index < s_warm_routes_count; }

void mismatch_active() {
  ++s_warm_route_mismatches;
  reset_matcher();
}

bool probe_enabled() {
  const char* v = std::getenv("PSX_POST_LOAD_PROBE");
  return v && v[0] == '1';
}

// Pulls every pending deadline further than the cap in to now + cap. XA
// streams keep their physical timing.
void apply_caps(bool log) {
  const uint64_t c = now() + kBoostCap;
  if (pending.active && pending.due > c) {
    if (log) {
      // Cannot wrap, because the branch is entered only when the due time lies past the cap. The
      // printed value is then limited to what an int holds.
      const uint64_t old = pending.due - now();
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", pending.cmd,
                   int(std::min<uint64_t>(old, 0x7FFFFFFF)), kBoostCap);
    }
    pending.due = c;
  }
  // The read schedule exists both as a relative delay and as an absolute due time, so the two are
  // moved together; changing one alone would leave them disagreeing.
  if (cdrom_data_read_active() && read_delay > kBoostCap) {
    if (log) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", read_delay, kBoostCap);
    read_delay = kBoostCap;
    delivery_set_next_due(c);
  }
  if (cdrom_irq_present_due > c) cdrom_irq_present_due = c;
}

}  // namespace

namespace cdrom_detail {

void warm_route_reset_all() {
  std::memset(s_warm_routes, 0, sizeof s_warm_routes);
  s_warm_routes_count = 0;
  s_warm_route_configured = s_warm_route_enabled = 0;
  reset_matcher();
  s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
  s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
}

// Follows the set-location targets through idle, armed and active. With a route armed by 100 and
// entries 200 and 300, target 100 arms it, 200 activates it with next = 1, and 300 moves next to
// 2. The arm LBAs are tested first, so an arm target restarts the matcher even in the middle of a
// route, without counting a mismatch.
void warm_route_see_setloc(int x) {
  if (!s_warm_route_configured || !s_warm_route_enabled) return;
  for (int i = 0; i < s_warm_routes_count; ++i) {
    if (s_warm_routes[i].arm_lba != x) continue;
    reset_matcher();
    s_warm_route_armed = 1;
    s_warm_route_armed_lba = x;
    s_warm_route_last_lba = x;
    return;
  }
  if (s_warm_route_active) {
    if (x == s_warm_route_last_lba) return;  // the same target again
    if (!route_valid()) return mismatch_active();
    const WarmRoute& r = s_warm_routes[s_warm_route_active_index];
    // After the last entry next equals count, so the next different target ends the route through
    // mismatch_active, just as a wrong one does.
    if (s_warm_route_next < r.count && r.entries[s_warm_route_next] == x) {
      s_warm_route_last_lba = x;
      ++s_warm_route_next;
      return;
    }
    return mismatch_active();
  }
  if (s_warm_route_armed) {
    // Routes may share an arm LBA; the first entry then tells them apart, and of two that agree in
    // both the one registered first wins.
    for (int i = 0; i < s_warm_routes_count; ++i) {
      const WarmRoute& r = s_warm_routes[i];
      if (r.arm_lba != s_warm_route_armed_lba || r.entries[0] != x) continue;
      s_warm_route_active_index = i;
      ++s_warm_route_matches;
      s_warm_route_armed = 0;
      s_warm_route_armed_lba = -1;
      s_warm_route_active = 1;
      // Entry 0 has just been matched, so the next expected one is entry 1.
      s_warm_route_next = 1;
      s_warm_route_last_lba = x;
      return;
    }
    ++s_warm_route_mismatches;
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
  }
}


// Cycles between two sectors of the active route: rate 64 gives 564,480 / 64 = 8,820, while rate
// 2,000 gives 282 and is raised to 500.
int warm_route_interval() {
  if (!route_valid()) return kInvalidRouteInterval;
  return std::max(kFrameCycles / s_warm_routes[s_warm_route_active_index].rate, kFloor);
}

int warm_route_rate() {
  return route_valid() ? s_warm_routes[s_warm_route_active_index].rate : g_instant_max_per_frame;
}

void warm_route_note_sector() { ++s_warm_route_sectors; }

void warm_route_snapshot_capture(WarmRouteSnapshotPart* p) {
  *p = WarmRouteSnapshotPart{s_warm_route_armed,        s_warm_route_armed_lba, s_warm_route_active,
                             s_warm_route_active_index, s_warm_route_next,      s_warm_route_last_lba};
}

// The snapshot holds only an index into the route table, not the routes. They must be registered
// before the restore, both for the index to be valid and because registering resets the matcher.
// An active index outside the table leaves the matcher reset.
void warm_route_snapshot_restore(const WarmRouteSnapshotPart& p) {
  reset_matcher();
  if (p.active && (p.active_index < 0 || p.active_index >= s_warm_routes_count)) return;
  s_warm_route_armed = p.armed ? 1 : 0;
  s_warm_route_armed_lba = p.armed_lba;
  s_warm_route_active = p.active ? 1 : 0;
  s_warm_route_active_index = p.active ? p.active_index : -1;
  // May reach 64, one past the last slot; warm_route_see_setloc compares it with the route's count
  // before indexing.
  s_warm_route_next = std::clamp(p.next, 0, kMaxEntries);
  s_warm_route_last_lba = p.last_lba;
}

void warm_route_note_wait(uint32_t elapsed) {
  ++s_warm_route_consumer_waits;
  s_warm_route_consumer_wait_cycles += elapsed;
}

}  // namespace cdrom_detail

void cdrom_register_warm_route(int arm_lba, const int* entry_lbas, uint32_t entry_count, int rate) {
  psx_devices_changed();
  if (entry_count < 1 || entry_count > uint32_t(kMaxEntries) || !entry_lbas || arm_lba < 0 ||
      s_warm_routes_count >= kMaxRoutes)
    return;
  // The slot is taken only after the checks above, so a refused route leaves the table and the
  // matcher as they were.
  WarmRoute& r = s_warm_routes[s_warm_routes_count++];
  r.arm_lba = arm_lba;
  std::copy(entry_lbas, entry_lbas + entry_count, r.entries);
  r.count = int(entry_count);
  r.rate = std::clamp(rate, 1, 4096);
  s_warm_route_configured = 1;
  s_warm_route_enabled = 1;
  reset_matcher();
}

int cdrom_warm_route_set_enabled(int enabled) {
  s_warm_route_enabled = enabled ? 1 : 0;
  if (!enabled) reset_matcher();
  return s_warm_route_enabled;
}

CdWarmRouteStats cdrom_warm_route_stats() {
  CdWarmRouteStats s{};
  s.configured = s_warm_route_configured;
  s.enabled = s_warm_route_enabled;
  s.routes = s_warm_routes_count;
  s.armed = s_warm_route_armed;
  s.armed_lba = s_warm_route_armed_lba;
  s.active = s_warm_route_active;
  s.active_index = s_warm_route_active_index;
  s.next = s_warm_route_next;
  s.last_lba = s_warm_route_last_lba;
  s.matches = s_warm_route_matches;
  s.mismatches = s_warm_route_mismatches;
  s.sectors = s_warm_route_sectors;
  s.consumer_waits = s_warm_route_consumer_waits;
  s.consumer_wait_cycles = s_warm_route_consumer_wait_cycles;
  const WarmRoute* r = route_valid() ? &s_warm_routes[s_warm_route_active_index]
                       : s_warm_routes_count > 0 ? &s_warm_routes[0]
                                                 : nullptr;
  s.route_arm_lba = r ? r->arm_lba : -1;
  s.route_entries = r ? r->count : 0;
  s.route_rate = r ? r->rate : 0;
  return s;
}

int cdrom_fmv_stream_pending() {
  if (cdrom_xa_stream_active()) return 1;
  return reading && (mode_reg & 0x68) ? 1 : 0;
}

int cdrom_data_read_active() { return reading && !cdrom_xa_stream_active() ? 1 : 0; }

int cdrom_load_in_progress() {
  if (cdrom_xa_stream_active()) return 0;
  if (reading) return 1;
  CdReadBurst b;
  if (cdrom_get_bursts(&b, 1) != 1) return 0;
  // A burst that ended in frame 100 counts as loading up to and including frame 130. The sum is
  // made in 64 bits so that it cannot wrap for a late frame number.
  return uint64_t(b.end_frame) + kLoadTailFrames >= uint32_t(s_frame_count) ? 1 : 0;
}

// Call it once the restored deadlines are in place: it caps them at once, and the vblank calls
// then cap those set later.
void cdrom_accelerate_after_savestate() {
  psx_devices_changed();
  const bool log = probe_enabled();
  s_savestate_cd_boost_vblanks = kBoostVblanks;
  apply_caps(log);
  if (log)
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kBoostCap);
}

void cdrom_savestate_boost_vblank() {
  psx_devices_changed();
  if (s_savestate_cd_boost_vblanks <= 0) return;
  apply_caps(false);
  --s_savestate_cd_boost_vblanks;
}

// A command counts only while its due time is still ahead; a data read counts for as long as it
// runs.
int cdrom_savestate_cd_wait_active() {
  if (s_savestate_cd_boost_vblanks <= 0) return 0;
  if (pending.active && pending.due > now()) return 1;
  return cdrom_data_read_active();
}

int cdrom_savestate_boost_vblanks_remaining() { return s_savestate_cd_boost_vblanks; }
