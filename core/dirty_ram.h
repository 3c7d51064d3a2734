// Code-modification tracking: whether the guest RAM under translated code
// still holds the instructions it was translated from.
//
// All maps cover the 2 MiB RAM in 4 KiB pages (512 pages). A page map is 16
// u32 words; page p is bit (p & 31) of word p / 32. Addresses below are RAM
// offsets (physical addresses below 0x200000).
//
// - the dirty map: pages whose translated code is not trusted (kernel-area
//   stores, DMA, mods and the mixed dispatcher mark it);
// - the game-text guard: a borrowed reference copy of the game executable's
//   text, a map of text pages a store changed and a map of pages found
//   different by a comparison;
// - kernel bless: a cached per-function comparison of the kernel's RAM copy
//   against the BIOS ROM;
// - the overlay watch: pages under a loaded native overlay module, each with
//   a generation raised by every store into it.
#pragma once
#include <cstdint>

// --- Page maps, counters and region limits ---------------------------------

extern uint32_t dirty_ram_bitmap[16];
extern uint32_t text_modified_bitmap[16];
extern uint32_t text_diverged_bitmap[16];
extern uint32_t overlay_watch_bitmap[16];
// Raised whenever the dirty map may have changed (1 at start); caches of
// decoded code compare it.
extern uint32_t g_dirty_ram_code_gen;
// One counter per page, raised by every store into a watched page.
extern uint32_t overlay_page_gen[512];
// Raised by every change of anything the dispatch loop's per-address choices
// depend on (1 at start): the dirty map (every writer, the game-start
// baseline clear included), the text guard's reference and maps, the game
// start, the mod entry watch, the trace arming, the BIOS HLE hook, the
// stand-in's game text and the configuration words the stand-in checks on
// entry. A cached verdict about an address holds while this is unchanged.
extern uint64_t g_dispatch_inputs_gen;
inline void dispatch_inputs_changed() { ++g_dispatch_inputs_gen; }

extern uint32_t g_text_diverged_pages;
extern uint64_t g_text_native_blocked;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo;
extern uint32_t g_text_exact_last_range_len;
extern uint32_t g_text_exact_last_mismatch;  // RAM offset of the first differing byte
extern uint32_t g_text_exact_last_live;      // RAM byte there
extern uint32_t g_text_exact_last_ref;       // reference byte there

// Region limits set by the start-up from the game configuration: where the
// game's text begins (default 0x10000) and from where the game loads
// overlays (default 0x98000).
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

// --- Dirty map ---------------------------------------------------------------

// The switches PSX_FORCE_INTERP and PSX_SHELLWIN_INTERP: -1 until read, then
// 0 or 1.
extern int g_dirty_force_interp;
extern int g_dirty_shellwin_interp;
// dirty_ram_is_dirty with the switches read first and applied.
int dirty_ram_is_dirty_switched(uint32_t addr);
// The test without the switches, for a RAM offset: the overlay region and
// the area below the text image always, else the page's bit.
inline int dirty_ram_region_or_page_dirty(uint32_t addr) {
  if (addr >= g_overlay_region_floor) return 1;
  if (addr >= 0x10000 && addr < g_text_image_lo) return 1;
  return int((dirty_ram_bitmap[addr >> 17] >> ((addr >> 12) & 31u)) & 1u);
}
// 1 when code at addr must not run translated. Inline for the dispatch
// paths; with either switch on or not yet read, the out-of-line test.
inline int dirty_ram_is_dirty(uint32_t addr) {
  if (addr > 0x1FFFFFu) return 0;
  if (g_dirty_force_interp != 0 || g_dirty_shellwin_interp != 0) return dirty_ram_is_dirty_switched(addr);
  return dirty_ram_region_or_page_dirty(addr);
}
// Marks the pages of RAM [addr, addr + len) dirty (DMA, mods, data shards,
// the mixed dispatcher) and forgets the kernel verdicts when the range
// overlaps the kernel window; raises the generation.
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
// Clears the dirty bits of the game image's pages [g_text_image_lo,
// g_overlay_region_floor) (game start). g_dirty_ram_code_gen is not raised;
// g_dispatch_inputs_gen is.
void dirty_ram_clear_image_baseline();
// Clears all page maps, the overlay page generations, the executed-code maps
// and g_text_diverged_pages; raises the generation (memory_init). The text
// reference and the kernel bless are left alone.
void dirty_ram_reset_for_boot();
// Word 0 of the dirty map.
uint32_t dirty_ram_get_bitmap();
// Word i of the dirty map; 0 when i > 15.
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
// 16.
uint32_t dirty_ram_get_bitmap_word_count();
// Copies min(n, 16) words into the dirty map, then raises the generation
// (also for n = 0). Save-state load.
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n);

// Run by every CPU store into RAM before the bytes are written: addr is the
// RAM offset, size 1, 2 or 4, value the value stored (low size bytes).
void dirty_ram_note_store(uint32_t addr, uint32_t size, uint32_t value);

// --- Game-text guard ---------------------------------------------------------

// Installs the reference copy of the game's text for RAM [addr, addr + size)
// (ignored when size is 0, addr lies beyond RAM or image is null) and resets
// the guard's maps and counters. The caller keeps image alive.
void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size);
// 1 when a reference copy is installed.
int dirty_ram_text_image_registered();
// 1 when the function at addr may run translated.
int dirty_ram_text_native_ok(uint32_t addr);
// 1 when every {start, len} pair of a compiled game function still matches
// the reference; 0 without a reference, ranges or count.
int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);
// The same; addr (the dispatch address) is not used.
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t addr);
// Authorised rewrite of game text (the text translation): the reference
// follows the new bytes and their pages lose their diverged bits.
void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len);
uint64_t dirty_ram_text_native_blocked();
uint32_t dirty_ram_text_diverged_pages();
// Word i of the modified / diverged map; 0 when i > 15.
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
// out_count = exact mismatches; out_last (five words) = range lo, range
// length, mismatch offset, live byte, reference byte. Either may be null.
void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, uint32_t* out_last);
// Clears the modified and diverged maps and g_text_diverged_pages.
void dirty_ram_text_guard_resync_after_restore();

// --- Overlay watch -----------------------------------------------------------

void overlay_watch_set_range(uint32_t addr, uint32_t len);
void overlay_watch_clear_range(uint32_t addr, uint32_t len);
// Wrap-around sum of the page generations over the range's pages; 0 for
// len 0 or addr beyond RAM.
uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len);
// After a save-state load copied RAM back: raises every page generation,
// tells the overlay loader, clears the text guard's maps and forgets every
// kernel verdict.
void overlay_watch_invalidate_after_ram_restore();

// --- Kernel bless ------------------------------------------------------------

// 1 when the kernel function with this dispatch key may run translated: its
// RAM body equals the ROM bytes it was copied from (verdict cached until a
// store or a range note invalidates it). Off with PSX_KERNEL_BLESS=0.
int psx_kernel_bless_dispatchable(uint32_t key);
// Forgets every verdict when [addr, addr + len) overlaps the kernel window.
void psx_kernel_bless_note_range(uint32_t addr, uint32_t len);
// Forgets the verdicts of the bodies that contain addr.
void kbless_note_write(uint32_t addr);
// out = body count, blessed bodies, mismatched bodies, native hits,
// verifies, invalidations.
void psx_kernel_bless_stats(uint64_t out[6]);
// All verdicts unknown.
void psx_kernel_bless_resync_after_restore();
// Puts kernel bless back to unread: switch unread, window empty, all verdicts
// unknown (memory_init).
void psx_kernel_bless_reset_for_boot();

// --- Executed-code maps ----------------------------------------------------
// Filled by the interpreter and the mixed dispatcher, cleared page by page by
// the store path. Word maps: one bit per RAM word (word index = addr >> 7,
// bit = (addr >> 2) & 31); page map: one bit per 4 KiB page.
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
// Clears both word maps for `pages` RAM pages from first_page (a page owns
// 32 words of each), and forgets the interpreter's held tags, which stand
// for marks made.
void dirty_ram_clear_code_words(uint32_t first_page, uint32_t pages);

// The text guard's reference range [lo, hi) (both 0 until one is installed).
extern uint32_t g_text_ref_lo;
extern uint32_t g_text_ref_hi;

// True when dirty_ram_note_store(addr, size, v) would do nothing: addr is
// outside the kernel area and the text guard's range, and its page holds no
// executed code and no watched overlay (the interpreter's inline store).
[[gnu::always_inline]] inline bool dirty_ram_store_is_plain(uint32_t addr, uint32_t size) {
  const uint32_t page = addr >> 12;
  const uint32_t bit = 1u << (page & 31u);
  return addr > 0xFFFFu && !(addr >= g_text_ref_lo && addr + size <= g_text_ref_hi) &&
         ((g_dirty_ram_exec_page_bitmap[page >> 5] | overlay_watch_bitmap[page >> 5]) & bit) == 0;
}

// Tests: drop the cached PSX_FORCE_INTERP, PSX_SHELLWIN_INTERP switches so
// they are read again.
void dirty_ram_reset_env_cache_for_test();
