// The overlay loader's tables as the rest of the overlay folder (dispatch,
// diagnostics, publication) and the tests see them: the cache index, the
// lazy index of every indexed manifest function and the registered
// candidates, with their capacities.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "overlay/overlay_module.h"

namespace platform {
struct SharedLibrary;
}

inline constexpr int kOverlayCacheIdxCap = 4096;
inline constexpr int kOverlayLazyCap = 65536;
inline constexpr int kOverlayLazyBuckets = 65536;
inline constexpr int kOverlayLazyLinkCap = 524288;
inline constexpr int kOverlayCandCap = 32768;
inline constexpr int kOverlayIdxSlots = 65536;
inline constexpr int kOverlayRangeLinkCap = 262144;
inline constexpr int kOverlayMaxDlls = 4096;
inline constexpr int kOverlayMaxLoadedPaths = 4096;
inline constexpr int kOverlayMaxLoadedPairs = 4096;
inline constexpr int kOverlayPathMax = 768;
inline constexpr int kOverlayRamPages = 512;
inline constexpr uint32_t kOverlayHashMul = 0x9E3779B1u;

// The bucket (lazy index) or the first slot probed (address index) of a
// physical address.
inline uint32_t overlay_addr_hash(uint32_t phys) { return (phys * kOverlayHashMul) & 0xFFFFu; }

// 1 when the physical address lies in one of the n ranges (their starts
// taken as physical).
inline bool overlay_ranges_contain(const uint32_t* starts, const uint32_t* lens, int n, uint32_t phys) {
  for (int r = 0; r < n; ++r)
    if (phys - (starts[r] & 0x1FFFFFFFu) < lens[r]) return true;
  return false;
}

// A bounded JSON text in a caller buffer: add() never writes past size - 1
// and keeps the text terminated; room() is what is left.
struct BoundedText {
  char* buf;
  int size;
  int len = 0;
  BoundedText(char* b, int s) : buf(b), size(s > 0 ? s : 0) {
    if (buf && size > 0) buf[0] = 0;
  }
  int room() const { return size - len; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!buf || room() <= 1) return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf + len, static_cast<size_t>(room()), format, ap);
    va_end(ap);
    if (n > 0) len += n < room() ? n : room() - 1;
  }
  // A record goes in whole or not at all, leaving `reserve` bytes for the
  // closing text: false when it did not fit.
  bool add_whole(int reserve, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char one[768];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(one, sizeof one, format, ap);
    va_end(ap);
    if (!buf || n <= 0 || n >= static_cast<int>(sizeof one) || n + reserve >= room()) return false;
    std::memcpy(buf + len, one, static_cast<size_t>(n) + 1);
    len += n;
    return true;
  }
};

// One module file found in a cache directory.
struct OverlayCacheEntry {
  uint32_t region;       // first hex group of the file name
  uint32_t crc_key;      // second hex group
  uint64_t mtime;        // last modification, ns since the epoch
  int32_t funcs;         // functions in the manifest, 0 when it did not parse
  int32_t indexed;       // of those, placed in the lazy index
  uint8_t tier;          // 2 gcc, 1 tcc
  uint8_t has_manifest;  // the manifest parsed at the last scan
  uint8_t load_failed;   // an on-demand load failed; never tried again
  int32_t bios_resident; // the resident marker is present
  int32_t suppressed;    // refused for lack of candidate slots; never loaded
  char path[kOverlayPathMax];
};

// One indexed manifest function.
struct OverlayLazyEntry {
  int32_t ci;  // its module's cache entry
  OverlayManifestFunc func;
  uint32_t val_gen;     // page-generation sum at the last CRC computation
  uint8_t match_state;  // 255 not validated yet, 0 matched RAM, 1 did not
  int32_t hash_next;    // next entry of the same bucket, -1 at the end
  int32_t bundle_next;  // next entry of the same module, -1 at the end
};

enum : int32_t { OVERLAY_CAND_VALID = 0, OVERLAY_CAND_STALE = 1, OVERLAY_CAND_BLACKLISTED = 2 };

// One registered native function.
struct OverlayCandidate {
  uint32_t addr;  // physical entry
  OverlayFuncFn fn;
  uint32_t range_start[kOverlayMaxRanges];  // physical
  uint32_t range_len[kOverlayMaxRanges];
  int32_t nranges;
  uint32_t crc;
  uint32_t val_gen;
  int32_t state;
  int32_t dll;  // owner: the module's flush slot
  uint8_t tier;
  int32_t next;  // next candidate of the same address, -1 at the end
  uint32_t diff_passes;
  int32_t device_touch;
};

// A module registered completely, kept to recognise a second copy of it.
struct OverlayLoadedPair {
  uint64_t pair_id;
  OverlayManifestFunc* records;
  int count;
  int tier;
  int provenance;
};

// --- Loading (module loading and candidate registration) -------------------

// Loads one module and registers its functions: the number registered (> 0),
// -1 for a second copy of a registered pair, 0 when it was refused. A given
// library handle is taken over (released on refusal).
int load_one_dll(const char* path, platform::SharedLibrary* preloaded);
// Index of an identical registered pair, or -1.
int loaded_pair_find(int tier, int provenance, uint64_t pair_id, const OverlayManifestFunc* records, int count);
// 1 when the cache entry is (or now becomes) suppressed for lack of slots.
int cache_entry_suppress_for_shortfall(int entry, int demand);
// Formats a message into the last-message buffer, replacing the one before.
void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 when the path is one of the loaded paths (compared without case, '/'
// and '\\' equal).
int overlay_loader_path_loaded(const char* path);
int overlay_loader_loaded_path_count();
// 1, with the "LOADED-DLL TABLE FULL" message naming `path`, when no more
// paths can be loaded; else 0.
int overlay_loader_refuse_when_paths_full(const char* path);
// The cache root the loader was started with (as given).
std::string overlay_loader_cache_root();
// Its final path, computed at first need (safe off the main thread); "" when
// it does not canonicalize.
std::string overlay_loader_canonical_cache_root();

// --- Views of the tables -------------------------------------------------------

int overlay_loader_is_active();
int overlay_cache_entry_count();
const OverlayCacheEntry* overlay_cache_entry(int i);
int overlay_lazy_count();
const OverlayLazyEntry* overlay_lazy_entry(int i);
int overlay_lazy_overflow();
int overlay_lazy_link_count();
// First entry of the bucket of phys / of a module's bundle, -1 when none.
int overlay_lazy_bucket_head(uint32_t phys);
int overlay_lazy_bundle_head(int ci);
// The entries linked to a 4 KiB page, in insertion order: up to n into out;
// returns how many the page has.
int overlay_lazy_page_entries(int page, int32_t* out, int n);
// 1 when an indexed function or a registered candidate begins at the
// word-aligned RAM offset.
int overlay_exact_entry_bit(uint32_t phys);
uint32_t overlay_lazy_loader_gen();

int overlay_cand_count();
const OverlayCandidate* overlay_cand(int i);
// First candidate of the address's chain (best tier, newest first), -1.
int overlay_cand_first(uint32_t phys);
int overlay_cand_page_entries(int page, int32_t* out, int n);
int overlay_range_index_overflow();
uint32_t overlay_range_candidate_generation();
int overlay_loader_dll_count();
int overlay_loader_pair_count();

struct OverlayLoadCounters {
  uint64_t cand_overflow;
  uint32_t no_manifest;
  uint32_t pair_aliases;
  uint64_t load_us_last;
  uint64_t load_us_max;
  uint64_t load_us_total;
};
OverlayLoadCounters overlay_loader_load_counters();

// The options read from the environment at start, for the parts that act on
// them.
struct OverlayLoaderEnv {
  int perf_diag;        // PSX_RUNTIME_PERF_DIAG: hot-native table on
  int image_warm;       // PSX_OVERLAY_IMAGE_WARM (default on)
  uint64_t warm_not_before_us;  // the warm-up loads nothing before this time
  uint32_t irq_budget;  // PSX_OVERLAY_IRQ_BUDGET, 0 = none
  int irq_no_cdrom;
  int irq_defer_cdrom;
  int irq_post_pump;
  int diff_addr_set;
  uint32_t diff_addr;
};
const OverlayLoaderEnv& overlay_loader_env();
// The loader's clock (replaceable by tests) in microseconds.
uint64_t overlay_loader_now_us();

// Writable views for the dispatcher, and the valid count it keeps.
OverlayCandidate* overlay_cand_mut(int i);
OverlayLazyEntry* overlay_lazy_entry_mut(int i);
OverlayCacheEntry* overlay_cache_entry_mut(int i);
void overlay_valid_count_add(int delta);
// The cycle flush of a module's owner slot, null for none.
OverlayFlushCyclesFn overlay_dll_flush(int owner);
// Page links without copying: the first link of a page, the next link, the
// entry (lazy index) or candidate a link names; -1 ends a walk.
int overlay_lazy_page_link_head(int page);
int overlay_lazy_page_link_next(int link);
int overlay_lazy_page_link_entry(int link);
int overlay_cand_page_link_head(int page);
int overlay_cand_page_link_next(int link);
int overlay_cand_page_link_entry(int link);

// --- Dispatch --------------------------------------------------------------------

int try_load_region(uint32_t phys);
int overlay_find_by_range(uint32_t phys);
// The dispatcher's remembered state: the miss cache (emptied when a
// generation it is keyed by wraps), the probed-region list (emptied by a
// rescan or a cleared miss state) and the range lookup cache.
void overlay_dispatch_clear_miss_cache();
void overlay_dispatch_forget_probed();
void overlay_dispatch_reset_range_cache();
// The probed region bases: up to n into out; returns how many there are.
int overlay_dispatch_probed_regions(uint32_t* out, int n);

struct OverlayDispatchCounters {
  uint64_t native;          // dispatches that ran natively
  uint64_t interpreted;     // dispatches answered 0
  uint64_t gen_shortcuts;   // validations saved by the page-generation sum
  uint32_t crc_computations;
  uint32_t crc_misses;
  uint32_t invalidations;   // valid -> stale
  uint32_t revalidations;   // stale -> valid on the exact path
  uint64_t stale_passed;
  uint64_t would_run;       // valid but native execution gated off
  uint64_t block_hits;
  uint64_t diff_refusals;
  uint64_t native_calls;
  uint32_t last_crc;
  int module_file_found;
  uint32_t selfmod_blacklisted;
  uint32_t selfmod_addr, selfmod_size, selfmod_pc;
};
const OverlayDispatchCounters& overlay_dispatch_counters();

// Outcomes of the interrupt polls of native code.
struct OverlayIrqCounters {
  uint64_t in_unit, suppressed, nothing_pending, masked, not_needed, entered;
  uint64_t suppressed_total;  // the suppressed count the switch reports
};
const OverlayIrqCounters& overlay_irq_counters();
// The suppression switch and the poll counts, saved and put back around a
// shadow run.
struct OverlayIrqSuppressSaved {
  int flag;
  uint32_t rate_limit;
  uint32_t call_count;
  uint64_t suppressed;
  uint64_t suppressed_total;
};
OverlayIrqSuppressSaved overlay_irq_suppress_save();
void overlay_irq_suppress_restore(const OverlayIrqSuppressSaved& saved);

struct OverlayNativeRingRecord {
  uint32_t addr, crc, frame;
  uint64_t seq;
  uint32_t returned;
};
// The newest native call record, null before the first.
const OverlayNativeRingRecord* overlay_native_ring_last();
// The k-th newest record of the ring (0 = newest), null beyond its 16,384.
const OverlayNativeRingRecord* overlay_native_ring_newest(int k);
// The hottest slot of the hot-native table, then every count reset to 0.
void overlay_dispatch_take_hot(uint32_t* addr, uint32_t* count);
// The region base the region loader starts from for a physical address.
uint32_t overlay_dispatch_region_base(uint32_t phys);

// The dispatch probe's state; the dispatcher's range path fills it in while
// armed for the dispatched address.
struct OverlayCpsProbe {
  int armed;
  uint32_t addr;
  uint64_t count;
  uint32_t found;
  int index, nranges, validation, outcome, containing;
};
OverlayCpsProbe& overlay_cps_probe();
// 1 when the list refuses addr (physical) natively.
int overlay_loader_native_is_blocked(uint32_t addr);
// How many records of the ring (the last 16,384 native calls) ran addr
// (any segment).
int overlay_native_ring_count(uint32_t addr);

// --- Tests -------------------------------------------------------------------

// Puts the loader back to before overlay_loader_init: every table emptied,
// every loaded module released.
void overlay_loader_reset_for_test();
// Takes n candidate slots (blacklisted, in no lookup structure) as if as many
// functions were registered.
void overlay_loader_fill_candidates_for_test(int n);
// The performance counter used for load timing (null restores the
// platform's); frequency in ticks per second.
void overlay_loader_set_clock_for_test(uint64_t (*counter)(), uint64_t frequency);
// Empties the dispatcher's caches, stacks, ring and counters.
void overlay_dispatch_reset_for_test();
