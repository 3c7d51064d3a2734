// The overlay loader: native overlay modules found in the overlay cache,
// indexed at start and at every rescan, loaded on demand (BIOS-resident ones
// eagerly) and registered as candidates for the guest code they translate.
//
// The loader reports through one last-message buffer and prints nothing,
// except the cache inventory on standard error when asked for.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/psx_hooks.h"

struct CPUState;

// --- Start, scan and switches -------------------------------------------------

// Once, before any other loader call: reads the environment options, scans
// "<cache_root>/<game_id>/{gcc,tcc}/<arch>/cg10_<build fingerprint>_gc<config
// hash>_f0", loads the BIOS-resident modules and makes the loader active.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash);
// Scans the cache again (new files are added), preloads resident modules and
// forgets remembered misses; nothing while inactive, frozen or re-simulating.
void overlay_loader_rescan();
// Forgets remembered misses (after a state was restored).
void overlay_loader_clear_lazy_miss();
// While frozen nothing is loaded on demand, rescanned or committed.
void overlay_loader_set_load_freeze(int flag);
int overlay_loader_load_frozen();
// 1 when the indexed module named by region and CRC key has a parsed
// manifest, no failed load, all its functions indexed, and all of them match
// RAM now.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc_key);
// A DMA block the capture control appended or replaced; nothing to do.
void overlay_loader_check_cache(uint32_t ram_offset, uint32_t len, const uint8_t* bytes);
// The last message (empty until the first).
const char* overlay_loader_last_msg();
// Candidates currently valid.
int overlay_loader_registered_count();
// The dispatcher's counters the run report shows.
struct OverlayLoaderReportCounters {
  uint64_t disp_native, disp_interp, stale_passed;
  uint32_t invalidations, revalidations, last_crc;
  int last_file_found;
};
OverlayLoaderReportCounters overlay_loader_report_counters();

// --- Switches of the dispatcher, the call environment and the shadow diff ---

// Native execution on or off; returns the new value.
int overlay_loader_set_native_exec(int flag);
int overlay_loader_get_native_exec();
// Addresses (masked to 29 bits) never run natively: the list length, the
// unchanged length for an address already listed, -1 when 64 are listed.
int overlay_loader_native_block_add(uint32_t addr);
// Empties the list and zeroes its hit counter.
void overlay_loader_native_block_clear();
int overlay_loader_native_block_list(uint32_t* out, int n);
// Dispatches refused by the list since it was last cleared.
uint64_t overlay_loader_native_block_hits();
// The dispatch probe: arms it for addr & 0x1FFFFFFF and resets its results
// (count 0, found 0, index -2, range count -1, validation -1, outcome -1,
// containing 0). The range path of the dispatcher fills it in for that
// address: index of the range lookup, the candidate's address and range
// count, validation (1 valid, 0 not), outcome (0 no candidate, 1 validation
// failed, 2 ran natively, 3 refused for device access, 4 native execution
// off or blocked, 5 diff gate) and how many candidates contain the address.
void overlay_loader_cps_probe_set(uint32_t addr);
void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* count, uint32_t* found, int* index, int* nranges,
                                  int* validation, int* outcome, int* containing);
// Interrupt checks from native code suppressed (rate limit: a check on every
// n-th call, 0 = none); zeroes the call and suppressed counts; returns the
// new switch.
int overlay_loader_set_irq_suppress(int flag, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int* out_flag, uint32_t* out_rate_limit, uint64_t* out_suppressed);
// The shadow comparison of native against interpreted runs
// (overlay/overlay_shadow_diff.h); returns the new value.
int overlay_loader_set_diff_mode(int flag);
int overlay_loader_get_diff_mode();

// --- Image warm-up and data shards --------------------------------------------
// The data-shard store is a least form that only keeps where it lives.

// Queues the boot-text modules (region 0x00010000, 1 to 8 functions) for a
// detached warm-up thread that maps them from 5 s after the loader's start.
void overlay_image_warm_seed_boot_text();
// The region loader and the shortfall suppression: stop a queued warm-up of
// a cache entry, release a warmed handle, or drop every warm-up once.
void overlay_image_warm_cancel(int entry);
void overlay_image_warm_release(int entry);
void overlay_image_warm_drop_all();
// 1 once every warm-up handle was dropped.
int overlay_image_warm_dropped();
// A cache entry's warm-up state: 0 idle, 1 queued, 2 mapped, 3 cancelled,
// -1 failed. Queued jobs not handled yet, and loads that kept a handle.
int overlay_image_warm_state(int entry);
extern std::atomic<int> g_overlay_image_warm_pending;
extern std::atomic<int> g_overlay_image_warm_loaded;
// Tests: warm-up threads still running; waits for them, then empties every
// slot and counter.
int overlay_image_warm_threads();
void overlay_image_warm_reset_for_test();

// --- Memory bus and thread-switch hooks ---------------------------------------

// The running native module's cycle flush; null outside native overlay code.
// The memory bus calls it before every store.
extern void (*g_overlay_flush_pending_cycles)();
// 1 while I/O accesses are to be counted; the bus adds it to its hit counter
// at every I/O access. A shadow run keeps it as it found it.
extern int g_shadow_mmio_watch;

// During the native part of a shadow run: marks the run bailed (the
// candidate is then blacklisted), sets the call-bail flag and returns 1 (the
// caller gives up the thread switch or interrupt delivery it was about to
// make); 0 otherwise.
int overlay_loader_shadow_native_thread_switch_bail();

// A source of native code for the guest: whether it is configured, a request
// to start compiling (1 when started), whether it is busy, and `poll`, run
// once per vblank on the main thread. Any operation may be null.
struct CodeProvider {
  const char* name;
  int (*configured)();
  int (*request)();
  int (*busy)();
  void (*poll)();
};
// The active code provider: the autocompile job ("gcc" for both compiler
// tiers); never null.
const CodeProvider* code_provider_active();

// The interpreter's entry for guest calls (JAL, JALR): nonzero when a loaded
// native overlay module has a valid entry for target and ran the call to its
// return; 0 when none applies. Inside the call native code does not poll
// for interrupts (call units, PSX_OVERLAY_UNIT_DEFER, default on).
int overlay_loader_call_native(CPUState* ctx, uint32_t target);

// --- Native overlay dispatch (the mixed dispatcher) -------------------------
// The candidate log is a least form: off.

// Nonzero when a native overlay module ran the code at pc (ctx->pc then
// tells where to continue); 0 when none applies.
int overlay_loader_dispatch(CPUState* ctx, uint32_t pc);
// Nonzero when an indexed manifest function or a registered candidate
// begins at the word-aligned RAM offset phys.
int overlay_loader_is_candidate(uint32_t phys);
// The register fingerprint switch: PSX_OVERLAY_FP_LOG present, non-empty and
// not beginning with "0" (read once).
int overlay_fp_enabled();
// OverlayRegsSnapshot (the registers kept for one fingerprint) is declared
// in core/psx_hooks.h.
void overlay_regs_snap(OverlayRegsSnapshot* snapshot, const CPUState* ctx);
// Appends one fingerprint to the ring of the last 65,536 (native = 1 when the
// native module ran, 0 when the candidate was interpreted): the input
// registers, the context's registers as output, the cycle count now. Returns
// the output checksum (CRC-32 of r1-r31, hi, lo as little-endian words).
uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot* snapshot, const CPUState* ctx, int native);
// Writes the last min(total, 65,536) fingerprints oldest first as a JSON
// array: the number written, or -1 when the file cannot be created.
int overlay_loader_write_fp_file(const char* path);
// Fingerprints logged since start.
uint64_t overlay_fp_total();

// --- The native call environment ---------------------------------------------
// Entries of the hook block that native modules call.

// A guest call made by native code: target called through the dispatcher
// with the return address ret.
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret);
// The interrupt poll point of native code.
void overlay_ci_wrapper(CPUState* ctx);
// The interrupt poll point at a control transfer to target.
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t target);
// The module was entered at a guest address it cannot serve; the context is
// not touched. Sets g_native_bad_entry and keeps the owner value and pc.
void psx_native_bad_entry(CPUState* ctx, uint32_t owner, uint32_t pc);
extern int g_native_bad_entry;
extern uint32_t g_native_bad_entry_owner;
extern uint32_t g_native_bad_entry_pc;
extern uint64_t g_native_bad_entry_reports;

// --- Code-write notes from the code-modification tracking -------------------

// A store went into a watched page.
void overlay_loader_note_code_write();
// A store of size bytes at the RAM offset addr into a watched page, checked
// against the running native module's own code: a native function that
// rewrites itself is never run natively again.
void overlay_loader_active_write_check(uint32_t addr, uint32_t size);
// RAM was restored by a save-state load: every candidate's CRC is computed
// again at its next validation.
void overlay_loader_resync_validation_after_restore();

// Guest address of the native overlay function running now, 0 when none; may
// be sampled from another thread.
uint32_t overlay_loader_native_inprogress();
uint32_t overlay_loader_get_inprogress();

// --- Diagnostics --------------------------------------------------------------
// Every out-pointer may be null. Text is copied with at most size - 1
// characters and always terminated.

// Active flag, valid candidates, probed regions, cache root, game id, up to
// n probed-region bases (and how many were copied), last CRC computed, and
// whether a module file was ever found for a region.
void overlay_loader_get_status(int* active, int* valid, int* regions_checked, char* cache_dir, int cache_dir_size,
                               char* game_id, int game_id_size, uint32_t* checked, int n, int* checked_n,
                               uint32_t* last_crc, int* file_found);
// Modules loaded, invalidations, exports without a manifest record, native
// and interpreted dispatches, stale candidates passed over, pc, address and
// size of the last self-modifying write, modules loaded again, revalidations.
void overlay_loader_get_counters(int* modules, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* dispatch_native, uint64_t* dispatch_interp, uint64_t* stale_passed,
                                 uint32_t* write_pc, uint32_t* write_addr, uint32_t* write_size, uint32_t* loads,
                                 uint32_t* revalidations);
// Module load times in microseconds: total, maximum, last.
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
// Valid candidates, self-modifying blacklists, registered candidates, modules,
// last CRC, CRC computations, CRC misses, last CRC again.
void overlay_loader_get_reload_debug(int* valid, uint32_t* selfmod_blacklists, uint32_t* registered,
                                     uint32_t* modules, uint32_t* last_crc, uint32_t* crc_computations,
                                     uint32_t* crc_misses, uint32_t* last_crc_again);
// Owner and pc of the last bad-entry report; the number of reports.
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* reports);
// The hottest native function since the previous call (the first in slot
// order among equal counts; 0 and 0 when the table is off); every count is
// then reset to 0.
void overlay_loader_take_hot_native(uint32_t* addr, uint32_t* count);
uint64_t overlay_loader_gen_fastpath();
int overlay_loader_range_link_count();
int overlay_loader_range_index_overflow();
int overlay_loader_lazy_manifest_count();
int overlay_loader_lazy_manifest_overflow();
uint64_t overlay_loader_candidate_overflow();
uint64_t overlay_loader_pair_aliases();

// JSON writers into a caller buffer: records stop when less than a margin
// remains, the text is always closed and never overflows; they return the
// length written.
// Every candidate in index order (margin 160).
int overlay_loader_dump_candidates(char* buf, int size);
// The candidates whose address is addr & 0x1FFFFFFF (margin 180).
int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, int size);
// The region base the region loader computes for addr and the indexed
// manifest functions at addr (margin 320).
int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, int size);
// The switch, call totals and the native call ring newest first (margin 140).
int overlay_loader_dump_native_ring(char* buf, int size);

// The post-dispatch interrupt pump (PSX_OVERLAY_IRQ_POST_PUMP).
void overlay_post_dispatch_irq_pump(CPUState* ctx);
// Escapes by longjmp out of native code: the pending cycle flush runs first.
// A shadow run the jump unwinds through (its start epoch not below the
// target's) is cleaned up; the scheduler's fix-up cleans up any.
void overlay_loader_shadow_escape_fixup(uint64_t target_epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
// The six poll outcomes: skipped in a call unit, suppressed, nothing
// pending, masked, delivery not needed, entered. Any may be null.
void overlay_loader_get_ci_skip_diag(uint64_t* in_unit, uint64_t* suppressed, uint64_t* nothing_pending,
                                     uint64_t* masked, uint64_t* not_needed, uint64_t* entered);
int overlay_loader_call_unit_depth();
int overlay_unit_defer_enabled();
