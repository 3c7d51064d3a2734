// Code-modification tracking: see core/dirty_ram.h.
#include "core/dirty_ram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_icache.h"
#include "core/psx_hooks.h"

// Tracks which 4 KB pages of the 2 MB guest RAM were written or changed, so that callers can tell
// when native code no longer matches memory. Stores enter through dirty_ram_note_store, which
// updates page bitmaps, erases per-word execution marks, drops kernel verdicts and bumps overlay
// generations. The queries compare live RAM with a reference only where needed: game text with the
// registered image, kernel bodies with the ROM. Bulk changes that bypass dirty_ram_note_store have
// to be announced through the range and restore functions.
uint32_t dirty_ram_bitmap[16] = {};
// Set when a store put a value into the page that differs from the reference image. It only asks
// for a comparison; the diverged bitmap below holds the pages that failed one.
uint32_t text_modified_bitmap[16] = {};
uint32_t text_diverged_bitmap[16] = {};
uint32_t overlay_watch_bitmap[16] = {};
uint32_t g_dirty_ram_code_gen = 1;
uint64_t g_dispatch_inputs_gen = 1;
// -1 means the environment has not been read yet; the first query replaces it with 0 or 1.
int g_dirty_force_interp = -1;
int g_dirty_shellwin_interp = -1;
// Counts the stores into each watched page; an unwatched page's count moves only on a RAM restore.
uint32_t overlay_page_gen[512] = {};

uint32_t g_text_diverged_pages = 0;
uint64_t g_text_native_blocked = 0;
uint64_t g_text_exact_mismatches = 0;
uint32_t g_text_exact_last_range_lo = 0;
uint32_t g_text_exact_last_range_len = 0;
uint32_t g_text_exact_last_mismatch = 0;
uint32_t g_text_exact_last_live = 0;
uint32_t g_text_exact_last_ref = 0;

uint32_t g_text_image_lo = 0x10000;
uint32_t g_overlay_region_floor = 0x98000;

// One bit per RAM word: 16,384 * 32 bits cover 524,288 words, or 2 MB. The page bitmap below tells
// dirty_ram_note_store which pages may have bits to erase here.
uint32_t g_dirty_ram_exec_pc_bitmap[16384] = {};
uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384] = {};
// The reference covers [g_text_ref_lo, g_text_ref_hi); the end is exclusive.
uint32_t g_text_ref_lo = 0;
uint32_t g_text_ref_hi = 0;

namespace {

constexpr uint32_t kRamSize = 0x200000;
constexpr uint32_t kLastRamByte = kRamSize - 1;
constexpr uint32_t kPageCount = 512;
constexpr uint32_t kKernelAreaEnd = 0xFFFF;  // pages 0-15
constexpr uint32_t kMaxKernelBodies = 4096;
constexpr uint32_t kRomSize = 524288;
constexpr uint32_t kRomPhys = 0x1FC00000;
constexpr uint32_t kTextCompareMax = 256;

const uint8_t* text_ref_image = nullptr;
std::vector<uint8_t> s_text_ref_own;  // the reference once a rewrite changed it

// Kernel bless.
uint32_t s_kb_lo = 0;
uint32_t s_kb_span = 0;
uint32_t s_kb_rom_off = 0;
int kbless_enabled = -1;
// Verdict per body: 0 not checked, 1 equal to the ROM, 2 different. Both verdicts stick until
// something resets them to 0.
uint8_t kbless_state[kMaxKernelBodies] = {};
uint64_t kbless_verifies = 0;
uint64_t kbless_native_hits = 0;
uint64_t kbless_mismatches = 0;
uint64_t kbless_invalidations = 0;
// One bit per RAM word: set where some kernel body lies, so that a store to
// kernel data outside every body skips the body scan.
uint32_t s_kb_cover[kRamSize / 4 / 32];
// Direct-mapped cache of body-table lookups: key and row + 1 (0 = empty).
constexpr uint32_t kKbCacheSize = 256;
uint32_t s_kb_cache_key[kKbCacheSize];
uint32_t s_kb_cache_row[kKbCacheSize];


int env_on(const char* name) {
  const char* v = std::getenv(name);
  return (v && v[0] && v[0] != '0') ? 1 : 0;
}

inline bool page_bit(const uint32_t* map, uint32_t page) { return (map[page >> 5] >> (page & 31)) & 1u; }
inline void set_page(uint32_t* map, uint32_t page) { map[page >> 5] |= 1u << (page & 31); }
inline void clear_page(uint32_t* map, uint32_t page) { map[page >> 5] &= ~(1u << (page & 31)); }

// Pages covered by [addr, addr + len); false for len 0 or addr beyond RAM.
// A range reaching past RAM (or wrapping) ends at page 511.
bool page_span(uint32_t addr, uint32_t len, uint32_t* first, uint32_t* last) {
  // Testing addr first keeps the page numbers below 512, so callers can index the bitmaps
  // directly. For addr 0x1FFF and len 2 the last byte is 0x2000, which gives pages 1 to 2.
  if (len == 0 || addr > kLastRamByte) return false;
  const uint32_t end = addr + len - 1;
  *first = addr >> 12;
  *last = (end < addr || end > kLastRamByte) ? kPageCount - 1 : end >> 12;
  return true;
}

// Kernel body table in use: the table's count when it is 1-4,096, else 0.
uint32_t kb_body_count() {
  const uint32_t n = psx_bios_kernel_body_count;
  return (psx_bios_kernel_bodies && n >= 1 && n <= kMaxKernelBodies) ? n : 0;
}

void kb_forget_all() {
  const uint32_t n = kb_body_count();
  for (uint32_t i = 0; i < n; ++i) {
    // Only bodies that held a verdict count as invalidations.
    if (kbless_state[i] != 0) {
      kbless_state[i] = 0;
      ++kbless_invalidations;
    }
  }
}

// Forgets every verdict when [addr, addr + len) overlaps the kernel window.
void kb_note_range(uint32_t addr, uint32_t len) {
  // Until the first dispatch query has set up the window there are no verdicts to forget.
  if (kbless_enabled != 1 || len == 0) return;
  // The sum is made in 64 bits, because a wrapped end would look like a range below the window and
  // leave stale verdicts.
  const uint64_t end = uint64_t(addr) + len > 0xFFFFFFFFull ? 0xFFFFFFFFull : uint64_t(addr) + len;
  const uint64_t kb_end = uint64_t(s_kb_lo) + s_kb_span;
  if (addr < kb_end && end > s_kb_lo) kb_forget_all();
}

void build_cover() {
  std::memset(s_kb_cover, 0, sizeof s_kb_cover);
  const uint32_t n = kb_body_count();
  const uint64_t kb_end = uint64_t(s_kb_lo) + s_kb_span;
  // Bodies are clipped to the window and to RAM, so the bit index stays inside s_kb_cover.
  const uint64_t end = kb_end < kRamSize ? kb_end : kRamSize;
  for (uint32_t i = 0; i < n; ++i) {
    const PsxKernelBody& b = psx_bios_kernel_bodies[i];
    const uint64_t hi = b.end < end ? b.end : end;
    for (uint64_t a = b.start > s_kb_lo ? b.start : s_kb_lo; a < hi; a += 4) s_kb_cover[a >> 7] |= 1u << ((a >> 2) & 31);
    // The loop steps by 4 from a start that may be unaligned and can miss the last word. A body
    // [0x502, 0x509) visits 0x502 and 0x506; the word at 0x508 is marked only here.
    if (b.start < hi) s_kb_cover[(hi - 1) >> 7] |= 1u << (((hi - 1) >> 2) & 31);
  }
}

inline bool kb_covered(uint32_t addr) { return addr < kRamSize && ((s_kb_cover[addr >> 7] >> ((addr >> 2) & 31)) & 1u); }

uint32_t ref_value(uint32_t addr, uint32_t size) {
  const uint8_t* p = text_ref_image + (addr - g_text_ref_lo);
  uint32_t v = 0;
  // Assembles the bytes in little-endian order, as the guest stores them: 78 56 34 12 gives
  // 0x12345678. The caller has checked that the range lies inside the reference.
  for (uint32_t i = 0; i < size; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

// --- Dirty map ---------------------------------------------------------------

int dirty_ram_is_dirty_switched(uint32_t addr) {
  if (addr > kLastRamByte) return 0;
  if (g_dirty_force_interp < 0) g_dirty_force_interp = env_on("PSX_FORCE_INTERP");
  // When forced, everything from 0x10000 up counts as dirty, while the kernel area below still
  // goes by its page bits unless the overlay floor reaches down into it.
  if (g_dirty_force_interp) {
    if (addr > 0xFFFF) return 1;
    if (addr >= g_overlay_region_floor) return 1;
    return page_bit(dirty_ram_bitmap, addr >> 12);
  }
  if (g_dirty_shellwin_interp < 0) g_dirty_shellwin_interp = env_on("PSX_SHELLWIN_INTERP");
  if (g_dirty_shellwin_interp && addr >= 0x30000 && addr <= 0x5AFFF) return 1;
  return dirty_ram_region_or_page_dirty(addr);
}

void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len) {
  // Kernel verdicts go first: a bulk write does not pass through dirty_ram_note_store, so nothing
  // else would drop them.
  kb_note_range(addr, len);
  uint32_t first, last;
  if (!page_span(addr, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; ++p) set_page(dirty_ram_bitmap, p);
  ++g_dirty_ram_code_gen;
  dispatch_inputs_changed();
}

void dirty_ram_clear_image_baseline() {
  if (g_overlay_region_floor <= 0x10000) return;
  // Kernel pages below 0x10000 keep their dirty bits. With the initial bounds 0x10000 and 0x98000,
  // pages 16 to 151 are cleared.
  const uint32_t lo = g_text_image_lo > 0x10000 ? g_text_image_lo : 0x10000;
  const uint32_t hi = g_overlay_region_floor < kRamSize ? g_overlay_region_floor : kRamSize;
  if (lo >= hi) return;
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; ++p) clear_page(dirty_ram_bitmap, p);
  dispatch_inputs_changed();
}

void dirty_ram_clear_code_words(uint32_t first_page, uint32_t pages) {
  // One page has 1,024 words, hence 32 bitmap words: page 5 starts at index 160. The range is not
  // clipped, so the caller must stay within the 512 pages.
  constexpr uint32_t kWordsPerPage = 4096 / 4 / 32;
  std::memset(&g_dirty_ram_exec_pc_bitmap[first_page * kWordsPerPage], 0, pages * kWordsPerPage * sizeof(uint32_t));
  std::memset(&g_dirty_ram_dispatch_pc_bitmap[first_page * kWordsPerPage], 0,
              pages * kWordsPerPage * sizeof(uint32_t));
  psx_icache_forget_marks();
}

void dirty_ram_reset_for_boot() {
  std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
  g_text_diverged_pages = 0;
  std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
  std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
  // This clears the per-word bitmaps for all pages, which must go together with the page bitmap
  // cleared above. The text reference and the kernel verdicts are left alone; the latter have
  // their own boot reset.
  dirty_ram_clear_code_words(0, kPageCount);
  ++g_dirty_ram_code_gen;
  dispatch_inputs_changed();
}

uint32_t dirty_ram_get_bitmap() { return dirty_ram_bitmap[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < 16 ? dirty_ram_bitmap[i] : 0; }

uint32_t dirty_ram_get_bitmap_word_count() { return 16; }

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n) {
  // With fewer than 16 words the remaining ones keep their value. The generations advance even for
  // a null pointer.
  if (words) {
    const uint32_t k = n < 16 ? n : 16;
    for (uint32_t i = 0; i < k; ++i) dirty_ram_bitmap[i] = words[i];
  }
  ++g_dirty_ram_code_gen;
  dispatch_inputs_changed();
}

void dirty_ram_note_store(uint32_t addr, uint32_t size, uint32_t value) {
  // addr must be a physical RAM address below 2 MB, since page indexes the 512-entry tables
  // unchecked.
  const uint32_t page = addr >> 12;
  if (addr <= kKernelAreaEnd) {
    // Only the first store into a clean kernel page advances the generations; repeated stores
    // would otherwise invalidate dispatch decisions for nothing.
    if (!page_bit(dirty_ram_bitmap, page)) {
      set_page(dirty_ram_bitmap, page);
      ++g_dirty_ram_code_gen;
      dispatch_inputs_changed();
    }
    // This runs for every kernel store, even into a page already dirty, because a body there may
    // have been verified since.
    kbless_note_write(addr);
  }
  if (text_ref_image && addr >= g_text_ref_lo && addr + size <= g_text_ref_hi) [[unlikely]] {
    // The mask keeps just the stored bytes: size 2 gives 0xFFFF. Size 4 is handled apart because a
    // shift by 32 is undefined.
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u;
    // Writing the value the reference already holds does not mark the page, so reloading identical
    // text costs no later comparison.
    if ((value & mask) != ref_value(addr, size)) set_page(text_modified_bitmap, page);
  }
  // Clearing the page bit makes the following stores skip the two memsets until code in this page
  // is marked as executed again.
  if (page_bit(g_dirty_ram_exec_page_bitmap, page)) {
    dirty_ram_clear_code_words(page, 1);
    clear_page(g_dirty_ram_exec_page_bitmap, page);
  }
  if (page_bit(overlay_watch_bitmap, page)) [[unlikely]] {
    // The generation moves before the hooks run, so they already see the new count.
    ++overlay_page_gen[page];
    psx_hook_overlay_note_code_write();
    psx_hook_overlay_active_write_check(addr, size);
  }
}

// --- Game-text guard ---------------------------------------------------------

void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size) {
  if (size == 0 || addr > kLastRamByte || !image) return;
  // The image is not copied here, so the caller's buffer must stay valid while it is registered.
  text_ref_image = image;
  s_text_ref_own.clear();
  g_text_ref_lo = addr;
  // Clips the end to RAM without overflow: addr 0x1FF000 with size 0x2000 ends at 0x200000.
  g_text_ref_hi = addr + (size < kRamSize - addr ? size : kRamSize - addr);
  g_text_native_blocked = 0;
  g_text_diverged_pages = 0;
  g_text_exact_mismatches = 0;
  g_text_exact_last_range_lo = 0;
  g_text_exact_last_range_len = 0;
  g_text_exact_last_mismatch = 0;
  g_text_exact_last_live = 0;
  g_text_exact_last_ref = 0;
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  dispatch_inputs_changed();
}

int dirty_ram_text_image_registered() { return text_ref_image != nullptr; }

int dirty_ram_text_native_ok(uint32_t addr) {
  if (text_ref_image && addr >= g_text_ref_lo && addr < g_text_ref_hi) {
    const uint32_t page = addr >> 12;
    // A diverged page refuses at once without comparing again, even if its bytes have come back.
    // dirty_ram_text_bless, a resync, a new registration or a boot reset lifts this.
    if (page_bit(text_diverged_bitmap, page)) {
      ++g_text_native_blocked;
      return 0;
    }
    if (!page_bit(text_modified_bitmap, page) && !dirty_ram_is_dirty(addr)) return 1;
    // Compares at most 256 bytes from the entry and never reads past the reference: with its end
    // at 0x20000, address 0x1FFC0 compares 64.
    const uint32_t n = g_text_ref_hi - addr < kTextCompareMax ? g_text_ref_hi - addr : kTextCompareMax;
    if (std::memcmp(memory_get_ram_ptr() + addr, text_ref_image + (addr - g_text_ref_lo), n) == 0) return 1;
    // One mismatch condemns the whole page, so other entries in it are refused too.
    ++g_text_diverged_pages;
    set_page(text_diverged_bitmap, page);
    ++g_text_native_blocked;
    return 0;
  }
  // Outside the text only the dirty state decides, and addresses beyond RAM are accepted.
  if (addr > kLastRamByte) return 1;
  return dirty_ram_is_dirty(addr) ? 0 : 1;
}

int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count) {
  // Without a reference or ranges nothing can be proven, so the answer is no.
  if (!text_ref_image || !ranges || count == 0) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < count; ++i) {
    // Ranges are address and length pairs. Segment bits are dropped, so 0x80010000 becomes
    // 0x10000.
    const uint32_t a = ranges[2 * i] & 0x1FFFFFFFu;
    const uint32_t len = ranges[2 * i + 1];
    // Subtracting from the end avoids the overflow that a + len could have. A range even partly
    // outside the reference refuses the whole set.
    if (len == 0 || a < g_text_ref_lo || a >= g_text_ref_hi || g_text_ref_hi - a < len) {
      ++g_text_native_blocked;
      return 0;
    }
    bool compare = false;
    for (uint32_t p = a >> 12; p <= (a + len - 1) >> 12; ++p) {
      if (page_bit(text_modified_bitmap, p) || dirty_ram_is_dirty(p << 12)) {
        compare = true;
        break;
      }
    }
    // The diverged bitmap plays no part here, so these ranges pass again as soon as their bytes
    // match the reference.
    if (!compare) continue;
    const uint8_t* live = ram + a;
    const uint8_t* ref = text_ref_image + (a - g_text_ref_lo);
    if (std::memcmp(live, ref, len) == 0) continue;
    // The scan needs no bound: memcmp has just shown that some byte below len differs.
    uint32_t k = 0;
    while (live[k] == ref[k]) ++k;
    ++g_text_exact_mismatches;
    g_text_exact_last_range_lo = a;
    g_text_exact_last_range_len = len;
    g_text_exact_last_mismatch = a + k;
    g_text_exact_last_live = live[k];
    g_text_exact_last_ref = ref[k];
    ++g_text_native_blocked;
    return 0;
  }
  return 1;
}

// The third argument has no influence on the answer.
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t) {
  return dirty_ram_text_native_ok_ranges(ranges, count);
}

void dirty_ram_text_bless(uint32_t addr, const uint8_t* src, uint32_t len) {
  if (!text_ref_image || !src || len == 0) return;
  const uint64_t end = uint64_t(addr) + len;
  // Only the part inside the registered text counts; the source pointer is advanced by the same
  // amount as the start.
  const uint32_t lo = addr > g_text_ref_lo ? addr : g_text_ref_lo;
  const uint32_t hi = end < g_text_ref_hi ? uint32_t(end) : g_text_ref_hi;
  if (lo >= hi) return;
  const uint8_t* from = src + (lo - addr);
  if (std::memcmp(from, text_ref_image + (lo - g_text_ref_lo), hi - lo) == 0) return;
  // The registered reference is the caller's read-only buffer: the first
  // rewrite moves the guard onto a copy of its own.
  if (text_ref_image != s_text_ref_own.data()) {
    s_text_ref_own.assign(text_ref_image, text_ref_image + (g_text_ref_hi - g_text_ref_lo));
    text_ref_image = s_text_ref_own.data();
  }
  // memmove, because src may point into the reference copy itself.
  std::memmove(s_text_ref_own.data() + (lo - g_text_ref_lo), from, hi - lo);
  // Refused pages get a new chance against the new bytes. The modified bits stay, so the next
  // query compares instead of assuming a match.
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; ++p) clear_page(text_diverged_bitmap, p);
  dispatch_inputs_changed();
}

uint64_t dirty_ram_text_native_blocked() { return g_text_native_blocked; }

uint32_t dirty_ram_text_diverged_pages() { return g_text_diverged_pages; }

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) { return i < 16 ? text_modified_bitmap[i] : 0; }

uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i) { return i < 16 ? text_diverged_bitmap[i] : 0; }

void dirty_ram_text_exact_mismatch_stats(uint64_t* out_count, uint32_t* out_last) {
  if (out_count) *out_count = g_text_exact_mismatches;
  // out_last must have room for five words.
  if (out_last) {
    out_last[0] = g_text_exact_last_range_lo;
    out_last[1] = g_text_exact_last_range_len;
    out_last[2] = g_text_exact_last_mismatch;
    out_last[3] = g_text_exact_last_live;
    out_last[4] = g_text_exact_last_ref;
  }
}

void dirty_ram_text_guard_resync_after_restore() {
  // The reference, the blocked count and the details of the last mismatch survive this.
  g_text_diverged_pages = 0;
  std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
  std::memset(text_diverged_bitmap, 0, sizeof text_diverged_bitmap);
  dispatch_inputs_changed();
}

// --- Overlay watch -----------------------------------------------------------

void overlay_watch_set_range(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_span(addr, len, &first, &last)) return;
  // Watching works on whole pages, so a store beside the range but in the same page counts as
  // well.
  for (uint32_t p = first; p <= last; ++p) set_page(overlay_watch_bitmap, p);
}

void overlay_watch_clear_range(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_span(addr, len, &first, &last)) return;
  // The page generations stay as they are, so stopping a watch does not change a sum taken
  // earlier.
  for (uint32_t p = first; p <= last; ++p) clear_page(overlay_watch_bitmap, p);
}

uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_span(addr, len, &first, &last)) return 0;
  uint32_t sum = 0;
  // Callers can compare two sums to notice writes: generations 2, 0 and 5 give 7, and one more
  // store into a watched page gives 8.
  for (uint32_t p = first; p <= last; ++p) sum += overlay_page_gen[p];
  return sum;
}

void overlay_watch_invalidate_after_ram_restore() {
  // A restore replaces RAM without going through dirty_ram_note_store, so every page, watched or
  // not, has to look changed.
  for (uint32_t& g : overlay_page_gen) ++g;
  psx_hook_overlay_note_code_write();
  dirty_ram_text_guard_resync_after_restore();
  psx_kernel_bless_resync_after_restore();
  psx_hook_overlay_resync_after_restore();
}

// --- Kernel bless ------------------------------------------------------------

int psx_kernel_bless_dispatchable(uint32_t key) {
  // Set-up waits for the first query and runs once per boot. Only a value starting with "0" turns
  // the check off; unset leaves it on.
  if (kbless_enabled < 0) {
    const char* v = std::getenv("PSX_KERNEL_BLESS");
    kbless_enabled = (v && v[0] == '0') ? 0 : 1;
    // kbless_state has no room for more bodies than this.
    if (psx_bios_kernel_body_count > kMaxKernelBodies) kbless_enabled = 0;
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi > psx_bios_image.kbless_ram_lo
                    ? psx_bios_image.kbless_ram_hi - psx_bios_image.kbless_ram_lo
                    : 0;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    if (s_kb_span == 0) kbless_enabled = 0;
    // This check is fatal even when the feature is switched off by the environment.
    if (uint64_t(s_kb_rom_off) + s_kb_span > kRomSize) {
      std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                   s_kb_rom_off, s_kb_span, kRomSize);
      std::fflush(stderr);
      std::exit(1);
    }
    // Has to follow the window assignments, since build_cover clips to them.
    build_cover();
  }
  if (kbless_enabled != 1) return 0;
  // One unsigned comparison tests both ends: a key below s_kb_lo wraps to a huge number and fails.
  if (key - s_kb_lo >= s_kb_span) return 0;
  // Keys 1,024 bytes apart share a slot: 0x500 and 0x900 both give 0x40. The cache holds table
  // rows, not verdicts, so stores need not clear it.
  const uint32_t slot = (key >> 2) & (kKbCacheSize - 1);
  uint32_t i;
  if (s_kb_cache_row[slot] && s_kb_cache_key[slot] == key) {
    i = s_kb_cache_row[slot] - 1;
  } else {
    const uint32_t n = kb_body_count();
    uint32_t lo = 0, hi = n;
    // A lower-bound search; the body table must be sorted by ascending key.
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (psx_bios_kernel_bodies[mid].key < key)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo >= n || psx_bios_kernel_bodies[lo].key != key) return 0;
    i = lo;
    s_kb_cache_key[slot] = key;
    s_kb_cache_row[slot] = i + 1;
  }
  if (kbless_state[i] == 1) {
    ++kbless_native_hits;
    return 1;
  }
  // A failed body is not compared again until a store into it, a range note or a reset clears the
  // verdict.
  if (kbless_state[i] == 2) return 0;

  ++kbless_verifies;
  const PsxKernelBody& b = psx_bios_kernel_bodies[i];
  bool equal = b.start <= b.end && b.end <= kRamSize && b.start >= s_kb_lo;
  if (equal) {
    const uint8_t* ram = memory_get_ram_ptr();
    // The body's offset in the window is also its offset in the ROM copy. With window start 0x500,
    // ROM offset 0x10000 and body start 0x600, the comparison starts at 0x1FC10100.
    const uint32_t rom = kRomPhys + s_kb_rom_off + (b.start - s_kb_lo);
    // The body must lie inside the ROM copy of the window.
    equal = uint64_t(s_kb_rom_off) + (b.end - s_kb_lo) <= kRomSize;
    for (uint32_t a = b.start; equal && a < b.end; ++a) {
      if (ram[a] != static_cast<uint8_t>(psx_read_byte_raw(rom + (a - b.start)))) equal = false;
    }
  }
  if (equal) {
    kbless_state[i] = 1;
    ++kbless_native_hits;
    return 1;
  }
  ++kbless_mismatches;
  kbless_state[i] = 2;
  return 0;
}

void psx_kernel_bless_note_range(uint32_t addr, uint32_t len) { kb_note_range(addr, len); }

void kbless_note_write(uint32_t addr) {
  // The cheap tests come first because kernel data is written often; the scan runs only for words
  // that a body covers.
  if (kbless_enabled != 1 || addr - s_kb_lo >= s_kb_span) return;
  if (!kb_covered(addr)) return;
  const uint32_t n = kb_body_count();
  for (uint32_t i = 0; i < n; ++i) {
    const PsxKernelBody& b = psx_bios_kernel_bodies[i];
    // The scan does not stop at a hit, so bodies that overlap all lose their verdicts.
    if (b.start <= addr && addr < b.end && kbless_state[i] != 0) {
      kbless_state[i] = 0;
      ++kbless_invalidations;
    }
  }
}

void psx_kernel_bless_stats(uint64_t out[6]) {
  if (!out) return;
  // These two count the verdicts held now, while the hits, verifications and invalidations below
  // are running totals.
  uint64_t blessed = 0, mismatched = 0;
  const uint32_t n = psx_bios_kernel_body_count < kMaxKernelBodies ? psx_bios_kernel_body_count : kMaxKernelBodies;
  for (uint32_t i = 0; i < n; ++i) {
    if (kbless_state[i] == 1) ++blessed;
    if (kbless_state[i] == 2) ++mismatched;
  }
  out[0] = psx_bios_kernel_body_count;
  out[1] = blessed;
  out[2] = mismatched;
  out[3] = kbless_native_hits;
  out[4] = kbless_verifies;
  out[5] = kbless_invalidations;
}

// Each body is compared again on its next query; this does not add to the invalidation count.
void psx_kernel_bless_resync_after_restore() { std::memset(kbless_state, 0, sizeof kbless_state); }

void psx_kernel_bless_reset_for_boot() {
  // The next query reads the environment, the window and the body table again, so a different BIOS
  // image can take over.
  kbless_enabled = -1;
  std::memset(s_kb_cover, 0, sizeof s_kb_cover);
  // Clearing the rows is enough, since a key is looked at only when its row is nonzero.
  std::memset(s_kb_cache_row, 0, sizeof s_kb_cache_row);
  s_kb_lo = 0;
  s_kb_span = 0;
  s_kb_rom_off = 0;
  std::memset(kbless_state, 0, sizeof kbless_state);
}

void dirty_ram_reset_env_cache_for_test() {
  g_dirty_force_interp = -1;
  g_dirty_shellwin_interp = -1;
  dispatch_inputs_changed();
}
