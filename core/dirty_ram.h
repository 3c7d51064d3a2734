// Code-modification tracking: whether the guest RAM under translated code
// still holds the instructions it was translated from.
//
// Least form until code-modification tracking is built: no page is ever
// marked dirty and every kernel body counts as intact; the game-text guard
// over a function's ranges compares the RAM bytes with the registered
// reference copy every time.
#pragma once
#include <cstdint>

// Region limits (RAM offsets) set by the start-up from the game's
// configuration: where the game's text begins, and from where the game loads
// overlays.
extern uint32_t g_text_image_lo;         // default 0x10000
extern uint32_t g_overlay_region_floor;  // default 0x98000

// 1 when code at the RAM offset addr must not run translated.
int dirty_ram_is_dirty(uint32_t addr);
// Installs the reference copy of the game's text for RAM [addr, addr + size)
// (ignored when size is 0, addr lies beyond RAM or image is null). The caller
// keeps image alive.
void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size);
// 1 when a reference copy is installed.
int dirty_ram_text_image_registered();
// 1 when the function at the RAM offset addr may run translated.
int dirty_ram_text_native_ok(uint32_t addr);
// 1 when every {start, len} pair of a compiled game function still matches
// the reference; 0 without a reference, ranges or count.
int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);
// The same; addr (the dispatch address) is not used.
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t addr);
// 1 when the kernel function with this dispatch key may run translated.
int psx_kernel_bless_dispatchable(uint32_t key);

// --- Store marking and resets used by the memory bus -----------------------
// Least form: no page is ever marked, so these change nothing.

// Run by every CPU store into RAM before the bytes are written: addr is the
// RAM offset, size 1, 2 or 4, value the value stored (low size bytes).
void dirty_ram_note_store(uint32_t addr, uint32_t size, uint32_t value);
// Marks every page touched by RAM [addr, addr + len) as modified (DMA
// stores into RAM).
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
// Clears the page maps and executed-code maps (memory_init).
void dirty_ram_reset_for_boot();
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
