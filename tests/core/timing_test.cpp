// The CPU timing model: multiply/divide latency and its wait, timed loads
// with their wait states and load-delay credit, the unaligned loads and
// stores, and the instruction-cache fetch model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_timing.h"
#include "debug/debug_server.h"
#include "fake_devices.h"
#include "frontend/startup_cpu.h"
#include "overlay/data_shards.h"

namespace {

// The loads take a mask of the registers the instruction names. These tests pass the stack
// pointer's bit, so the base register is never the one being loaded and cannot end the credit
// under test.
constexpr uint32_t kSp = 29;
constexpr uint32_t kSpBit = 1u << kSp;

// Each test starts from the default switches, a reset clock and a fresh context. The switches, the
// clock and the RAM are globals shared with other tests, so whatever a test changes has to be put
// back in TearDown or by the test itself.
class TimingTest : public kvtest::FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    clear_env();
    psx_cycles_reset_for_boot();
    psx_devices_service_to_now();
    startup_init_cpu_context(&ctx);
    ctx.read32 = psx_read_word;
    ctx.write32 = psx_write_word;
  }
  void TearDown() override {
    clear_env();
    g_ds_recording = 0;
    g_ls_replay_active = 0;
    debug_server_set_cpu(nullptr);  // set by startup_init_cpu_context to this fixture's context
    FakeDeviceTest::TearDown();
  }
  // The switches are read once and then cached, so unsetting a variable does nothing until the two
  // reread calls run. SetUp needs this too, since the process may inherit one of them from the
  // shell.
  static void clear_env() {
    unsetenv("PSX_LOAD_DELAY");
    unsetenv("PSX_MMIO_WAIT");
    unsetenv("PSX_POLL_PROOF");
    unsetenv("PSX_ICACHE");
    psx_loads_reread_env();
    psx_icache_reread_env();
  }
  // Goes through the same reread as clear_env. A bare setenv would leave the cached value in
  // force, which OnOffSwitchesFromTheEnvironment relies on.
  static void set_env(const char* name, const char* value) {
    setenv(name, value, 1);
    psx_loads_reread_env();
    psx_icache_reread_env();
  }
  // Cycles charged by f, batch included.
  template <class F>
  static uint64_t cost(F&& f) {
    // Reads the clock through psx_get_cycle_count because psx_cycle_count alone misses cycles
    // still waiting in the batch. The result is a difference, so calls can follow each other
    // without a reset.
    const uint64_t before = psx_get_cycle_count();
    f();
    return psx_get_cycle_count() - before;
  }
  CPUState ctx{};
};

// --- Multiply and divide ---------------------------------------------------

TEST_F(TimingTest, MultLatencyByOperandSize) {
  // The cases sit on both sides of each limit. Signed operands from -2048 to 2047 take 7 cycles,
  // those from -0x100000 to 0xFFFFF take 10, and the rest 14. The same bits can differ by
  // instruction: 0xFFFFFFFF is -1 for MULT and takes 7, but is a large number for MULTU and takes
  // 14.
  struct Case {
    int64_t rs;  // signed for MULT, unsigned (low 32 bits) for MULTU
    bool is_unsigned;
    uint32_t cycles;
  } cases[] = {
      {0, false, 7},           {2047, false, 7},          {-2048, false, 7},  {-1, false, 7},
      {2048, false, 10},       {-2049, false, 10},        {0xFFFFF, false, 10}, {-0x100000, false, 10},
      {0x100000, false, 14},   {-0x100001, false, 14},    {0x7FFFFFFF, false, 14},
      {-0x80000000LL, false, 14}, {0xFFFFFFFF, true, 14}, {2047, true, 7},    {0x80000000, true, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rs " << c.rs << (c.is_unsigned ? " MULTU" : " MULT"));
    const uint32_t got = c.is_unsigned ? psx_mult_latency_u(uint32_t(c.rs)) : psx_mult_latency_s(int32_t(c.rs));
    EXPECT_EQ(got, c.cycles);
  }
}

// Checks how a wait for the multiply/divide result is charged and how it eats into the load credit
// of the current slot. A wait of one cycle is free and pulls the ready cycle back to now. A longer
// one is charged in full and lowers the credit by the same amount, stopping at 0: due in 2 with
// credit 5 charges 2 and leaves 3.
TEST_F(TimingTest, MultiplyDivideWait) {
  struct Case {
    const char* name;
    uint32_t due_in;  // ready cycle relative to the committed clock; 0 = already ready
    uint8_t credit;
    uint64_t charged;
    uint8_t credit_after;
    int64_t ready_after;  // relative to the clock before the wait
  } cases[] = {
      {"already ready", 0, 3, 0, 3, 0},
      {"due in one cycle: free, ready moves to now", 1, 3, 0, 3, 0},
      {"due in 10 with credit 3: 10 charged, credit gone", 10, 3, 10, 0, 10},
      {"due in 2 with credit 5: credit shrinks by the wait", 2, 5, 2, 3, 2},
      {"DIV due in 37", PSX_DIV_LATENCY, 0, PSX_DIV_LATENCY, 0, PSX_DIV_LATENCY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the batch folded in, psx_cycle_count is the whole clock, so the ready cycle set next
    // lies exactly due_in cycles after now.
    psx_cyc_batch_flush();
    const uint64_t now = psx_cycle_count;
    psx_muldiv_set(&ctx, c.due_in);
    // The wait lowers the credit of the register in ctx.slot, so the slot and its credit are
    // planted together. Register 6 has no special role.
    ctx.slot = 6;
    ctx.delay[6] = c.credit;
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&ctx); }), c.charged);
    EXPECT_EQ(ctx.delay[6], c.credit_after);
    EXPECT_EQ(int64_t(ctx.muldiv_ready_cycle - now), c.ready_after);
  }

  // The wait compares against the committed clock: cycles still in the
  // batch are added with it, they do not shorten it.
  psx_cyc_batch_flush();
  // With the clock at S, the result is due at S + 10 and 3 cycles sit in the batch. The wait is
  // 10, not 7, so the total ends at S + 13.
  const uint64_t start = psx_cycle_count;
  psx_muldiv_set(&ctx, 10);
  psx_cyc_charge(3);
  ASSERT_EQ(g_psx_cyc_batch, 3u);
  // No credit is left in the slot, so this part of the test sees the batch alone.
  ctx.delay[ctx.slot] = 0;
  psx_muldiv_stall(&ctx);
  EXPECT_EQ(psx_get_cycle_count(), start + 13);
  EXPECT_EQ(g_psx_cyc_batch, 0u) << "the batch is folded in with the wait";

  // A second MULT simply replaces the ready cycle.
  psx_cyc_batch_flush();
  // Both calls measure from the same committed clock, so the second gives now + 7 although the
  // first result was due later, at now + 14.
  psx_muldiv_set(&ctx, 14);
  psx_muldiv_set(&ctx, 7);
  EXPECT_EQ(ctx.muldiv_ready_cycle, psx_cycle_count + 7);
}

// --- Timed loads ----------------------------------------------------------

TEST_F(TimingTest, RamLoadCostsAndCredit) {
  // Guest memory is little-endian: these bytes make the word 0x44332211 at 0x80010000 and the half
  // 0x8877 at offset 6.
  std::memcpy(g_psx_ram + 0x10000, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  uint32_t v = 0;
  // The 7 is 5 RAM wait states plus 2 extra cycles. A load that directly follows another load does
  // not pay those 2, which is why the next one costs 6.
  EXPECT_EQ(cost([&] { v = psx_cyc_load_word(&ctx, 0x80010000, 8, kSpBit); }), 8u) << "a lone load: 1 + 7";
  EXPECT_EQ(v, 0x44332211u);
  EXPECT_EQ(ctx.pending_load_reg, 8);
  EXPECT_EQ(cost([&] { v = psx_cyc_load_half(&ctx, 0x80010006, 9, kSpBit); }), 6u) << "right after a load: 1 + 5";
  EXPECT_EQ(v, 0x8877u) << "zero-extended";
  EXPECT_EQ(ctx.delay[8], 0) << "the first load's overlap ends at the next load";

  // The delay slot pays its cycle and makes r9 the slot with 5 cycles of
  // credit; five instructions then run free, the sixth pays.
  EXPECT_EQ(cost([&] { psx_cyc_step(&ctx, 1u << 3); }), 1u);
  EXPECT_EQ(ctx.slot, 9);
  EXPECT_EQ(ctx.delay[9], 5);
  EXPECT_EQ(cost([&] {
              for (int i = 0; i < 5; ++i) psx_cyc_step(&ctx, 1u << 3);
            }),
            0u);
  EXPECT_EQ(cost([&] { psx_cyc_step(&ctx, 1u << 3); }), 1u);

  // The first instruction naming the loaded register still runs free and
  // drops the rest of the credit.
  psx_cyc_load_word(&ctx, 0x80010000, 10, kSpBit);
  // The delay slot of the load. Until it has run, the load is only pending and delay[10] holds no
  // credit to test.
  psx_cyc_step(&ctx, 0);
  ASSERT_EQ(ctx.delay[10], 5);
  // Naming r10 throws away all 5 cycles of credit, yet this instruction is still free. The loss
  // shows only on the next step, which pays its cycle.
  EXPECT_EQ(cost([&] { psx_cyc_step(&ctx, 1u << 10); }), 0u);
  EXPECT_EQ(ctx.delay[10], 0);
  EXPECT_EQ(cost([&] { psx_cyc_step(&ctx, 0); }), 1u);
}

// Two loads into the same register: the first one's latency is committed to
// delay[0], which is the slot right after a load and so is cleared at once;
// the first load leaves no credit behind.
TEST_F(TimingTest, SecondLoadIntoTheSameRegister) {
  psx_cyc_load_word(&ctx, 0x80010000, 8, kSpBit);
  // Costs 6, that is 1 + 5, since it directly follows a load. Loading the same register saves
  // nothing and adds no penalty.
  EXPECT_EQ(cost([&] { psx_cyc_load_word(&ctx, 0x80010004, 8, kSpBit); }), 6u);
  EXPECT_EQ(ctx.prev_slot, 0);
  EXPECT_EQ(ctx.delay[0], 0);
  EXPECT_EQ(ctx.delay[8], 0);
  EXPECT_EQ(ctx.pending_load_reg, 8);
  EXPECT_EQ(cost([&] { psx_cyc_step(&ctx, 0); }), 1u) << "the delay slot pays";
  EXPECT_EQ(ctx.delay[8], 5) << "only the second load's credit";
}

// With the switch off, the load helpers must still return the right data, but charge nothing, not
// even the instruction cycle, and leave the context as it was. Both the inline and the out-of-line
// entries are run, since each has to honour the switch.
TEST_F(TimingTest, LoadTimingSwitchedOff) {
  set_env("PSX_LOAD_DELAY", "0");
  std::memcpy(g_psx_ram + 0x10000, "\x11\x22\x33\x44", 4);
  // A whole-context snapshot, so that a change to any tracker field shows up in the comparison
  // below, whichever load caused it.
  const CPUState before = ctx;
  struct Case {
    const char* name;
    uint32_t (*load)(CPUState*, uint32_t, int, uint32_t);
    uint32_t expected;
  } cases[] = {
      {"word, fast path", psx_cyc_load_word, 0x44332211u},
      {"half, fast path", psx_cyc_load_half, 0x2211u},
      {"word, slow path", psx_cyc_load_word_slow, 0x44332211u},
      {"byte", psx_cyc_load_byte, 0x11u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0;
    EXPECT_EQ(cost([&] { v = c.load(&ctx, 0x80010000, 8, kSpBit); }), 0u);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << "tracker untouched";
  }
  EXPECT_EQ(g_psx_load_delay, 0);
}

// In these cases the values that begin with the digit 0 switch a feature off. The text is not read
// as a plain number: atoi would turn "no" and the empty string into 0, yet both leave the feature
// on, and "0x10" turns it off.
TEST_F(TimingTest, OnOffSwitchesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int on;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"0x10", 0}, {"1", 1}, {"", 1}, {"no", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    clear_env();
    if (c.value) {
      set_env("PSX_LOAD_DELAY", c.value);
      set_env("PSX_ICACHE", c.value);
    }
    EXPECT_EQ(psx_load_delay_enabled(), c.on);
    EXPECT_EQ(psx_icache_enabled(), c.on);
    // Changes the variable to the opposite value without a reread. The answer must stay the same,
    // because the switch was cached by the query just before.
    setenv("PSX_LOAD_DELAY", c.on ? "0" : "1", 1);
    EXPECT_EQ(psx_load_delay_enabled(), c.on) << "read once";
  }
}

// One probe or more per region, with the expected wait for byte, half and word loads and for LWC2.
// In each row LWC2 waits one cycle less than a word load, but not below 0, so RAM gives 5 and 4
// while the scratchpad gives 0 and 0.
TEST_F(TimingTest, WaitStatesByRegionAndWidth) {
  struct Case {
    const char* name;
    uint32_t addr;
    uint32_t byte, half, word, lwc2;
  } cases[] = {
      {"RAM", 0x80010000, 5, 5, 5, 4},
      {"RAM mirror in KUSEG", 0x00610000, 5, 5, 5, 4},
      {"scratchpad", 0x1F800000, 0, 0, 0, 0},
      {"scratchpad end", 0x1F8003FC, 0, 0, 0, 0},
      {"past the scratchpad", 0x1F800400, 2, 2, 2, 1},
      {"SPU first", 0x1F801C00, 18, 18, 38, 37},
      {"SPU last, through KSEG1", 0xBF801FFE, 18, 18, 38, 37},
      {"CD-ROM", 0x1F801800, 8, 14, 26, 25},
      {"CD-ROM last", 0x1F80180F, 8, 14, 26, 25},
      {"GPU", 0x1F801814, 3, 3, 3, 2},
      {"MDEC", 0x1F801820, 3, 3, 3, 2},
      {"memory control", 0x1F801020, 3, 3, 3, 2},
      {"serial port", 0x1F801044, 3, 3, 3, 2},
      {"interrupt registers", 0x1F801070, 3, 3, 3, 2},
      {"root counters", 0x1F801130, 3, 3, 3, 2},
      {"gap after the memory-control block", 0x1F801024, 2, 2, 2, 1},
      {"gap after the root counters", 0x1F801140, 2, 2, 2, 1},
      {"expansion region 2", 0x1F802000, 2, 2, 2, 1},
      {"above the I/O window", 0x1F803000, 2, 2, 2, 1},
      {"BIOS ROM", 0xBFC00000, 2, 2, 2, 1},
      {"GPU-DMA pool", 0x80F00000, 2, 2, 2, 1},
      {"mod pool", 0x9F000000, 2, 2, 2, 1},
  };
  // The default pass has to come first: SetUp cleared the switch, and the second pass sets it to 0
  // for the rest of the test.
  for (int mw = 1; mw >= 0; --mw) {
    if (!mw) set_env("PSX_MMIO_WAIT", "0");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (mw ? "" : ", I/O wait states off"));
      // Dropping the segment bits lets one range check cover the KUSEG and KSEG1 addresses of the
      // table. With the switch off, loads in that range take the flat 2 cycles, or 1 for LWC2, so
      // a CD-ROM word falls from 26 to 2. RAM and the scratchpad lie outside it and keep their own
      // waits.
      const uint32_t p = c.addr & 0x1FFFFFFF;
      const bool io = p >= 0x1F801000 && p <= 0x1F802FFF;
      const bool off = !mw && io;
      EXPECT_EQ(psx_load_wait_states(c.addr, 1), off ? 2u : c.byte);
      EXPECT_EQ(psx_load_wait_states(c.addr, 2), off ? 2u : c.half);
      EXPECT_EQ(psx_load_wait_states(c.addr, 4), off ? 2u : c.word);
      EXPECT_EQ(psx_lwc2_wait_states(c.addr), off ? 1u : c.lwc2);
    }
  }
}

// Every byte of the I/O window, through KUSEG and KSEG1, against the blocks'
// address ranges.
TEST_F(TimingTest, WaitStatesCoverEveryRegisterBlockToTheByte) {
  struct Block {
    uint32_t first, last;
    uint32_t byte, half, word, lwc2;
  } blocks[] = {
      {0x1F801000, 0x1F801023, 3, 3, 3, 2},      // memory control
      {0x1F801040, 0x1F80105F, 3, 3, 3, 2},      // serial port
      {0x1F801070, 0x1F801077, 3, 3, 3, 2},      // interrupt registers
      {0x1F801080, 0x1F80113F, 3, 3, 3, 2},      // DMA and root counters
      {0x1F801800, 0x1F80180F, 8, 14, 26, 25},   // CD-ROM
      {0x1F801810, 0x1F801817, 3, 3, 3, 2},      // GPU
      {0x1F801820, 0x1F801827, 3, 3, 3, 2},      // MDEC
      {0x1F801C00, 0x1F801FFF, 18, 18, 38, 37},  // SPU
  };
  // Segment 0 gives the KUSEG address and 0xA0000000 the KSEG1 one: 0x1F801C00 is also tried as
  // 0xBF801C00.
  for (uint32_t seg : {0x00000000u, 0xA0000000u}) {
    // Starts 16 bytes below the I/O window and runs just past its end, so both edges of the window
    // are crossed as well as those of the blocks.
    for (uint32_t p = 0x1F800FF0; p <= 0x1F803010; ++p) {
      // An address outside the blocks keeps these default waits. The blocks do not overlap, so at
      // most one of them replaces the default and their order does not matter.
      Block want{p, p, 2, 2, 2, 1};
      for (const Block& b : blocks)
        if (p >= b.first && p <= b.last) want = b;
      const uint32_t a = seg | p;
      // ASSERT rather than EXPECT: a single wrong block edge would otherwise report thousands of
      // addresses one by one.
      ASSERT_EQ(psx_load_wait_states(a, 1), want.byte) << std::hex << a;
      ASSERT_EQ(psx_load_wait_states(a, 2), want.half) << std::hex << a;
      ASSERT_EQ(psx_load_wait_states(a, 4), want.word) << std::hex << a;
      ASSERT_EQ(psx_lwc2_wait_states(a), want.lwc2) << std::hex << a;
    }
  }
}

// Loads off the fast path cost 1 instruction cycle, the wait states and 2 extra cycles. An SPU
// word is 1 + 38 + 2 = 41. The scratchpad has no wait states and does not pay the extra 2 either,
// which leaves 1.
TEST_F(TimingTest, SlowPathCharges) {
  struct Case {
    const char* name;
    const char* mmio_wait;  // PSX_MMIO_WAIT, or null
    uint32_t (*load)(CPUState*, uint32_t, int, uint32_t);
    uint32_t addr;
    uint64_t cycles;
  } cases[] = {
      {"SPU word", nullptr, psx_cyc_load_word, 0x1F801C00, 1 + 38 + 2},
      {"SPU half", nullptr, psx_cyc_load_half, 0x1F801C00, 1 + 18 + 2},
      {"SPU byte", nullptr, psx_cyc_load_byte, 0x1F801C00, 1 + 18 + 2},
      {"SPU word, wait states off", "0", psx_cyc_load_word, 0x1F801C00, 1 + 2 + 2},
      {"SPU half, wait states off", "0", psx_cyc_load_half, 0x1F801C00, 1 + 2 + 2},
      {"SPU byte, wait states off", "0", psx_cyc_load_byte, 0x1F801C00, 1 + 2 + 2},
      {"CD-ROM half", nullptr, psx_cyc_load_half, 0x1F801800, 1 + 14 + 2},
      {"BIOS word", nullptr, psx_cyc_load_word, 0xBFC00000, 1 + 2 + 2},
      {"RAM byte", nullptr, psx_cyc_load_byte, 0x80010000, 1 + 5 + 2},
      {"RAM word on the slow path", nullptr, psx_cyc_load_word_slow, 0x80010000, 1 + 5 + 2},
      {"scratchpad word", nullptr, psx_cyc_load_word, 0x1F800010, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    if (c.mmio_wait) set_env("PSX_MMIO_WAIT", c.mmio_wait);
    // Forgets the loads of the previous case. One still pending would take the 2 extra cycles off
    // this case's first load.
    startup_init_cpu_context(&ctx);
    EXPECT_EQ(cost([&] { c.load(&ctx, c.addr, 8, kSpBit); }), c.cycles);
    EXPECT_EQ(ctx.pending_load_reg, 8);
    EXPECT_EQ(ctx.prev_slot, PSX_NO_REG) << "no load was pending";
    // The latency kept for the credit is the wait states alone. Taking the 1 and the 2 off the
    // total gives it back: 41 - 3 = 38 for an SPU word. For the scratchpad it is 0.
    EXPECT_EQ(uint32_t(ctx.pending_latency), c.cycles == 1 ? 0u : uint32_t(c.cycles - 3));
    // Right after a load the extra 2 cycles are not paid.
    EXPECT_EQ(cost([&] { c.load(&ctx, c.addr, 9, kSpBit); }), c.cycles == 1 ? 1u : c.cycles - 2);
  }

  // Only the base register's credit is dropped on the slow path; bit 0 is
  // ignored there.
  startup_init_cpu_context(&ctx);
  // Register 7 stands for the base register and must lose its 4 cycles. Slot 3 holds 2 cycles of
  // credit that can pay for the instruction. The address is in the scratchpad, which adds no wait,
  // so the instruction cycle is the only charge in question and the total is 0.
  ctx.delay[0] = 0;
  ctx.delay[7] = 4;
  ctx.slot = 3;
  ctx.delay[3] = 2;
  EXPECT_EQ(cost([&] { psx_cyc_load_word(&ctx, 0x1F800000, 9, (1u << 7) | 1u); }), 0u)
      << "the slot's credit absorbs the instruction cycle";
  EXPECT_EQ(ctx.delay[7], 0);
  EXPECT_EQ(ctx.slot, 0);
}

// With the switch at 3, a RAM load made out of line costs 3 cycles more, while the inline word and
// half loads keep their 8. The same word load therefore costs 8 or 11 depending on the path it
// takes.
TEST_F(TimingTest, PollProofAddsToRamLoadsOffTheFastPath) {
  set_env("PSX_POLL_PROOF", "3");
  struct Case {
    const char* name;
    bool recording;  // forces the inline loads onto the slow path
    int kind;        // 0 word, 1 half, 2 byte, 3 LWC2
    uint64_t cycles;
  } cases[] = {
      {"inline word: no extra", false, 0, 8},
      {"inline half: no extra", false, 1, 8},
      {"byte: extra", false, 2, 8 + 3},
      {"LWC2: extra", false, 3, 4 + 3},
      {"word on the slow path: extra", true, 0, 8 + 3},
      {"half on the slow path: extra", true, 1, 8 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startup_init_cpu_context(&ctx);
    // A debug recording sends the inline loads to the slow path. The flag is a global and is
    // cleared at the end of each case, or later loads would take that path too.
    g_ds_recording = c.recording ? 1 : 0;
    EXPECT_EQ(cost([&] {
                switch (c.kind) {
                  case 0: psx_cyc_load_word(&ctx, 0x80010000, 8, kSpBit); break;
                  case 1: psx_cyc_load_half(&ctx, 0x80010000, 8, kSpBit); break;
                  case 2: psx_cyc_load_byte(&ctx, 0x80010000, 8, kSpBit); break;
                  default: psx_cyc_lwc2_read(&ctx, 0x80010000); break;
                }
              }),
              c.cycles);
    g_ds_recording = 0;
  }
  startup_init_cpu_context(&ctx);
  // An SPU byte still costs 21 cycles with the switch at 3: the extra belongs to RAM only.
  EXPECT_EQ(cost([&] { psx_cyc_load_byte(&ctx, 0x1F801C00, 8, kSpBit); }), 1u + 18 + 2) << "not for I/O";
}

// LWC2 loads a coprocessor register, so it differs from the other loads: it charges the wait
// alone, leaves no general register pending, and ends the slot's credit instead of spending it.
// The 3 cycles of credit planted here do not shorten the 4-cycle wait.
TEST_F(TimingTest, Lwc2Read) {
  std::memcpy(g_psx_ram + 0x10000, "\x11\x22\x33\x44", 4);
  ctx.slot = 5;
  ctx.delay[5] = 3;
  uint32_t v = 0;
  EXPECT_EQ(cost([&] { v = psx_cyc_lwc2_read(&ctx, 0x80010000); }), 4u) << "no instruction cycle here";
  EXPECT_EQ(v, 0x44332211u);
  EXPECT_EQ(ctx.delay[5], 0) << "the slot's credit ends";
  EXPECT_EQ(ctx.slot, 0);
  EXPECT_EQ(ctx.pending_load_reg, PSX_NO_REG) << "no general register is delayed";
  EXPECT_EQ(ctx.pending_latency, 4);

  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&ctx, 0x1F800000); }), 0u);
  EXPECT_EQ(ctx.pending_latency, 0);
  // Still without the 2 extra cycles after two LWC2 reads: they do not turn prev_slot into "none",
  // so the next part has to write it by hand.
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&ctx, 0x1F801C00); }), 37u);

  // The extra 2 cycles follow the last committed load: none (32) pays them.
  ctx.prev_slot = PSX_NO_REG;
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&ctx, 0x1F801C00); }), 37u + 2);
  // No general register was pending, so this load commits "none" and prev_slot stays 32, while r8
  // itself is only pending. The LWC2 that follows goes by prev_slot and pays 4 + 2, although a
  // load ran just before it.
  psx_cyc_load_word(&ctx, 0x80010000, 8, kSpBit);
  EXPECT_EQ(ctx.prev_slot, PSX_NO_REG);
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&ctx, 0x80010000); }), 4u + 2);

  set_env("PSX_LOAD_DELAY", "0");
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&ctx, 0x80010000); }), 4u + 2) << "not affected by the load-timing switch";
}

// The timing-only variant must be interchangeable with the real slow load as far as the clock and
// the tracker go. Each runs on its own copy of the same context, so the second does not see the
// first as a load just before it.
TEST_F(TimingTest, TimingOnlyLoadTracksLikeTheSlowPath) {
  CPUState a = ctx, b = ctx;
  const uint64_t ca = cost([&] { psx_cyc_load_word_slow(&a, 0x1F801C00, 8, kSpBit); });
  const uint64_t cb = cost([&] { psx_cyc_load_word_timing_only(&b, 0x1F801C00, 8, kSpBit); });
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Game code makes no alignment test: a misaligned load at the end of RAM
// wraps to its start, as the bus does, and never leaves the RAM array.
TEST_F(TimingTest, MisalignedLoadAtTheEndOfRamStaysInside) {
  // Distinct values at the end and at the start of RAM show where each byte came from. A word at
  // 0x1FFFFD takes offsets 0x1FFFFD to 0x1FFFFF and then 0, which in little-endian order is
  // 0xB0A3A2A1.
  g_psx_ram[0x1FFFFD] = 0xA1;
  g_psx_ram[0x1FFFFE] = 0xA2;
  g_psx_ram[0x1FFFFF] = 0xA3;
  g_psx_ram[0] = 0xB0;
  g_psx_ram[1] = 0xB1;
  struct Case {
    const char* name;
    uint32_t addr;
    bool half;
    uint32_t expected;
  } cases[] = {
      {"word at 0x1FFFFD", 0x801FFFFD, false, 0xB0A3A2A1},
      {"word at 0x1FFFFE", 0x801FFFFE, false, 0xB1B0A3A2},
      {"word at 0x1FFFFF in KUSEG", 0x001FFFFF, false, 0x00B1B0A3},
      {"half at 0x1FFFFF", 0x801FFFFF, true, 0xB0A3},
      {"half in the last mirror", 0x807FFFFF, true, 0xB0A3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Addresses are reduced to the 2 MiB of RAM: 0x807FFFFF is the last byte of the last mirror
    // and ends up at 0x1FFFFF, so it gives the same half as 0x801FFFFF.
    const uint32_t v = c.half ? psx_cyc_load_half(&ctx, c.addr, 8, 0) : psx_cyc_load_word(&ctx, c.addr, 8, 0);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(v, c.half ? psx_read_half_raw(c.addr) & 0xFFFF : psx_read_word_raw(c.addr)) << "same as the bus";
  }
  EXPECT_EQ(psx_cyc_lwc2_read(&ctx, 0x801FFFFD), 0xB0A3A2A1u);
  // The RAM array is a global, so the marker bytes are wiped again by hand.
  g_psx_ram[0x1FFFFD] = g_psx_ram[0x1FFFFE] = g_psx_ram[0x1FFFFF] = g_psx_ram[0] = g_psx_ram[1] = 0;
}

// --- Unaligned loads and stores --------------------------------------------

TEST_F(TimingTest, UnalignedLoadMerges) {
  struct Case {
    uint32_t n;
    uint32_t lwl, lwr;
  } cases[] = {
      {0, 0x11BBCCDD, 0x44332211},
      {1, 0x2211CCDD, 0xAA443322},
      {2, 0x332211DD, 0xAABB4433},
      {3, 0x44332211, 0xAABBCC44},
  };
  for (int path = 0; path < 2; ++path) {
    g_ds_recording = path;  // 1: the aligned word comes through the slow path
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "offset " << c.n << (path ? ", slow path" : ""));
      psx_write_word(0x80010100, 0x44332211);
      // A fresh context makes the LWL a lone load, so it costs 8. The LWR then directly follows a
      // load and costs 6, the same as aligned loads.
      startup_init_cpu_context(&ctx);
      uint32_t v = 0;
      EXPECT_EQ(cost([&] { v = psx_lwl(&ctx, 0x80010100 + c.n, 0xAABBCCDD, 8, kSpBit); }), 8u);
      EXPECT_EQ(v, c.lwl);
      EXPECT_EQ(ctx.pending_load_reg, 8);
      EXPECT_EQ(cost([&] { v = psx_lwr(&ctx, 0x80010100 + c.n, 0xAABBCCDD, 8, kSpBit); }), 6u);
      EXPECT_EQ(v, c.lwr);
    }
  }
  g_ds_recording = 0;
}

// The mirror image of the loads: memory holds 0xAABBCCDD and the register 0x11223344. At offset 1,
// SWL writes the register's top half into the low half of the word, giving 0xAABB1122, and SWR
// writes its low three bytes above 0xDD, giving 0x223344DD.
TEST_F(TimingTest, UnalignedStoreMerges) {
  struct Case {
    uint32_t n;
    uint32_t swl, swr;
  } cases[] = {
      {0, 0xAABBCC11, 0x11223344},
      {1, 0xAABB1122, 0x223344DD},
      {2, 0xAA112233, 0x3344CCDD},
      {3, 0x11223344, 0x44BBCCDD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.n);
    psx_write_word(0x80010200, 0xAABBCCDD);
    EXPECT_EQ(cost([&] { psx_swl(&ctx, 0x80010200 + c.n, 0x11223344); }), 0u) << "untimed";
    EXPECT_EQ(psx_read_word(0x80010200), c.swl);
    // The SWL has already changed the word, so it is restored before the SWR; otherwise the second
    // merge would keep bytes of the first.
    psx_write_word(0x80010200, 0xAABBCCDD);
    psx_swr(&ctx, 0x80010200 + c.n, 0x11223344);
    EXPECT_EQ(psx_read_word(0x80010200), c.swr);
  }
}

// --- Instruction cache ---------------------------------------------------

class ICacheTest : public TimingTest {
 protected:
  void SetUp() override {
    TimingTest::SetUp();
    // The tags are global and survive from test to test, so each one starts from an empty cache.
    psx_icache_reset();
  }
  void TearDown() override {
    // Some tests end while a shadow recording or replay is still open. The abort returns that
    // global state to idle, so that the next test can begin a recording of its own.
    psx_icache_shadow_abort();
    TimingTest::TearDown();
  }
  uint64_t fetch(uint32_t pc) {
    return cost([&] { psx_icache_fetch(&ctx, pc); });
  }
};

// Gives the inline fetch an ordinary function with the same signature as the other two entries, so
// one table can hold all three.
void inline_fetch(CPUState* c, uint32_t pc) { psx_icache_fetch(c, pc); }

// All three ways into the fetch model must agree: the first word of an empty line pays 7 cycles
// and fills the rest of the line, so the next three words are free.
TEST_F(ICacheTest, ColdLineFillsThenHits) {
  struct Entry {
    const char* name;
    void (*fn)(CPUState*, uint32_t);
  } entries[] = {
      {"inline fetch", inline_fetch},
      {"interpreter miss entry", psx_icache_fetch_miss},
      {"overlay hook entry", psx_icache_fetch_fn},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    psx_icache_reset();
    // The order of these fetches matters, as the first must be the miss. Elements of a braced
    // initialiser are evaluated from left to right, so they run in address order.
    const uint64_t costs[4] = {
        cost([&] { e.fn(&ctx, 0x80010000); }), cost([&] { e.fn(&ctx, 0x80010004); }),
        cost([&] { e.fn(&ctx, 0x80010008); }), cost([&] { e.fn(&ctx, 0x8001000C); })};
    EXPECT_EQ(costs[0], 7u);
    EXPECT_EQ(costs[1] + costs[2] + costs[3], 0u);
    // The tag array has one entry per word, indexed by address bits 2 to 11, here entry 1. It
    // holds the full address of the cached word, segment included.
    EXPECT_EQ(g_psx_icache_tv[(0x80010004 >> 2) & 0x3FF], 0x80010004u);
  }
}

// A fill costs 3 cycles plus one for each word from the fetched one to the end of the 4-word line:
// 7 at the first word, 5 at the third, 4 at the last. Words before the fetched one stay invalid
// and miss later. The index repeats every 0x1000 bytes and tags hold the whole address, so
// 0x00010000 and 0x80010000 evict each other.
TEST_F(ICacheTest, FetchSequences) {
  struct Case {
    const char* name;
    std::vector<uint32_t> pcs;
    std::vector<uint64_t> cycles;
  } cases[] = {
      {"a fill starts at the fetched word", {0x80010008, 0x8001000C, 0x80010000, 0x80010004},
       {5, 0, 7, 0}},
      {"last word of a line", {0x8001001C, 0x80010018, 0x80010010}, {4, 5, 7}},
      {"KSEG1 is uncached every time", {0xBFC00000, 0xBFC00000, 0xBFC00004}, {4, 4, 4}},
      {"KSEG2 is uncached", {0xFFFE0000}, {4}},
      {"the top of KSEG0 is cached", {0x9FC00000, 0x9FC00000}, {7, 0}},
      {"KUSEG and KSEG0 compete for a line", {0x00010000, 0x80010000, 0x00010000}, {7, 7, 7}},
      {"lines 4 KiB apart share an index", {0x80010000, 0x80011000, 0x80010000}, {7, 7, 7}},
      {"neighbouring lines are separate", {0x80010000, 0x80010010, 0x80010004}, {7, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_icache_reset();
    std::vector<uint64_t> got;
    for (uint32_t pc : c.pcs) got.push_back(fetch(pc));
    EXPECT_EQ(got, c.cycles);
  }
}

TEST_F(ICacheTest, UncachedFetchLeavesTheTags) {
  // Caches one line first, so that an uncached fetch that cleared or replaced tags would be
  // noticed. 0xA0000000 has the same index as this line.
  fetch(0x80000000);
  uint32_t before[PSX_ICACHE_WORDS];
  std::memcpy(before, g_psx_icache_tv, sizeof before);
  fetch(0xA0000000);
  fetch(0xBFC00100);
  EXPECT_EQ(std::memcmp(before, g_psx_icache_tv, sizeof before), 0);
}

TEST_F(ICacheTest, ResetInvalidatesEveryWord) {
  // 0x1000 bytes are 1024 words, one for each entry, so no entry is still invalid before the
  // reset.
  for (uint32_t pc = 0x80000000; pc < 0x80001000; pc += 4) fetch(pc);
  psx_icache_reset();
  // 1 marks an invalid entry. Fetch addresses are multiples of 4, so none of them can match it.
  for (uint32_t t : g_psx_icache_tv) ASSERT_EQ(t, 1u);
  EXPECT_EQ(fetch(0x80000000), 7u);
}

// The order of the cases matters: the first one fills the line at 0x80020000, which makes
// 0x80020004 in the last one a hit. The uncached fetch between them leaves that line in place.
TEST_F(ICacheTest, MissEndsTheLoadDelayCredit) {
  struct Case {
    const char* name;
    uint32_t pc;
    bool ends;
  } cases[] = {
      {"cached miss", 0x80020000, true},
      {"uncached fetch", 0xBFC00000, true},
      {"hit", 0x80020004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.slot = 5;
    ctx.delay[5] = 3;
    fetch(c.pc);
    EXPECT_EQ(ctx.delay[5], c.ends ? 0 : 3);
    EXPECT_EQ(ctx.slot, c.ends ? 0 : 5);
  }
}

// With the model off, fetches cost nothing and write no tags. Turning it on again needs no reset:
// the next fetch notices the change by itself, and since nothing was cached meanwhile it pays for
// a full line.
TEST_F(ICacheTest, SwitchedOff) {
  set_env("PSX_ICACHE", "0");
  EXPECT_EQ(psx_icache_enabled(), 0);
  psx_icache_reset();
  EXPECT_EQ(g_psx_icache_active, 0);
  EXPECT_EQ(fetch(0x80010000), 0u);
  EXPECT_EQ(fetch(0xBFC00000), 0u);
  EXPECT_EQ(g_psx_icache_tv[(0x80010000 >> 2) & 0x3FF], 1u) << "tags unchanged";

  set_env("PSX_ICACHE", "1");
  EXPECT_EQ(psx_icache_enabled(), 1);
  EXPECT_EQ(fetch(0x80010000), 7u) << "the first fetch takes the switch";
  EXPECT_EQ(g_psx_icache_active, 1);
}

// A recording saves the tags, and a replay later runs from that saved copy while the live ones are
// set aside. The addresses used here are 4 KiB apart and share one index, so only one of them can
// be cached at a time. A free fetch therefore proves which set of tags is in use.
TEST_F(ICacheTest, ShadowRecordAndReplay) {
  fetch(0x80010000);  // entry state: line 0x80010000 cached
  ASSERT_EQ(psx_icache_shadow_replay_begin(), 0) << "replay needs a recording";
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  EXPECT_EQ(psx_icache_shadow_record_begin(), 0) << "already recording";
  fetch(0x80011000);  // the native run evicts it
  ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
  EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
  EXPECT_EQ(fetch(0x80010000), 0u) << "the replay sees the tags saved at record time";
  psx_icache_shadow_replay_end();
  EXPECT_EQ(fetch(0x80011000), 0u) << "afterwards the tags present at replay-begin are back";

  // Abort while recording keeps the live tags.
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  fetch(0x80012000);
  psx_icache_shadow_abort();
  EXPECT_EQ(fetch(0x80012000), 0u);
  // Abort while replaying restores them.
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  fetch(0x80013000);
  ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
  // Evicts 0x80013000 from the replay's tags only. The abort has to bring the live ones back,
  // where it is still cached.
  fetch(0x80014000);
  psx_icache_shadow_abort();
  EXPECT_EQ(fetch(0x80013000), 0u);
  EXPECT_EQ(psx_icache_shadow_record_begin(), 1) << "back to idle";
}

// During a lockstep replay the model stands still, charging nothing and writing no tags, so that
// the second run does not disturb the cache. A shadow replay is the exception, since it works on
// tags of its own, and needs a recording first.
TEST_F(ICacheTest, IdleDuringLockstepReplayUnlessShadowReplaying) {
  g_ls_replay_active = 1;
  EXPECT_EQ(fetch(0x80010000), 0u);
  EXPECT_EQ(g_psx_icache_tv[(0x80010000 >> 2) & 0x3FF], 1u);
  ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
  ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
  const uint64_t before = psx_cycle_count;
  psx_icache_fetch(&ctx, 0x80010000);
  EXPECT_EQ(g_psx_icache_tv[(0x80010000 >> 2) & 0x3FF], 0x80010000u) << "the shadow replay runs the model";
  EXPECT_GE(psx_cycle_count, before);
  g_ls_replay_active = 0;
}

}  // namespace
