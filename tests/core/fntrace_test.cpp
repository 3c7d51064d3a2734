/*
 * Tests the trace hook that sees each dispatch: it detects the start of the game, keeps a tail
 * ring and a stack-region ring, and records armed targets in a function ring. Most tests feed
 * addresses to fntrace_record with a hand-made CPUState and then read the global rings and
 * counters. Since that state is global, the fixture resets it around each test, and tests that
 * change s_frame_count or the bail counters put those back themselves.
 */
#include "core/fntrace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "host/host_loop.h"
#include "mods/mod_runtime.h"
#include "support/guest_ram.h"

extern int32_t g_insn_log_frozen;

namespace {

// Stores the word little-endian straight into RAM, past the bus. The mask drops the segment bits,
// so 0x80001000 and 0x1000 reach the same bytes.
void poke(uint32_t addr, uint32_t w) {
  uint8_t* p = memory_get_ram_ptr() + (addr & 0x1FFFFF);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
}

// Game text 0x20000-0x22000 with one translated function at 0x80020100 and
// its reference copy.
uint8_t s_text_ref[0x2000];
const GameCodeRange s_ranges[] = {{0x80020100, 0x40}};
// The null function pointers are enough because the tests only have these rows looked up, never
// run. The second row has a range count of 0.
const GameDispatchEntry s_rows[] = {{0x80020100, 0, 0, 1, nullptr}, {0x80020200, 0, 0, 0, nullptr}};
const PsxGameModule s_game = {s_rows, 2, s_ranges, 1, 0x20000, 0x22000};

class Fntrace : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::clear_guest_ram();
    ::unsetenv("PSX_FNTRACE_ALL");
    ::unsetenv("KV_TEST_ARM");
    // Comes after the variables are unset: the record-all switch is read once after a reset, so a
    // value left in the environment could otherwise stick.
    fntrace_reset_for_test();
    fntrace_set_game_range(0, 0);
    dirty_ram_reset_for_boot();
    // With the floor below, this puts page 0x20000 inside the image and page 0x1000 under it, the
    // two cases prime_start_actions() sets up.
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    saved_game_ = psx_game_module;
    ctx.read32 = psx_read_word;
    ctx.gpr[PSX_REG_SP] = 0x801FFF00;
    psx_cycle_count = 0;
    g_psx_cyc_batch = 0;
  }
  void TearDown() override {
    psx_game_module = saved_game_;
    fntrace_set_game_range(0, 0);
    fntrace_reset_for_test();
    ::unsetenv("PSX_FNTRACE_ALL");
  }

  // Marks RAM bytes 0-15 and an image page, so the game-start actions show.
  void prime_start_actions() {
    std::memset(memory_get_ram_ptr(), 0xAB, 16);
    dirty_ram_mark_executable_range(0x20000, 4);
    dirty_ram_mark_executable_range(0x1000, 4);
  }
  bool start_actions_ran() {
    const uint8_t* ram = memory_get_ram_ptr();
    for (int i = 0; i < 16; ++i)
      if (ram[i] != 0) return false;
    // One bit per 4 KiB page, 32 to a word: 0x20000 is page 32, so word 1 bit 0, which must be
    // clear; 0x1000 is page 1, so word 0 bit 1, which must survive.
    return !(dirty_ram_bitmap[1] & 1u) && (dirty_ram_bitmap[0] & 2u);
  }

  CPUState ctx{};
  const PsxGameModule* saved_game_ = nullptr;
};

TEST_F(Fntrace, GameStartsOnceAtTheFirstDispatchOfTheEntry) {
  fntrace_set_game_range(0x80012000, 0);
  prime_start_actions();
  // Neither the reset vector nor the word after the entry may count as the entry.
  fntrace_record(&ctx, 0xBFC00000);
  fntrace_record(&ctx, 0x80012004);
  EXPECT_EQ(fntrace_is_game_started(), 0);
  EXPECT_FALSE(start_actions_ran());

  fntrace_record(&ctx, 0xA0012000);  // the entry's KSEG1 alias
  EXPECT_EQ(fntrace_is_game_started(), 1);
  EXPECT_EQ(psx_mod_game_started(), 1) << "the mod interface's view";
  EXPECT_TRUE(start_actions_ran()) << "RAM 0-15 zeroed, image pages clean, kernel page kept";

  prime_start_actions();
  // Tries all three ways to start the game; the freshly primed bytes and pages must stay as they
  // are.
  fntrace_record(&ctx, 0x80012000);
  fntrace_maybe_mark_game_started(&ctx, 0x80012000);
  fntrace_mark_game_started(&ctx);
  EXPECT_FALSE(start_actions_ran()) << "the actions run once";

  // Setting the same entry again is enough to allow a second start.
  fntrace_set_game_range(0x80012000, 0);
  EXPECT_EQ(fntrace_is_game_started(), 0) << "a new game range clears the start";
  fntrace_maybe_mark_game_started(&ctx, 0x00012000);
  EXPECT_EQ(fntrace_is_game_started(), 1);
  EXPECT_TRUE(start_actions_ran());
}

TEST_F(Fntrace, NoEntryMeansNoGameStart) {
  // An unset entry is 0, which addresses 0 and 0x80000000 would match once their segment bits are
  // gone.
  for (uint32_t a : {0x80012000u, 0u, 0x80000000u}) fntrace_record(&ctx, a);
  fntrace_maybe_mark_game_started(&ctx, 0);
  EXPECT_EQ(fntrace_is_game_started(), 0);
  prime_start_actions();
  fntrace_mark_game_started(&ctx);
  EXPECT_EQ(fntrace_is_game_started(), 1) << "the explicit mark needs no entry";
  EXPECT_TRUE(start_actions_ran());
}

TEST_F(Fntrace, IntactTranslatedGameTextStartsTheGame) {
  for (uint32_t i = 0; i < sizeof s_text_ref; ++i) s_text_ref[i] = uint8_t(i * 3 + 1);
  std::memcpy(memory_get_ram_ptr() + 0x20000, s_text_ref, sizeof s_text_ref);
  dirty_ram_register_text_image(0x20000, s_text_ref, sizeof s_text_ref);
  psx_game_module = &s_game;
  fntrace_set_game_range(0x80012000, 0);

  // 0x20110 lies inside the function's range 0x20100-0x2013F, so one flipped bit there spoils the
  // match. The same flip further down restores it.
  memory_get_ram_ptr()[0x20110] ^= 1;
  dirty_ram_mark_executable_range(0x20000, 1);  // so the guard compares
  fntrace_record(&ctx, 0x80020100);
  EXPECT_EQ(fntrace_is_game_started(), 0) << "the function's bytes differ from the translation";
  fntrace_record(&ctx, 0x80020200);
  EXPECT_EQ(fntrace_is_game_started(), 0) << "a row with no code ranges";
  memory_get_ram_ptr()[0x20110] ^= 1;
  fntrace_record(&ctx, 0x80030000);
  EXPECT_EQ(fntrace_is_game_started(), 0) << "outside the text";
  // The page is still marked, so this passes on equal bytes. The entry 0x80012000 was never
  // dispatched, which leaves the text as the only cause of the start.
  fntrace_record(&ctx, 0x80020100);
  EXPECT_EQ(fntrace_is_game_started(), 1);
}

TEST_F(Fntrace, DispatchTailAndStackRegions) {
  psx_cycle_count = 5000;
  // The expected tcb is found in two steps: the word at 0x108 points to 0x80001000, and the word
  // there is 0x80002345.
  poke(0x108, 0x80001000);
  poke(0x1000, 0x80002345);
  ctx.gpr[PSX_REG_RA] = 0x80010010;
  // Wider than 32 bits on purpose: the record keeps the low half, 7.
  s_frame_count = 0x100000007ull;
  const uint32_t sps[] = {0x801FFF00, 0x801FFE00, 0x801F0000, 0x1F8003F0, 0x1F800200};
  uint32_t n = 0;
  for (uint32_t sp : sps) {
    ctx.gpr[PSX_REG_SP] = sp;
    fntrace_record(&ctx, 0x80040000 + 4 * n++);
  }
  s_frame_count = 0;
  EXPECT_EQ(g_disp_tail_seq, 5u);
  EXPECT_EQ(g_disp_tail[3].target, 0x8004000Cu);
  EXPECT_EQ(g_disp_tail[3].sp, 0x1F8003F0u);
  EXPECT_EQ(g_disp_tail[3].ra, 0x80010010u);
  EXPECT_EQ(g_disp_tail[3].cycle, 5000u);

  // 0x801FFF00 is the first sp seen (no record); 0x801FFE00 and 0x801F0000
  // stay within 64 KiB of it; 0x1F8003F0 leaves; 0x1F800200 stays.
  ASSERT_EQ(g_spdom_seq, 1u);
  const PsxSpdomRecord& r = g_spdom_ring[0];
  EXPECT_EQ(r.seq, 0u);
  // The first sp, not the 0x801F0000 seen just before: moves within the region leave the reference
  // point alone.
  EXPECT_EQ(r.prev_sp, 0x801FFF00u);
  EXPECT_EQ(r.new_sp, 0x1F8003F0u);
  EXPECT_EQ(r.target, 0x8004000Cu);
  EXPECT_EQ(r.tcb, 0x80002345u);
  EXPECT_EQ(r.frame, 7u);

  for (uint32_t i = 0; i < 200; ++i) fntrace_record(&ctx, i);
  EXPECT_EQ(g_disp_tail_seq, 205u);
  // The last dispatch has sequence number 204 and the ring 128 slots, so it sits in slot 76, which
  // is 205 % 128 - 1.
  EXPECT_EQ(g_disp_tail[205 % 128 - 1].target, 199u) << "overwritten in a circle";
}

TEST_F(Fntrace, ArmListLimits) {
  // One more than the list holds: entry 32 is 0x80010080 and the 33rd is dropped.
  for (uint32_t i = 1; i <= 33; ++i) fntrace_arm(0x80010000 + 4 * i);
  fntrace_arm(0x80010004);
  EXPECT_EQ(fntrace_arm_count(), 32u);
  EXPECT_EQ(fntrace_arm_get(0), 0x80010004u);
  EXPECT_EQ(fntrace_arm_get(31), 0x80010080u);
  EXPECT_EQ(fntrace_arm_get(32), 0u);
  // Target 0 is a command that empties the list, not an address.
  fntrace_arm(0);
  EXPECT_EQ(fntrace_arm_count(), 0u);
  fntrace_arm(5);
  fntrace_arm(5);
  EXPECT_EQ(fntrace_arm_count(), 1u);
  fntrace_arm_clear();
  EXPECT_EQ(fntrace_arm_count(), 0u);
}

TEST_F(Fntrace, ArmFromEnvironment) {
  // The cases fix the syntax: numbers follow C prefixes, so 80012000 is decimal and 021 is octal.
  // ALL in either case, or 0xFFFFFFFF, turns on record-all without taking a slot, but ALLx does
  // not. Words that are no number are skipped, and 0 drops what came before it.
  struct Case {
    const char* text;
    std::vector<uint32_t> targets;
    bool all;
  } cases[] = {
      {"0x80012000, 0x80013000;ALL", {0x80012000, 0x80013000}, true},
      {"80012000", {80012000}, false},
      {"\t0x10\r\n021;all", {0x10, 021}, true},
      {"junk 0x20 ALLx 0x30", {0x20, 0x30}, false},
      {"0x40,0xFFFFFFFF", {0x40}, true},
      {"0x40 0", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Has to end record-all as well as empty the list, or one case's ALL would carry over into the
    // next.
    fntrace_arm_clear();
    ::setenv("KV_TEST_ARM", c.text, 1);
    fntrace_arm_from_env("KV_TEST_ARM");
    ASSERT_EQ(fntrace_arm_count(), c.targets.size());
    for (uint32_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(fntrace_arm_get(i), c.targets[i]);
    // Record-all shows as a dispatch of an unarmed address being recorded.
    const uint64_t seq = g_fntrace_seq;
    fntrace_record(&ctx, 0x80077770);
    EXPECT_EQ(g_fntrace_seq, seq + (c.all ? 1 : 0));
  }
  fntrace_arm(0x50);
  ::unsetenv("KV_TEST_ARM");
  fntrace_arm_from_env("KV_TEST_ARM");
  fntrace_arm_from_env(nullptr);
  EXPECT_EQ(fntrace_arm_count(), 1u) << "an unset variable changes nothing";
}

TEST_F(Fntrace, ArmedDispatchesFillTheFunctionRing) {
  fntrace_arm(0x80012000);
  ctx.gpr[4] = 4;
  ctx.gpr[5] = 5;
  ctx.gpr[6] = 6;
  ctx.gpr[7] = 7;
  ctx.gpr[19] = 19;
  ctx.gpr[PSX_REG_RA] = 31;
  s_frame_count = 12;
  fntrace_record(&ctx, 0x80012004);
  fntrace_record(&ctx, 0x80012000);
  fntrace_record(&ctx, 0xA0012000);  // targets compare in all 32 bits
  s_frame_count = 0;
  ASSERT_EQ(g_fntrace_seq, 1u);
  ASSERT_NE(g_fntrace_ring, nullptr);
  const PsxFntraceRecord& r = g_fntrace_ring[0];
  EXPECT_EQ(r.frame, 12u);
  EXPECT_EQ(r.target, 0x80012000u);
  EXPECT_EQ(r.ra, 31u);
  // 4 + 5 + 6 + 7, the four argument registers set above.
  EXPECT_EQ(r.a0 + r.a1 + r.a2 + r.a3, 22u);
  EXPECT_EQ(r.s3, 19u);
  EXPECT_EQ(r.sp, 0x801FFF00u);
  fntrace_clear();
  EXPECT_EQ(g_fntrace_seq, 0u);

  ::setenv("PSX_FNTRACE_ALL", "0", 1);
  fntrace_reset_for_test();
  fntrace_record(&ctx, 0x80012004);
  EXPECT_EQ(g_fntrace_seq, 0u);
  ::setenv("PSX_FNTRACE_ALL", "1", 1);
  fntrace_record(&ctx, 0x80012004);
  EXPECT_EQ(g_fntrace_seq, 0u) << "the switch is read once";
  fntrace_reset_for_test();
  fntrace_record(&ctx, 0x80012004);
  fntrace_record(&ctx, 0x80012008);
  EXPECT_EQ(g_fntrace_seq, 2u);
}

TEST_F(Fntrace, DispatchIntoTheLowVectorsFreezesTheRing) {
  // Turns on record-all, so the addresses below reach the ring without being armed.
  fntrace_arm(0xFFFFFFFF);
  fntrace_record(&ctx, 0x80010000);
  fntrace_record(&ctx, 0x80000040);
  EXPECT_EQ(g_insn_log_frozen, 0) << "0x40 is not below 0x40";
  // Reaches vector 0x10 through KSEG1, so the check must ignore the segment bits.
  fntrace_record(&ctx, 0xA0000010);
  EXPECT_EQ(g_insn_log_frozen, 1);
  EXPECT_EQ(g_fntrace_seq, 3u) << "the dispatch of 0x10 itself is still recorded";
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(g_fntrace_seq, 3u);
  EXPECT_EQ(g_disp_tail_seq, 4u) << "the tail ring keeps recording";
}

TEST_F(Fntrace, FlattenedUnwindsGoToTheBailLedger) {
  psx_bail_ledger_reset();
  fntrace_record(&ctx, 0x80010000);
  g_debug_current_func_addr = 0x4800;
  ctx.gpr[PSX_REG_RA] = 0x80010010;
  // Stands for one flattened unwind; the next dispatch notices that the counter has moved and
  // enters it in the ledger.
  ++g_psx_bail_flattened;
  fntrace_record(&ctx, 0x80020000);
  fntrace_record(&ctx, 0x80020000);  // no new unwind: nothing more
  uint32_t site = 0, wild = 0, ssp = 0, gsp = 0, unique = 0;
  uint64_t count = 0;
  psx_bail_ledger_top(&site, &wild, &ssp, &gsp, &count, &unique);
  EXPECT_EQ(unique, 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(site, 0x4800u);
  EXPECT_EQ(ssp, 0x801FFF00u);
  EXPECT_EQ(wild, 0x80020000u);
  // For these entries gsp holds the ra at the dispatch, while ssp holds the sp.
  EXPECT_EQ(gsp, 0x80010010u);
  --g_psx_bail_flattened;
  g_debug_current_func_addr = 0;
  psx_bail_ledger_reset();
}

TEST_F(Fntrace, ParityCallbacks) {
  // The callback returns the low 32 bits of the frame count, here 5.
  s_frame_count = 0x300000005ull;
  EXPECT_EQ(parity_host_frame(), 5u);
  s_frame_count = 0;
  psx_cycle_count = 777;
  EXPECT_EQ(parity_host_cycle(), 777u);
  poke(0x2000, 0xCAFEBABE);
  EXPECT_EQ(parity_rw_cb(&ctx, 0x80002000), 0xCAFEBABEu);
}

}  // namespace
