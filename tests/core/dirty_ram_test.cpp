/*
 * Checks when guest RAM may run as native code: the dirty bit per 4 KiB page, the store path that
 * sets it, the counters of watched pages, the comparison of game text with a reference copy and
 * that of kernel bodies with ROM. The fixture boots memory from a patterned BIOS file, and a test
 * then installs game text or a kernel window as needed. Tests change RAM either with psx_write
 * calls, which the store marking sees, or through ram(), which it does not see; many expected
 * verdicts rest on that difference.
 */
#include "core/dirty_ram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kRomSize = 524288;

// One word holds 32 pages: page 0x21 is bit 1 of word 1.
bool page_set(const uint32_t* map, uint32_t page) { return (map[page >> 5] >> (page & 31)) & 1u; }

// A reference copy of the game text must outlive its registration, which
// outlives the test, so it lives in static storage.
constexpr uint32_t kTextLo = 0x20000;
// The text covers pages 0x20 to 0x23, which are bits 0 to 3 of word 1 in the page maps.
constexpr uint32_t kTextLen = 0x4000;
uint8_t s_text_ref[kTextLen];

// The module under test keeps its state in globals, so SetUp fixes the limits and switches, and
// TearDown puts back the BIOS description that install_kernel replaces.
class DirtyRam : public ::testing::Test {
 protected:
  void SetUp() override {
    // A BIOS whose bytes are a pattern, so that the kernel window in ROM can
    // be copied into RAM and compared.
    rom_.resize(kRomSize);
    // 13 is odd, so any 256 consecutive bytes are all different and a copy taken from a slightly
    // wrong offset does not match.
    for (uint32_t i = 0; i < kRomSize; ++i) rom_[i] = uint8_t(i * 13 + 5);
    bios_ = dir_ / "bios.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before memory_init opens it.
    std::ofstream(bios_, std::ios::binary).write(reinterpret_cast<const char*>(rom_.data()), kRomSize);
    memory_init(bios_.c_str());
    memory_set_sr_ptr(nullptr);
    // With the text starting at 0x10000 there is no gap above the kernel area; tests that need one
    // raise this limit.
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    ::unsetenv("PSX_FORCE_INTERP");
    ::unsetenv("PSX_SHELLWIN_INTERP");
    ::unsetenv("PSX_KERNEL_BLESS");
    // The switches are cached after they are read, so clearing the environment has no effect until
    // the cache is dropped.
    dirty_ram_reset_env_cache_for_test();
    // The image is saved by value because install_kernel edits its fields in place. For the bodies
    // the pointer and count are enough, since the table itself is not modified.
    saved_image_ = psx_bios_image;
    saved_bodies_ = psx_bios_kernel_bodies;
    saved_count_ = psx_bios_kernel_body_count;
  }
  void TearDown() override {
    // psx_bios_kernel_bodies may point into bodies_, which dies with the fixture, so the old
    // pointer must be back before then.
    psx_bios_image = saved_image_;
    psx_bios_kernel_bodies = saved_bodies_;
    psx_bios_kernel_body_count = saved_count_;
    // Comes after the restore, so that no verdict about the test's bodies is carried over to the
    // restored table.
    psx_kernel_bless_reset_for_boot();
    dirty_ram_reset_env_cache_for_test();
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
  }

  // Writes through this pointer bypass the store path: no page is marked and no verdict is
  // forgotten.
  uint8_t* ram() { return memory_get_ram_ptr(); }

  // Game text in RAM with its reference copy.
  void install_text() {
    // Gives known values: at offset 0x1100 the bytes are 0x01, 0x08, 0x0F and 0x16.
    for (uint32_t i = 0; i < kTextLen; ++i) s_text_ref[i] = uint8_t(i * 7 + 1);
    std::memcpy(ram() + kTextLo, s_text_ref, kTextLen);
    dirty_ram_register_text_image(kTextLo, s_text_ref, kTextLen);
  }

  // Kernel window 0x500-0x4BA0 copied from ROM offset 0x1E4D4, with the
  // given bodies.
  void install_kernel(std::vector<PsxKernelBody> bodies) {
    // Kept in a member because the global table only points at the elements, which have to live
    // until TearDown.
    bodies_ = std::move(bodies);
    psx_bios_image.kbless_ram_lo = 0x500;
    psx_bios_image.kbless_ram_hi = 0x4BA0;
    psx_bios_image.kbless_rom_off = 0x1E4D4;
    psx_bios_kernel_bodies = bodies_.data();
    psx_bios_kernel_body_count = uint32_t(bodies_.size());
    // RAM address 0x600 is thus paired with ROM offset 0x1E4D4 + 0x100 = 0x1E5D4.
    std::memcpy(ram() + 0x500, rom_.data() + 0x1E4D4, 0x4BA0 - 0x500);
    psx_kernel_bless_reset_for_boot();
    // Taken after the reset, so that the counters reported by kb_stats start from 0 for the test.
    psx_kernel_bless_stats(kb_base_);
  }
  // Body count, blessed, mismatched, then the growth of the native-hit,
  // verify and invalidation counters since install_kernel (they are never
  // reset).
  std::vector<uint64_t> kb_stats() {
    uint64_t out[6];
    psx_kernel_bless_stats(out);
    // Entries 0 to 2 describe the present state and are reported as they are; 3 to 5 are running
    // totals and need the baseline subtracted.
    for (int i = 3; i < 6; ++i) out[i] -= kb_base_[i];
    return {out, out + 6};
  }
  uint64_t kb_base_[6] = {};

  kvtest::TempDir dir_;
  std::filesystem::path bios_;
  std::vector<uint8_t> rom_;
  std::vector<PsxKernelBody> bodies_;
  PsxBiosImage saved_image_{};
  const PsxKernelBody* saved_bodies_ = nullptr;
  uint32_t saved_count_ = 0;
};

// --- Dirty rule ------------------------------------------------------------------

TEST_F(DirtyRam, DirtyRuleFollowsRegionLimitsThenThePageBit) {
  EXPECT_EQ(dirty_ram_is_dirty(0x98000), 1) << "the overlay area is always dirty";
  EXPECT_EQ(dirty_ram_is_dirty(0x1FFFFF), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x200000), 0) << "beyond RAM";
  EXPECT_EQ(dirty_ram_is_dirty(0x97FFC), 0);
  // The four bytes lie in page 0x97, and marking them makes all of 0x97000 to 0x97FFF dirty.
  dirty_ram_mark_executable_range(0x97FFC, 4);
  EXPECT_EQ(dirty_ram_is_dirty(0x97FFC), 1) << "below the floor the page bit decides";
  EXPECT_EQ(dirty_ram_is_dirty(0x97000), 1) << "the whole page";
  EXPECT_EQ(dirty_ram_is_dirty(0x96FFF), 0);

  // Moving the text start up opens a gap from 0x10000 to 0x11FFF, which is dirty although no page
  // bit is set there.
  g_text_image_lo = 0x12000;
  EXPECT_EQ(dirty_ram_is_dirty(0x10000), 1) << "between the kernel area and the game text";
  EXPECT_EQ(dirty_ram_is_dirty(0x11FFF), 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x12000), 0);
  EXPECT_EQ(dirty_ram_is_dirty(0xFFFF), 0);
}

// A switch counts as on for "1" and as off for "0", an empty string or no value. The forced mode
// starts at 0x10000, the shell window runs from 0x30000 to 0x5AFFF, and the rows probe both sides
// of these limits.
TEST_F(DirtyRam, InterpretSwitches) {
  struct Case {
    const char* force;
    const char* shellwin;
    uint32_t addr;
    int dirty;
  } cases[] = {
      {"1", nullptr, 0x10000, 1},   {"1", nullptr, 0x8000, 0},   {"0", nullptr, 0x10000, 0},
      {"", nullptr, 0x10000, 0},    {nullptr, "1", 0x30000, 1},  {nullptr, "1", 0x5AFFF, 1},
      {nullptr, "1", 0x5B000, 0},   {nullptr, "yes", 0x2FFFF, 0}, {nullptr, "0", 0x30000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.force ? c.force : "-") << "/" << (c.shellwin ? c.shellwin : "-") << " 0x"
                                    << std::hex << c.addr);
    if (c.force) ::setenv("PSX_FORCE_INTERP", c.force, 1); else ::unsetenv("PSX_FORCE_INTERP");
    if (c.shellwin) ::setenv("PSX_SHELLWIN_INTERP", c.shellwin, 1); else ::unsetenv("PSX_SHELLWIN_INTERP");
    // Without this the first row's switches would stay in force for all later rows.
    dirty_ram_reset_env_cache_for_test();
    EXPECT_EQ(dirty_ram_is_dirty(c.addr), c.dirty);
  }
  ::setenv("PSX_FORCE_INTERP", "1", 1);
  dirty_ram_reset_env_cache_for_test();
  dirty_ram_mark_executable_range(0x8000, 1);
  EXPECT_EQ(dirty_ram_is_dirty(0x8000), 1) << "below 0x10000 the page bit still decides";
}

// --- Store marking ---------------------------------------------------------------

TEST_F(DirtyRam, KernelAreaStoresMarkTheirPageAndRaiseTheGenerationOnce) {
  // The tests look only at the growth of this counter, so its starting value does not matter.
  const uint32_t gen0 = g_dirty_ram_code_gen;
  // 0x80001234 and 0xA0001238 are the cached and uncached views of the same RAM page 1, so the
  // second store finds the bit already set.
  psx_write_byte(0x80001234, 0x55);
  EXPECT_TRUE(page_set(dirty_ram_bitmap, 1));
  EXPECT_EQ(dirty_ram_get_bitmap(), 0x2u) << "exactly the written page";
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 1);
  psx_write_word(0xA0001238, 0x12345678);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 1) << "the bit was already set";
  // The last halfword below 0x10000, in page 15, the highest page whose stores set a dirty bit.
  psx_write_half(0x0000FFFE, 1);
  EXPECT_TRUE(page_set(dirty_ram_bitmap, 15));
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 2);

  psx_write_byte(0x80020000, 1);
  psx_write_word(0x80010000, 1);
  EXPECT_FALSE(page_set(dirty_ram_bitmap, 0x20));
  EXPECT_FALSE(page_set(dirty_ram_bitmap, 0x10)) << "stores above 0xFFFF never set a dirty bit";
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 2);
}

TEST_F(DirtyRam, StoreClearsTheExecutedMapsOfItsPageOnly) {
  g_dirty_ram_exec_page_bitmap[0] = 0x6;  // pages 1 and 2
  // The instruction maps have one bit per 4-byte word, so a page takes 1024 bits or 32 map words:
  // page 1 is words 32 to 63 and page 2 is words 64 to 95.
  for (uint32_t w = 32; w < 96; ++w) g_dirty_ram_exec_pc_bitmap[w] = g_dirty_ram_dispatch_pc_bitmap[w] = ~0u;
  psx_write_byte(0x80021000, 1);  // page 0x21: not executed, nothing changes
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 0x6u);
  // One store to the last word of page 1 clears the page's bit, 0x6 becoming 0x4, and all 32 map
  // words, not just the bit of the written address.
  psx_write_word(0x80001FFC, 1);  // page 1
  EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 0x4u);
  for (uint32_t w = 32; w < 64; ++w) {
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[w], 0u);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[w], 0u);
  }
  for (uint32_t w = 64; w < 96; ++w) {
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[w], ~0u) << "page 2 keeps its bits";
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[w], ~0u);
  }
}

TEST_F(DirtyRam, WatchedPagesCountEveryStore) {
  // The range ends at 0x101800; both pages it touches are watched in full, which is why the store
  // at 0x100000, below its start, counts.
  overlay_watch_set_range(0x100800, 0x1000);  // pages 0x100 and 0x101
  EXPECT_TRUE(page_set(overlay_watch_bitmap, 0x100));
  EXPECT_TRUE(page_set(overlay_watch_bitmap, 0x101));
  EXPECT_FALSE(page_set(overlay_watch_bitmap, 0x102));
  psx_write_word(0x80100000, 1);
  psx_write_byte(0x80100001, 2);
  psx_write_half(0x80101000, 3);
  psx_write_byte(0x80102000, 3);
  EXPECT_EQ(overlay_page_gen[0x100], 2u);
  EXPECT_EQ(overlay_page_gen[0x101], 1u);
  EXPECT_EQ(overlay_page_gen[0x102], 0u);
  // Pages 0x100 and 0x101 give 2 + 1 = 3.
  EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x2000), 3u);
  // A length of one byte is enough to stop watching the whole page.
  overlay_watch_clear_range(0x100000, 1);
  psx_write_word(0x80100000, 1);
  EXPECT_EQ(overlay_page_gen[0x100], 2u) << "no longer watched";
}

TEST_F(DirtyRam, PageRangesClipAtTheEndOfRam) {
  // The three values are chosen so that a sum tells which pages went into it; a range that wrapped
  // round to page 0 would add 1000.
  overlay_page_gen[510] = 100;
  overlay_page_gen[511] = 7;
  overlay_page_gen[0] = 1000;
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 0x2000), 7u) << "only page 511";
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FE000, 0xFFFFFFFF), 107u) << "a wrapping range ends at page 511";
  EXPECT_EQ(overlay_watch_pagegen_sum(0x1FF000, 0), 0u);
  EXPECT_EQ(overlay_watch_pagegen_sum(0x200000, 0x1000), 0u);

  const uint32_t gen0 = g_dirty_ram_code_gen;
  dirty_ram_mark_executable_range(0x200000, 0x1000);
  dirty_ram_mark_executable_range(0x1000, 0);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0) << "an empty or outside range does nothing";
  // Page 511 is bit 31 of word 15; the part of the range past the end of RAM is dropped.
  dirty_ram_mark_executable_range(0x1FFFFF, 0x10);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 1);
  EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u);
  dirty_ram_mark_executable_range(0x2FFF, 2);  // pages 2 and 3
  EXPECT_EQ(dirty_ram_get_bitmap(), 0xCu);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 2) << "raised once per range, set bits or not";
  // Marking the same range again raises the generation once more, unlike a store to a page that is
  // already dirty.
  dirty_ram_mark_executable_range(0x2FFF, 2);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 3);
}

TEST_F(DirtyRam, BitmapWordsForSaveStates) {
  EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
  // Four words more than the map has, to show that the surplus is ignored and that reading word 16
  // gives 0.
  uint32_t words[20];
  for (uint32_t i = 0; i < 20; ++i) words[i] = 0x100 + i;
  uint32_t gen0 = g_dirty_ram_code_gen;
  dirty_ram_set_bitmap_words(words, 20);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(dirty_ram_get_bitmap_word(i), 0x100 + i);
  EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 1);
  const uint32_t other[2] = {7, 8};
  dirty_ram_set_bitmap_words(other, 0);
  EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0x100u) << "n = 0 copies nothing";
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 2) << "but still raises the generation";
  // A short copy replaces words 0 and 1 and leaves the rest, so word 2 still holds 0x102.
  dirty_ram_set_bitmap_words(other, 2);
  EXPECT_EQ(dirty_ram_get_bitmap_word(1), 8u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(2), 0x102u);
}

TEST_F(DirtyRam, GameStartBaselineClearsOnlyTheImagePages) {
  dirty_ram_mark_executable_range(0, 0x200000);
  const uint32_t gen0 = g_dirty_ram_code_gen;
  // The cleared area runs from page 0x12 up to, but not including, the overlay floor at page 0x98.
  g_text_image_lo = 0x12000;
  dirty_ram_clear_image_baseline();
  EXPECT_EQ(g_dirty_ram_code_gen, gen0);
  for (uint32_t p : {0u, 0xFu, 0x10u, 0x11u, 0x98u, 0x1FFu}) EXPECT_TRUE(page_set(dirty_ram_bitmap, p)) << p;
  for (uint32_t p : {0x12u, 0x50u, 0x97u}) EXPECT_FALSE(page_set(dirty_ram_bitmap, p)) << p;

  dirty_ram_mark_executable_range(0, 0x200000);
  // The floor now lies below the text start, so the area is empty and the bits set just before
  // remain.
  g_overlay_region_floor = 0x10000;
  dirty_ram_clear_image_baseline();
  EXPECT_TRUE(page_set(dirty_ram_bitmap, 0x50)) << "no image area below a floor of 0x10000";
}

TEST_F(DirtyRam, ResetForBootClearsEveryMapAndRaisesTheGeneration) {
  install_text();
  dirty_ram_mark_executable_range(0, 0x200000);
  overlay_watch_set_range(0, 0x200000);
  // The complement always differs from the reference byte, so this store sets the modified bit; as
  // the page is watched, it also raises its counter.
  psx_write_byte(0x80020000, uint8_t(~s_text_ref[0]));
  g_dirty_ram_exec_page_bitmap[3] = 1;
  // The last word of the map, which a reset that stopped short would leave set.
  g_dirty_ram_exec_pc_bitmap[16383] = 1;
  g_dirty_ram_dispatch_pc_bitmap[0] = 1;
  const uint32_t gen0 = g_dirty_ram_code_gen;
  dirty_ram_reset_for_boot();
  for (uint32_t i = 0; i < 16; ++i) {
    // ORing the four maps checks that each of them is zero in this word.
    EXPECT_EQ(dirty_ram_bitmap[i] | text_modified_bitmap[i] | overlay_watch_bitmap[i] |
                  g_dirty_ram_exec_page_bitmap[i],
              0u);
  }
  EXPECT_EQ(overlay_page_gen[0x20], 0u);
  EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[16383], 0u);
  EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[0], 0u);
  EXPECT_EQ(g_dirty_ram_code_gen, gen0 + 1);
  EXPECT_EQ(dirty_ram_text_image_registered(), 1) << "the reference stays";
}

// --- Game-text guard -------------------------------------------------------------

TEST_F(DirtyRam, StoresIntoGameTextMarkOnlyChangedValues) {
  install_text();
  const uint32_t a = kTextLo + 0x1100;  // page 0x21
  // Put together in little-endian order, as the guest stores it, which gives 0x160F0801. The cast
  // keeps the top byte from being shifted into the sign bit of an int.
  const uint32_t ref_word = s_text_ref[0x1100] | s_text_ref[0x1101] << 8 | s_text_ref[0x1102] << 16 |
                            uint32_t(s_text_ref[0x1103]) << 24;
  psx_write_word(0x80000000 | a, ref_word);
  psx_write_half(0x80000000 | a, ref_word & 0xFFFF);
  psx_write_byte(0x80000000 | (a + 3), ref_word >> 24);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u) << "writing the reference's own value";
  psx_write_byte(0x80000000 | (a + 1), uint8_t(s_text_ref[0x1101] + 1));
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0x2u);
  EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0u) << "game text stores set no dirty bit";
  // 0x24000 is the first address after the reference, so there is nothing to compare the value
  // with.
  psx_write_word(0x80000000 | (kTextLo + kTextLen), 0xDEAD);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0x2u) << "past the reference";
}

TEST_F(DirtyRam, OneFunctionGuardComparesAStoredPageAndRemembersADivergence) {
  install_text();
  const uint32_t fn = kTextLo + 0x1000;
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 1);

  // A different value stored and then put back: the page is marked, the
  // comparison finds the bytes equal again.
  psx_write_byte(0x80000000 | (fn + 0x10), uint8_t(s_text_ref[0x1010] ^ 0xFF));
  psx_write_byte(0x80000000 | (fn + 0x10), s_text_ref[0x1010]);
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 1);
  // A change beyond the 256 compared bytes goes unseen.
  psx_write_byte(0x80000000 | (fn + 0x100), uint8_t(s_text_ref[0x1100] ^ 0xFF));
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 1);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);

  // Offset 0xFF is the last of the 256 bytes compared, so this change is found.
  psx_write_byte(0x80000000 | (fn + 0xFF), uint8_t(s_text_ref[0x10FF] ^ 0xFF));
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 0);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0x2u);
  EXPECT_EQ(dirty_ram_text_native_blocked(), 1u);

  // Both bytes are put back behind the store path, so the refusal that follows can only come from
  // the remembered divergence and not from a new comparison.
  ram()[fn + 0xFF] = s_text_ref[0x10FF];
  ram()[fn + 0x100] = s_text_ref[0x1100];
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 0) << "a diverged page refuses at once";
  EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);

  // Forgets the divergence, after which the function is accepted again because its bytes already
  // match.
  dirty_ram_text_guard_resync_after_restore();
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 1);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
}

TEST_F(DirtyRam, OneFunctionGuardOutsideTheTextFollowsTheDirtyRule) {
  install_text();
  // An address beyond RAM is not dirty and is accepted, while the overlay area is always dirty and
  // is refused.
  EXPECT_EQ(dirty_ram_text_native_ok(0x200000), 1);
  EXPECT_EQ(dirty_ram_text_native_ok(0x98000), 0);
  EXPECT_EQ(dirty_ram_text_native_ok(0x1000), 1);
  dirty_ram_mark_executable_range(0x1000, 4);
  EXPECT_EQ(dirty_ram_text_native_ok(0x1000), 0);
  // A dirty page inside the text forces the comparison.
  dirty_ram_mark_executable_range(kTextLo, 4);
  // Inside the text a dirty bit alone does not refuse: the bytes still equal the reference, until
  // the next line changes one.
  EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 1);
  ram()[kTextLo + 4] ^= 1;
  EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 0);
}

TEST_F(DirtyRam, RangeGuard) {
  install_text();
  const uint32_t a = 0x80000000 | (kTextLo + 0x2000);
  // The array holds pairs of start and length, and the second argument counts pairs, not elements.
  const uint32_t ok[] = {a, 0x40, a + 0x1000, 0x20};
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(ok, 2), 1);
  // An empty or missing list is refused, not accepted for having nothing to disprove it.
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(ok, 0), 0);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 2), 0);

  struct Case {
    const char* name;
    uint32_t start, len;
  } refused[] = {
      {"zero length", a, 0},
      {"below the reference", 0x80000000 | (kTextLo - 4), 8},
      {"reaching past the reference", 0x80000000 | (kTextLo + kTextLen - 8), 9},
      {"starting at its end", 0x80000000 | (kTextLo + kTextLen), 4},
  };
  uint64_t blocked = dirty_ram_text_native_blocked();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A valid pair comes first, so the refusal has to come from the second one.
    const uint32_t r[] = {a, 0x10, c.start, c.len};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges_from(r, 2, a), 0);
    // Each refused call adds exactly one, however many pairs it was given.
    EXPECT_EQ(dirty_ram_text_native_blocked(), ++blocked);
    // Starts at 99 so that a call which wrote nothing would be noticed.
    uint64_t mism = 99;
    dirty_ram_text_exact_mismatch_stats(&mism, nullptr);
    EXPECT_EQ(mism, 0u) << "no exact mismatch recorded";
  }

  // Clean pages are trusted without comparing.
  ram()[kTextLo + 0x2010] ^= 0xFF;
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(ok, 2), 1);
  // A store into the page forces the comparison, which finds the change.
  psx_write_byte(0x80000000 | (kTextLo + 0x2030), uint8_t(s_text_ref[0x2030] ^ 1));
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(ok, 2), 0);
  uint64_t count = 0;
  // Filled with the range's start without its segment bits, its length, the address of the first
  // difference, the byte in RAM and the byte in the reference. The difference at 0x2010 is
  // reported because it comes before the stored one at 0x2030.
  uint32_t last[5];
  dirty_ram_text_exact_mismatch_stats(&count, last);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(last[0], kTextLo + 0x2000);
  EXPECT_EQ(last[1], 0x40u);
  EXPECT_EQ(last[2], kTextLo + 0x2010) << "the first differing byte";
  EXPECT_EQ(last[3], uint32_t(uint8_t(s_text_ref[0x2010] ^ 0xFF)));
  EXPECT_EQ(last[4], uint32_t(s_text_ref[0x2010]));
  dirty_ram_text_exact_mismatch_stats(nullptr, nullptr);
}

TEST_F(DirtyRam, AuthorisedRewriteMovesTheReferenceAndLiftsTheDivergence) {
  install_text();
  const uint32_t fn = kTextLo + 0x3000;
  const uint8_t patch[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  // Stored in little-endian order this is AA BB CC DD, the bytes of patch; they differ from the
  // reference until it is moved. The page is 0x23, bit 3 of the map word.
  psx_write_word(0x80000000 | fn, 0xDDCCBBAA);
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 0);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0x8u);

  // RAM already holds the new bytes; this call changes what they are compared with.
  dirty_ram_text_bless(fn, patch, 4);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0x8u) << "the modified bit stays";
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u) << "and so does the count";
  EXPECT_EQ(dirty_ram_text_native_ok(fn), 1) << "compared again, now against the new bytes";
  EXPECT_EQ(s_text_ref[0x3000], uint8_t(0x3000 * 7 + 1)) << "the caller's buffer is never written";

  // Clipped to the reference: only the part inside is taken over.
  const uint8_t tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(ram() + kTextLo + kTextLen - 4, tail, 4);
  // Only 4 of the 8 bytes lie inside the reference, and RAM was given just those 4, so the range
  // matches if the rest is dropped.
  dirty_ram_text_bless(kTextLo + kTextLen - 4, tail, 8);
  const uint32_t r[] = {0x80000000 | (kTextLo + kTextLen - 4), 4};
  dirty_ram_mark_executable_range(kTextLo + kTextLen - 4, 4);  // force the comparison
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(r, 1), 1);
  dirty_ram_text_bless(kTextLo + kTextLen, tail, 8);  // wholly outside: nothing
  dirty_ram_text_bless(fn, nullptr, 4);
  dirty_ram_text_bless(fn, patch, 0);
  EXPECT_EQ(dirty_ram_text_native_ok_ranges(r, 1), 1);
}

// --- Kernel bless ----------------------------------------------------------------

TEST_F(DirtyRam, KernelBodyIsRefusedWhileItsRamDiffersFromRom) {
  // In each entry the first two values are equal and the third is the end, which does not belong
  // to the body.
  install_kernel({{0x500, 0x500, 0x540}, {0x600, 0x600, 0x640}, {0x700, 0x700, 0x700}});
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1) << "cached";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x700), 1) << "an empty body";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x504), 0) << "not a body key";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x4BA0), 0) << "outside the window";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x400), 0);
  // Three bodies, two of them blessed, none mismatched; three accepted calls but only two
  // comparisons, because the second call for 0x500 used the cached verdict.
  EXPECT_EQ(kb_stats(), (std::vector<uint64_t>{3, 2, 0, 3, 2, 0}));

  const uint8_t rom_byte = ram()[0x610];
  ram()[0x610] ^= 0x5A;  // changed without the store path
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
  ram()[0x610] = rom_byte;
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0) << "the mismatch verdict is kept";
  // The two refusals cost one comparison together, 2 + 1 = 3, and added no hit.
  EXPECT_EQ(kb_stats(), (std::vector<uint64_t>{3, 2, 1, 3, 3, 0}));

  psx_write_word(0x80000800, 0);  // kernel data outside every body
  psx_write_byte(0x80000540, 0);  // just past the first body
  EXPECT_EQ(kb_stats()[5], 0u);
  // The byte already has this value in RAM. A store into a body drops its verdict whatever it
  // writes, unlike the game-text guard, which looks at the value.
  psx_write_byte(0x80000610, rom_byte);  // a store into the body
  EXPECT_EQ(kb_stats()[5], 1u) << "one verdict forgotten";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1) << "compared again: equal";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  // Two more accepted calls make 5 hits; only 0x600 was compared again, which makes 4 comparisons.
  EXPECT_EQ(kb_stats(), (std::vector<uint64_t>{3, 3, 0, 5, 4, 1}));
}

TEST_F(DirtyRam, KernelVerdictsAreForgottenByRangesOverTheWindow) {
  install_kernel({{0x500, 0x500, 0x540}, {0x600, 0x600, 0x640}});
  ram()[0x600] ^= 1;
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
  ram()[0x600] ^= 1;

  // The window's end is exclusive, so this range misses it and the old refusal stands although RAM
  // is equal again.
  psx_kernel_bless_note_range(0x4BA0, 0x100);  // touches nothing
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
  // The last byte of the window. It belongs to no body, yet a range that touches the window drops
  // every verdict.
  psx_kernel_bless_note_range(0x4B9F, 1);
  EXPECT_EQ(kb_stats()[5], 2u) << "both verdicts forgotten";
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1);

  // From here on the byte is flipped before each kind of invalidation, so a verdict that survived
  // it would give the wrong answer.
  ram()[0x600] ^= 1;
  // The range ends just after 0x500, so it overlaps the window by a single byte.
  dirty_ram_mark_executable_range(0x0, 0x501);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
  ram()[0x600] ^= 1;
  psx_kernel_bless_resync_after_restore();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 1);
  ram()[0x600] ^= 1;
  overlay_watch_invalidate_after_ram_restore();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x600), 0);
}

TEST_F(DirtyRam, KernelBlessSwitchedOffRefusesEveryKey) {
  install_kernel({{0x500, 0x500, 0x540}});
  ::setenv("PSX_KERNEL_BLESS", "0", 1);
  // The switch is read again only after this reset, so changing the environment alone has no
  // effect.
  psx_kernel_bless_reset_for_boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
  ::setenv("PSX_KERNEL_BLESS", "1", 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0) << "the switch is read once";
  psx_kernel_bless_reset_for_boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 1);

  // The table still lists 0x500, but with equal limits no address lies inside the window.
  psx_bios_image.kbless_ram_hi = psx_bios_image.kbless_ram_lo;  // an empty window
  psx_kernel_bless_reset_for_boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x500), 0);
}

TEST_F(DirtyRam, KernelWindowBeyondTheRomIsFatal) {
  install_kernel({{0x500, 0x500, 0x540}});
  // 0x7FF00 plus the window's 0x700 - 0x500 = 0x200 bytes ends at 0x80100, past the ROM's 0x80000.
  psx_bios_image.kbless_rom_off = 0x7FF00;
  psx_bios_image.kbless_ram_hi = 0x700;
  psx_kernel_bless_reset_for_boot();
  // The reset above returns normally and the query is what exits. EXPECT_EXIT runs it in a child
  // process and matches the text as a regular expression, hence the escaped brackets.
  EXPECT_EXIT(psx_kernel_bless_dispatchable(0x500), ::testing::ExitedWithCode(1),
              "FATAL: psx_bios_image kbless window \\[0x7FF00,\\+0x200\\) exceeds the 524288-byte ROM");
}

TEST_F(DirtyRam, RamRestoreInvalidatesTheWatchAndTheTextGuard) {
  install_text();
  // Neither page 5 nor page 0 is watched here, yet the restore raises both counters by one.
  overlay_page_gen[5] = 9;
  psx_write_byte(0x80000000 | (kTextLo + 0x20), uint8_t(s_text_ref[0x20] ^ 1));
  // This comparison is what records the divergence; the store before it only marked the page as
  // modified.
  EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 0);
  overlay_watch_invalidate_after_ram_restore();
  EXPECT_EQ(overlay_page_gen[5], 10u);
  EXPECT_EQ(overlay_page_gen[0], 1u);
  EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
}

TEST_F(DirtyRam, RegisteringTheReferenceResetsTheGuard) {
  install_text();
  psx_write_byte(0x80000000 | (kTextLo + 0x20), uint8_t(s_text_ref[0x20] ^ 1));
  EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 0);
  // A start beyond RAM, a null buffer and a length of 0 each leave the guard as it was, so the
  // divergence is still counted.
  dirty_ram_register_text_image(0x200000, s_text_ref, 4);  // ignored
  dirty_ram_register_text_image(kTextLo, nullptr, 4);
  dirty_ram_register_text_image(kTextLo, s_text_ref, 0);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
  // Put back directly, so that RAM equals the reference again when it is registered anew.
  ram()[kTextLo + 0x20] = s_text_ref[0x20];
  dirty_ram_register_text_image(kTextLo, s_text_ref, kTextLen);
  EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
  EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
  EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
  EXPECT_EQ(dirty_ram_text_native_ok(kTextLo), 1);
}

}  // namespace
