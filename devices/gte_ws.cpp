// The GTE's widescreen, geometry-correction and precision entry points:
// the screen-X compression and dome settings, the SZ3 statistics and the
// dome probe, the geometry-correction cache, the speculative sections and
// the precise NCLIP sign. The hooks the perspective transform calls are in
// gte_internal.h.
#include "devices/gte.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "devices/gte_internal.h"
#include "devices/pgxp.h"
#include "gpu/gpu.h"

using namespace gte_detail;

namespace gte_detail {

// Screen-X compression factor, far-depth suppression and dome expansion.
int64_t s_ws_xnum = 1, s_ws_xden = 1;
int s_ws_suppress = 0;
// Depths at or above this count as far, both for the suppression and for the dome expansion.
int s_ws_far_threshold = 900;
int s_ws_dome_on = 0;
int64_t s_ws_dome_num = 1, s_ws_dome_den = 1;
uint32_t s_ws_dome_call_sites[32];
int s_ws_dome_call_sites_n = 0;
// SZ3 statistics since the last read.
int s_ws_sz_min = 2147483647, s_ws_sz_max = 0, s_ws_sz_n = 0, s_ws_sz_far = 0;

// Dome probe: far projections counted by the issuing code's return address.
int s_dome_probe_on = 0;
int s_dome_probe_thr = 4000;
DomeProbeBucket s_dome_probe[48];

// Geometry-correction cache: the precise 16.16 screen position of every
// packed screen word projected in the current generation.
int s_geom_enabled = 0;
GeomCell* s_geom_cache = nullptr;
// Starts at 1 because the zero-filled cells carry generation 0 and must read as not recorded.
uint32_t s_geom_generation = 1;
uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

// Speculative sections and their deferred invalidation.
int s_speculative_depth = 0;
int s_speculative_timeline_invalidated = 0;

// The last NCLIP and its precise sign.
int32_t s_nclip_last_native = 0;
int s_nclip_last_precise_valid = 0;
int s_nclip_last_precise_sign = 0;
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;

}  // namespace gte_detail

namespace {

// Empties the cache without touching its cells, since a cell counts only if its generation
// matches. When the counter wraps to 0 the cells are really cleared, or very old ones would match
// again.
void geom_generation_step() {
  if (++s_geom_generation != 0) return;
  if (s_geom_cache) std::memset(s_geom_cache, 0, sizeof(GeomCell) * kGeomCells);
  s_geom_generation = 1;
}

}  // namespace

// ---- Widescreen, geometry-correction and precision entry points ---------------------

void gte_set_display_aspect(int num, int den) {
  if (num > 0 && den > 0) {
    // The factor is 4:3 divided by the display aspect. For 16:9, a = 36 and b = 48 reduce to 3/4;
    // for 4:3 both are 12, giving 1/1, which ws_scale_x treats as no compression.
    const int64_t a = 4 * int64_t(den), b = 3 * int64_t(num), g = std::gcd(a, b);
    s_ws_xnum = a / g;
    s_ws_xden = b / g;
  } else {
    s_ws_xnum = s_ws_xden = 1;
  }
}

int gte_ws_set_suppress(int on) { return s_ws_suppress = on != 0; }

void gte_ws_set_far_threshold(int sz) { s_ws_far_threshold = sz; }
int gte_ws_get_far_threshold() { return s_ws_far_threshold; }

// Reading also resets the statistics, whichever pointers are null. The minimum is reported as 0
// when there were no samples, instead of its starting value.
void gte_ws_get_sz_stats(int* min, int* max, int* count, int* far) {
  if (min) *min = s_ws_sz_n ? s_ws_sz_min : 0;
  if (max) *max = s_ws_sz_max;
  if (count) *count = s_ws_sz_n;
  if (far) *far = s_ws_sz_far;
  s_ws_sz_min = 2147483647;
  s_ws_sz_max = s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int on, int num, int den) {
  s_ws_dome_on = on != 0;
  const int64_t a = 4 * int64_t(den), b = 3 * int64_t(num);
  // The inverse of the compression factor, accepted only when it widens: 16:9 gives 48/36, while
  // 4:3 or narrower falls back to 1/1 and dome_test returns x unchanged.
  if (a > 0 && a < b) {
    s_ws_dome_num = b;
    s_ws_dome_den = a;
  } else {
    s_ws_dome_num = s_ws_dome_den = 1;
  }
}

void gte_ws_configure_dome_sites(const uint32_t* addresses, int n) {
  // The count is held to the 32 slots, and a null list removes all sites. The mask matches the one
  // ws_scale_x applies to the return address less 8.
  n = addresses ? std::clamp(n, 0, 32) : 0;
  for (int i = 0; i < n; ++i) s_ws_dome_call_sites[i] = addresses[i] & 0x1FFFFFFF;
  s_ws_dome_call_sites_n = n;
}

void gte_dome_probe(int on, int threshold) {
  s_dome_probe_on = on != 0;
  if (threshold > 0) s_dome_probe_thr = threshold;
  // Switching the probe on starts with empty buckets; switching it off keeps them for
  // gte_dome_probe_dump. A threshold of 0 or less leaves the old one.
  if (on) std::memset(s_dome_probe, 0, sizeof s_dome_probe);
}

int gte_dome_probe_dump(uint32_t* addresses, uint32_t* counts, int32_t* max_sz, int n) {
  int out = 0;
  for (const DomeProbeBucket& b : s_dome_probe) {
    if (out >= n) break;
    if (b.count == 0) continue;
    if (addresses) addresses[out] = b.addr;
    if (counts) counts[out] = b.count;
    if (max_sz) max_sz[out] = b.max_sz;
    ++out;
  }
  return out;
}

void gte_geometry_correction_set(int on) {
  s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
  s_geom_enabled = 0;
  if (on) {
    // Allocated once, zero-filled, and kept until the process ends.
    if (!s_geom_cache) s_geom_cache = static_cast<GeomCell*>(std::calloc(kGeomCells, sizeof(GeomCell)));
    // If the allocation failed, the correction stays off.
    s_geom_enabled = s_geom_cache ? 1 : 0;
  }
  // Positions recorded before the switch are dropped in either direction.
  geom_generation_step();
  gpu_pgxp_rederive_enable();
}

int gte_geometry_correction_enabled() { return s_geom_enabled; }
int gte_geometry_correction_hits() { return int(s_geom_hits); }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale, uint32_t* ambiguous) {
  if (lookups) *lookups = s_geom_lookups;
  if (hits) *hits = s_geom_hits;
  if (stale) *stale = s_geom_miss_unrec;
  if (ambiguous) *ambiguous = s_geom_miss_ambig;
}

int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y) {
  if (s_speculative_depth || !s_geom_enabled || !s_geom_cache) return 0;
  const int32_t sx = int16_t(word), sy = int16_t(word >> 16);
  // Keeps the index inside the table. record_precise skips the outermost rows and columns, where
  // limited coordinates land, so looking those up counts as an unrecorded miss.
  if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
  ++s_geom_lookups;
  const GeomCell& c = s_geom_cache[geom_index(sx, sy)];
  if (c.generation != s_geom_generation) {
    ++s_geom_miss_unrec;
    return 0;
  }
  // Different precise positions fell on this same screen word within the generation, so neither
  // can be chosen.
  if (c.ambiguous) {
    ++s_geom_miss_ambig;
    return 0;
  }
  ++s_geom_hits;
  if (x) *x = c.x;
  if (y) *y = c.y;
  return 1;
}

void gte_precision_timeline_invalidate() {
  pgxp_invalidate_all();
  // Within a speculative section the cache step is only noted; the outermost
  // gte_precision_speculative_end carries it out.
  if (s_speculative_depth)
    s_speculative_timeline_invalidated = 1;
  else
    geom_generation_step();
}

void gte_precision_speculative_begin() {
  // Sections nest, and only the outermost begin clears the pending mark, so an invalidation noted
  // at an outer level survives inner ones.
  if (s_speculative_depth++ == 0) s_speculative_timeline_invalidated = 0;
  pgxp_suppress_begin();
}

void gte_precision_speculative_end() {
  // An end without a begin is ignored before pgxp_suppress_end is called, which keeps the two
  // suppress calls paired.
  if (s_speculative_depth == 0) return;
  pgxp_suppress_end();
  if (--s_speculative_depth == 0 && s_speculative_timeline_invalidated) {
    s_speculative_timeline_invalidated = 0;
    geom_generation_step();
  }
}

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_store_word(uint32_t addr, uint32_t gte_register) {
  // Registers 12 to 15 are the screen coordinates SXY0, SXY1, SXY2 and SXYP; stores of other
  // registers are passed over.
  if (s_gte_replay_sandbox || gte_register < 12 || gte_register > 15) return;
  pgxp_store_gte_reg(addr, gte_register);
}

void gte_precision_invalidate_word(uint32_t) {}

int gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (s_speculative_depth) return 0;
  return pgxp_load_precise_word(addr, word, x, y, z);
}

int gte_nclip_precise_bltz(uint32_t value) {
  // The precise sign is used only while the tested value equals the last native MAC0. With a
  // native 0 and a precise sign of -1 the branch is taken, though bit 31 alone would say no.
  if (s_nclip_last_precise_valid && value == uint32_t(s_nclip_last_native)) return s_nclip_last_precise_sign < 0;
  return int(value >> 31);
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
  if (hits) *hits = s_nclip_precise_hits;
  if (fallbacks) *fallbacks = s_nclip_fallbacks;
  if (disagreements) *disagreements = s_nclip_disagreements;
}

// No trace rings are kept: the debug server's queries find them empty.
uint64_t gte_rtp_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_ring_total() { return 0; }

namespace {
// Leaves an empty string when there is room for the terminator and reports a length of 0.
int empty_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  return 0;
}
}  // namespace

int gte_rtp_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_latch_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_intpl_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_fstat_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
