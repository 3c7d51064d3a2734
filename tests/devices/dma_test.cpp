// DMA controller: registers and DICR, transfer sizes and the length stop,
// per-channel transfers and their timing, horizons, the linked-list walk
// (through the controller into the GPU, and on its own with fake callbacks)
// and the state section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "devices/dma.h"
#include "devices/dma_gpu_ll.h"
#include "devices/qz_intro_ot.h"
#include "gpu/gpu.h"
#include "support/guest_ram.h"

namespace {

// DPCR holds one nibble per channel, with the enable in the nibble's top bit. DICR holds the
// interrupt enables, the flags and the master flag. Both sit just above the seven per-channel
// register blocks.
constexpr uint32_t kDpcr = 0x1F8010F0, kDicr = 0x1F8010F4;
// Channel blocks are 16 bytes apart, so channel 6 has MADR at 0x1F8010E0, BCR at 0x1F8010E4 and
// CHCR at 0x1F8010E8. The fourth word of a block is not a register.
uint32_t madr(int ch) { return 0x1F801080u + 16u * uint32_t(ch); }
uint32_t bcr(int ch) { return madr(ch) + 4; }
uint32_t chcr(int ch) { return madr(ch) + 8; }

// CHCR bit 24 is both the start and the busy bit: a write sets it to begin, and the controller
// clears it when the transfer ends. Most tests poll it to see whether a channel is still running.
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kFromRam = 1u;
// The sync mode is a two-bit field at bit 9: 1 moves blocks on request, 2 walks a linked list, and
// leaving both constants out gives plain block mode.
constexpr uint32_t kRequest = 1u << 9, kLinked = 2u << 9;
// Sets the enable bit of all seven channels. Channel n's enable is bit 4n + 3, so clearing bit 11
// turns off channel 2 alone.
constexpr uint32_t kAllEnabled = 0x0FFFFFFFu;

// The bit stays set in i_stat once raised, so a test that expects no second interrupt must zero
// i_stat first.
bool irq3() { return (i_stat >> 3) & 1u; }
uint8_t* ram() { return memory_get_ram_ptr(); }
// Takes an offset into main RAM, not a 0x80000000-style address, and does no bounds or alignment
// check.
void put(uint32_t a, uint32_t v) { std::memcpy(ram() + a, &v, 4); }
uint32_t get(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, ram() + a, 4);
  return v;
}

// Fixture for tests that drive the real controller through its registers. It starts each test with
// cleared RAM and freshly initialised interrupts, GPU and DMA. The GP0 record counter is read as a
// difference from a starting value, so tests don't depend on what it holds at the start.
class Dma : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::clear_guest_ram();
    interrupts_init();
    gpu_init();
    dma_init();
    // Cleared last, so whatever irq3() reports afterwards was raised by the test itself.
    i_stat = 0;
  }
  // Enables every channel and the completion interrupt of ch.
  void enable_irq(int ch) {
    dma_write(kDpcr, kAllEnabled);
    // Bit 23 is the master enable and bits 16-22 are the per-channel enables, so channel 2 gives
    // 0x00840000. The write replaces earlier enables, so a second call leaves only the newer
    // channel's interrupt on.
    dma_write(kDicr, (1u << 23) | (1u << (16 + ch)));
  }
  // GP0 records appended since seq0.
  static std::vector<Gp0RingRecord> records_since(uint64_t seq0) {
    std::vector<Gp0RingRecord> out;
    const Gp0RingRecord* ring = gpu_gp0_ring();
    const uint64_t seq = gpu_gp0_ring_seq();
    // Sequence numbers keep growing while slots are reused modulo the capacity. The result is
    // therefore right only if no more than kGp0RingCapacity records were added since seq0.
    for (uint64_t s = seq0; s < seq; ++s) out.push_back(ring[s % kGp0RingCapacity]);
    return out;
  }
};

// ---- Registers ----------------------------------------------------------------

TEST_F(Dma, PowerOnValuesAndRegisterMap) {
  // None of these nibbles has its top bit set, so every channel starts disabled. That is why the
  // transfer tests write DPCR before they start anything.
  EXPECT_EQ(dma_read(kDpcr), 0x07654321u);
  EXPECT_EQ(dma_read(kDicr), 0u);
  dma_write(madr(3), 0x1234);
  dma_write(bcr(3), 0x00010200);
  dma_write(chcr(3) + 4, 0xFFFFFFFF);  // offset 12: ignored
  EXPECT_EQ(dma_read(madr(3)), 0x1234u);
  EXPECT_EQ(dma_read(bcr(3)), 0x00010200u);
  EXPECT_EQ(dma_read(chcr(3) + 4), 0u);

  // The baselines are taken after the offset-12 accesses above, so the deltas count only the three
  // accesses below: two reads and one write.
  const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
  EXPECT_EQ(dma_read(0x1F8010F8), 0u);
  EXPECT_EQ(dma_read(madr(1) + 2), 0u);  // unaligned
  dma_write(0x1F8010FC, 1);
  EXPECT_EQ(g_io_openbus_reads, reads + 2);
  EXPECT_EQ(g_io_openbus_writes, writes + 1);
}

TEST_F(Dma, DicrWriteRules) {
  // Force bit raises interrupt 3 once, on the rising edge of the master flag.
  dma_write(kDicr, 0x8000);
  EXPECT_TRUE(irq3());
  // Bit 31 is computed, not stored from the write: with the force bit (15) set it reads as 1 even
  // though no channel has a flag.
  EXPECT_EQ(dma_read(kDicr), 0x80008000u);
  i_stat = 0;
  // The master flag is already high, so this identical write makes no new edge and must leave
  // i_stat alone.
  dma_write(kDicr, 0x8000);
  EXPECT_FALSE(irq3());
  dma_write(kDicr, 0);

  // Bits 7-14 cannot be written; 0-6 and 16-23 can.
  dma_write(kDicr, 0x00FF7FFFu);
  EXPECT_EQ(dma_read(kDicr), 0x00FF007Fu);

  // Flags: a completion sets one; writing 0 keeps it, writing 1 clears it.
  dma_write(kDpcr, kAllEnabled);
  dma_write(bcr(6), 1);
  dma_write(chcr(6), kStart);
  // Channel 6 finishes inside the CHCR write, so its flag (bit 30) and the master flag (bit 31)
  // are already up: 0x40000000 + 0x80000000.
  EXPECT_EQ(dma_read(kDicr) & 0xFF000000u, 0xC0000000u);
  dma_write(kDicr, 0x00FF0000u);
  EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0x40000000u);
  // Bit 30 written as 1 acknowledges channel 6. With no flag left and the force bit clear, the
  // master flag drops too, which leaves only the enables.
  dma_write(kDicr, 0x40FF0000u);
  EXPECT_EQ(dma_read(kDicr), 0x00FF0000u);
}

TEST_F(Dma, CompletionFlagsAndInterrupt) {
  dma_write(kDpcr, kAllEnabled);
  dma_write(bcr(6), 1);
  // Master enable clear: no flag, no interrupt, busy still cleared.
  dma_write(kDicr, 1u << 22);
  dma_write(chcr(6), kStart);
  EXPECT_EQ(dma_read(chcr(6)) & kStart, 0u);
  EXPECT_EQ(dma_read(kDicr), 1u << 22);
  EXPECT_FALSE(irq3());

  // First completion raises; a second while a flag is set does not.
  dma_write(kDicr, (1u << 23) | (1u << 22) | (1u << 21));
  dma_write(chcr(6), kStart);
  EXPECT_TRUE(irq3());
  i_stat = 0;
  dma_write(bcr(5), 1);
  dma_write(chcr(5), kStart);
  EXPECT_FALSE(irq3());
  // 0x80 is the master flag, 0x40 channel 6 and 0x20 channel 5. The second flag is recorded even
  // though it raised no interrupt, so a handler has to look at all flags.
  EXPECT_EQ(dma_get_dicr() >> 24, 0x80u | 0x60u);
}

TEST_F(Dma, MaskedWrites) {
  dma_write(kDpcr, kAllEnabled);
  dma_write(madr(6), 0x100);
  dma_write(bcr(6), 1);
  // A byte write to CHCR's low byte stores without starting.
  dma_write_masked(chcr(6), 0x02, 0xFF);
  EXPECT_EQ(dma_read(chcr(6)), 0x02u);
  EXPECT_EQ(get(0x100), 0u);
  // A byte write covering bit 24 starts the channel.
  dma_write_masked(chcr(6), kStart, 0xFF000000u);
  EXPECT_EQ(get(0x100), 0xFFFFFFu);
  EXPECT_EQ(dma_read(chcr(6)), 0x02u);
  // Halfword write to DICR's top half: enables, and acknowledges only the lanes written.
  dma_write_masked(kDicr, 0x00C00000u, 0xFFFF0000u);
  EXPECT_EQ(dma_read(kDicr), 0x00C00000u);
  // The low half stores bits 0-6 and the force bit, giving 0x807F. The enables in the upper half
  // stay, and the force bit raises bit 31: 0x80C0807F.
  dma_write_masked(kDicr, 0x0000FFFFu, 0x0000FFFFu);
  EXPECT_EQ(dma_read(kDicr), 0x80C0807Fu);
}

TEST_F(Dma, DpcrEnableDoesNotStartAPendingChannel) {
  dma_write(kDpcr, 0);
  dma_write(madr(6), 0x200);
  dma_write(bcr(6), 1);
  dma_write(chcr(6), kStart);
  // Starting is decided only when CHCR is written. The channel keeps its busy bit while disabled,
  // but enabling it later does not run it; the second CHCR write below does.
  dma_write(kDpcr, kAllEnabled);
  EXPECT_EQ(get(0x200), 0u);
  EXPECT_NE(dma_read(chcr(6)) & kStart, 0u);
  dma_write(chcr(6), kStart);
  EXPECT_EQ(get(0x200), 0xFFFFFFu);
}

// ---- Transfers ----------------------------------------------------------------

TEST_F(Dma, OrderingTableClear) {
  enable_irq(6);
  // The upper address bits are dropped, so the clear lands at RAM offset 0x1000. With a count of
  // one, the only entry written is the end marker.
  dma_write(madr(6), 0x80001000u);
  dma_write(bcr(6), 1);
  dma_write(chcr(6), kStart | 0x11000002u);
  EXPECT_EQ(get(0x1000), 0xFFFFFFu);
  EXPECT_TRUE(irq3());

  // BS = 0: 65,536 entries, each linking to the one below; MADR unchanged.
  const uint32_t top = 0x40000 + 0x3FFFC;
  dma_write(madr(6), top);
  dma_write(bcr(6), 0);
  dma_write(chcr(6), kStart);
  EXPECT_EQ(get(top), top - 4);
  EXPECT_EQ(get(top - 4), top - 8);
  EXPECT_EQ(get(0x40000), 0xFFFFFFu);
  EXPECT_EQ(get(0x3FFFC), 0u);
  EXPECT_EQ(dma_read(madr(6)), top);
  EXPECT_EQ(dma_read(chcr(6)) & kStart, 0u);
}

TEST_F(Dma, GpuBlockCompletesAfterItsWordCount) {
  enable_irq(2);
  // Each word is a complete one-word GP0 command, so the ring gets one record per word. The low
  // ten bits carry the index, which lets a record be matched to its source word: word 5 comes from
  // 0x10000 + 20 = 0x10014.
  for (uint32_t i = 0; i < 0x10000; ++i) put(0x10000 + 4 * i, 0xE1000000u | (i & 0x3FF));
  const uint64_t seq0 = gpu_gp0_ring_seq();
  dma_write(madr(2), 0x10000);
  dma_write(bcr(2), 0);
  dma_write(chcr(2), kStart | kFromRam);
  // The records are already there before any time has passed: the words are sent and MADR is moved
  // at the start, and only the completion is delayed.
  const auto recs = records_since(seq0);
  ASSERT_EQ(recs.size(), 0x10000u);
  EXPECT_EQ(recs[5].words[0], 0xE1000005u);
  EXPECT_EQ(recs[5].src_addr, 0x10014u);
  EXPECT_EQ(dma_read(madr(2)), 0x50000u);

  // One cycle per word: a zero block size stands for 0x10000 words, so the completion is due after
  // 0x10000 cycles.
  EXPECT_EQ(dma_cycles_to_irq(8), 0x10000u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0x10000u);
  dma_advance(0xFFFF);
  EXPECT_NE(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_FALSE(irq3());
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_TRUE(irq3());
  // 0x80 is the master flag and 0x04 is channel 2's flag, bit 26.
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x84u);
  // 0xFFFFFFFF is the answer for nothing pending; other tests rely on the same value.
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

TEST_F(Dma, ImmediateAndDelayedCompletions) {
  struct Case {
    const char* name;
    int ch;
    uint32_t bcr, chcr;
    uint32_t delay;  // 0: completes at the start
  };
  // In request mode the word count is block size (low half of BCR) times block count (high half),
  // so 0x00020004 is 4 x 2 = 8 words. GPU words cost one cycle and sound words 48: 3 x 48 = 144,
  // and 65,536 x 48 = 3,145,728.
  const Case cases[] = {
      {"gpu request with BA=0", 2, 0x00000010, kRequest | kFromRam, 0},
      {"gpu to RAM in block mode", 2, 0x10, 0, 0},
      {"gpu request 4x2", 2, 0x00020004, kRequest | kFromRam, 8},
      {"spu block BS=0", 4, 0, kFromRam, 3145728},
      {"spu to RAM 3 words", 4, 3, 0, 144},
      {"channel 5", 5, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an idle controller, or a completion left from the previous case would change
    // the horizon.
    dma_init();
    dma_write(kDpcr, kAllEnabled);
    dma_write(madr(c.ch), 0x2000);
    dma_write(bcr(c.ch), c.bcr);
    dma_write(chcr(c.ch), kStart | c.chcr);
    if (c.delay == 0) {
      EXPECT_EQ(dma_read(chcr(c.ch)) & kStart, 0u);
      continue;
    }
    EXPECT_EQ(dma_cycles_to_internal_event(), c.delay);
    // Stopping one cycle short and then adding one pins the exact completion cycle, which a single
    // large advance would not.
    dma_advance(c.delay - 1);
    EXPECT_NE(dma_read(chcr(c.ch)) & kStart, 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read(chcr(c.ch)) & kStart, 0u);
  }
}

TEST_F(Dma, ChannelFiveZeroesRamAndStepsBackwards) {
  dma_write(kDpcr, kAllEnabled);
  for (uint32_t a = 0x3000; a < 0x3010; a += 4) put(a, 0xAAAAAAAA);
  dma_write(madr(5), 0x300C);
  // Three words from 0x300C downwards clear 0x300C, 0x3008 and 0x3004. MADR ends on the next word,
  // 0x3000, which must keep its pattern. Channel 6, by contrast, leaves MADR as it was.
  dma_write(bcr(5), 3);
  dma_write(chcr(5), kStart | 2);
  EXPECT_EQ(get(0x300C), 0u);
  EXPECT_EQ(get(0x3004), 0u);
  EXPECT_EQ(get(0x3000), 0xAAAAAAAAu);
  EXPECT_EQ(dma_read(madr(5)), 0x3000u);
}

TEST_F(Dma, InsaneRequestLengthIsAFatalStop) {
  dma_write(kDpcr, kAllEnabled);
  dma_write(madr(4), 0x1000);
  // 0x9000 blocks of 0x10 words make 0x90000 words, above the limit of 0x80000.
  dma_write(bcr(4), 0x90000010);
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test, and in
  // this process channel 4 has not been started when the next lines run.
  EXPECT_EXIT(dma_write(chcr(4), kStart | kRequest | kFromRam), ::testing::ExitedWithCode(1),
              "DMA ch4 insane transfer length 0x90000 words \\(MADR=0x00001000 BCR=0x90000010 CHCR=0x01000201\\)");
  // 0x80000 words is the largest accepted.
  dma_write(bcr(4), 0x80000010);
  dma_write(chcr(4), kStart | kRequest | kFromRam);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0x80000u * 48);
}

TEST_F(Dma, CancelClearsWithoutFlag) {
  enable_irq(4);
  dma_write(bcr(4), 4);
  dma_write(chcr(4), kStart | kFromRam);
  // Writing CHCR without bit 24 cancels the transfer. It would have completed after 4 x 48 = 192
  // cycles, so advancing by 1000 shows that the completion is gone and not just late.
  dma_write(chcr(4), kFromRam);
  dma_advance(1000);
  EXPECT_EQ(dma_read(kDicr) & 0x7F000000u, 0u);
  EXPECT_FALSE(irq3());
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

TEST_F(Dma, CdromWrongDirectionClearsWithoutCompletion) {
  enable_irq(3);
  dma_write(bcr(3), 0);
  dma_write(chcr(3), kStart | (1u << 28) | kFromRam);
  // The trigger in bit 28 is cleared along with the busy bit, leaving only the direction.
  EXPECT_EQ(dma_read(chcr(3)), kFromRam);
  EXPECT_FALSE(irq3());
  EXPECT_EQ(dma_cdrom_transfer_active(), 0);
  // To RAM the transfer waits on the drive.
  dma_write(chcr(3), kStart);
  EXPECT_NE(dma_cdrom_transfer_active(), 0);
  // While it waits, the transfer still reports a finite horizon, so the caller is not told that
  // nothing is pending.
  EXPECT_EQ(dma_cycles_to_irq(8), 512u);
}

TEST_F(Dma, MdecInputTakesOneWordPerCycle) {
  enable_irq(0);
  dma_write(madr(0), 0x4000);
  dma_write(bcr(0), 10);
  dma_write(chcr(0), kStart | kFromRam);
  EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
  // An advance of zero cycles must move nothing: the nine cycles after it account for exactly nine
  // words, or 36 bytes.
  dma_advance(0);
  dma_advance(9);
  EXPECT_EQ(dma_read(madr(0)), 0x4000u + 36);
  EXPECT_FALSE(irq3());
  // Only one word is left, so the other four cycles are unused. MADR stops at 40 bytes and does
  // not run past the count.
  dma_advance(5);
  EXPECT_EQ(dma_read(madr(0)), 0x4000u + 40);
  EXPECT_TRUE(irq3());
  // Wrong direction ends at the next service without moving data.
  dma_write(madr(0), 0x4000);
  dma_write(chcr(0), kStart);
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(0)) & kStart, 0u);
  EXPECT_EQ(dma_read(madr(0)), 0x4000u);
}

TEST_F(Dma, HorizonsFollowMaskAndEnables) {
  dma_write(kDpcr, kAllEnabled);
  dma_write(bcr(4), 2);
  dma_write(chcr(4), kStart | kFromRam);
  // The argument is an interrupt mask whose bit 3 stands for DMA. With it clear no DMA interrupt
  // can be seen, whatever is pending.
  EXPECT_EQ(dma_cycles_to_irq(0), 0xFFFFFFFFu);
  EXPECT_EQ(dma_cycles_to_irq(8), 96u);
  // The plain horizon gives 2 x 48 = 96 from the transfer alone. The deliverable one also needs
  // DICR's master and channel enables, which are not set until the next write.
  EXPECT_EQ(dma_cycles_to_deliverable_irq(8), 0xFFFFFFFFu);
  dma_write(kDicr, (1u << 23) | (1u << 20));
  EXPECT_EQ(dma_cycles_to_deliverable_irq(8), 96u);
  dma_advance(40);
  EXPECT_EQ(dma_cycles_to_internal_event(), 56u);
}

// ---- Linked list through the controller -------------------------------------

TEST_F(Dma, LinkedListReachesGp0InOrderWithTiming) {
  enable_irq(2);
  // 0x100: 2-word node -> 0x200: empty -> 0x300: 1-word node, end.
  put(0x100, 0x02000200u);
  put(0x104, 0xE1000001u);
  put(0x108, 0xE2000002u);
  put(0x200, 0x00000300u);
  put(0x300, 0x01FFFFFFu);
  put(0x304, 0xE3000003u);
  const uint64_t seq0 = gpu_gp0_ring_seq();
  dma_write(madr(2), 0x100);
  dma_write(bcr(2), 0);
  dma_write(chcr(2), kStart | kLinked | kFromRam);

  // Step by the horizon, as the scheduler would.
  uint32_t elapsed = 0;
  std::vector<uint32_t> arrival;
  size_t seen = 0;
  while (dma_read(chcr(2)) & kStart) {
    const uint32_t d = dma_cycles_to_internal_event();
    // A zero horizon would make this loop spin without time passing, and 0xFFFFFFFF would mean
    // that the walk is busy but never due. The bound on elapsed stops a walk that does not end.
    ASSERT_NE(d, 0u);
    ASSERT_NE(d, 0xFFFFFFFFu);
    dma_advance(d);
    elapsed += d;
    const auto recs = records_since(seq0);
    // Records new since the last step are stamped with the time now, so the words of one node
    // share an arrival time.
    for (; seen < recs.size(); ++seen) arrival.push_back(elapsed);
    ASSERT_LT(elapsed, 1000u);
  }
  const auto recs = records_since(seq0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].words[0], 0xE1000001u);
  EXPECT_EQ(recs[0].src_addr, 0x104u);
  EXPECT_EQ(recs[1].words[0], 0xE2000002u);
  EXPECT_EQ(recs[2].words[0], 0xE3000003u);
  // Ranks count empty nodes from 0, so the first empty node gives rank 0 to the packets after it.
  EXPECT_EQ(recs[2].ot_rank, 0u);  // after the one empty node
  // Header 8, words 13; next header 13+10=23; empty node 31; words 36; end 37.
  EXPECT_EQ(arrival, (std::vector<uint32_t>{13, 13, 36}));
  EXPECT_EQ(elapsed, 37u);
  EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
  EXPECT_TRUE(irq3());
  EXPECT_EQ(dma_read(kDicr) >> 24, 0x84u);
}

TEST_F(Dma, LinkedListEndMarkerFirstCompletesAtEight) {
  enable_irq(2);
  put(0x100, 0x00FFFFFFu);
  const uint64_t seq0 = gpu_gp0_ring_seq();
  dma_write(madr(2), 0x100);
  dma_write(chcr(2), kStart | kLinked | kFromRam);
  dma_advance(7);
  // Seven cycles are one short of the header read. This node has no words, so reading its header
  // is also the end of the list.
  EXPECT_NE(dma_read(chcr(2)) & kStart, 0u);
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  EXPECT_EQ(dma_read(madr(2)), 0xFFFFFFu);
  EXPECT_TRUE(records_since(seq0).empty());
}

TEST_F(Dma, LoopingLinkedListIsCutAtTheNodeLimit) {
  enable_irq(2);
  // Two empty nodes pointing at each other: without a limit this walk would never end.
  put(0x100, 0x00000200u);
  put(0x200, 0x00000100u);
  dma_write(madr(2), 0x100);
  dma_write(chcr(2), kStart | kLinked | kFromRam);
  uint64_t steps = 0;
  // The bound on steps keeps the test finite even if the walk is never cut.
  while ((dma_read(chcr(2)) & kStart) && steps < 2 * uint64_t(kGpuLinkedListNodeLimit)) {
    dma_advance(dma_cycles_to_internal_event());
    ++steps;
  }
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
  // One step per header up to the limit, then one more in which the walk finds the limit reached
  // and completes.
  EXPECT_EQ(steps, uint64_t(kGpuLinkedListNodeLimit) + 1);
  // The first header leads to 0x200 and the second back to 0x100, so this value holds because the
  // limit is even. An odd limit would leave 0x200 here.
  EXPECT_EQ(dma_read(madr(2)), 0x100u);  // the node it would read next
  EXPECT_EQ(g_dma_gpu_ll_limit_cuts, 1u);
  EXPECT_TRUE(irq3());
}

TEST_F(Dma, CancelledWalkAndPausedWalk) {
  enable_irq(2);
  put(0x100, 0x00FFFFFFu);
  dma_write(madr(2), 0x100);
  dma_write(chcr(2), kStart | kLinked | kFromRam);
  // Disabled in DPCR: paused.
  dma_write(kDpcr, kAllEnabled & ~(1u << 11));
  // The walk would have finished after 8 cycles. Its remaining wait does not run down while the
  // channel is disabled.
  dma_advance(100);
  EXPECT_NE(dma_read(chcr(2)) & kStart, 0u);
  dma_write(chcr(2), kLinked | kFromRam);  // cancel
  dma_write(kDpcr, kAllEnabled);
  dma_advance(100);
  EXPECT_FALSE(irq3());
  // The header was never read, so MADR still points at the first node. Enabling the channel again
  // does not revive a cancelled walk.
  EXPECT_EQ(dma_read(madr(2)), 0x100u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

// ---- State section ------------------------------------------------------------

TEST_F(Dma, SnapshotRoundTripResumesAWalk) {
  EXPECT_EQ(dma_snapshot_bytes(), 249u);
  // The writer accepts a null buffer and still reports success, whereas the reader refuses one.
  EXPECT_EQ(dma_snapshot_write(nullptr), 1);
  enable_irq(2);
  put(0x100, 0x01FFFFFFu);
  put(0x104, 0xE1000007u);
  dma_write(madr(2), 0x100);
  dma_write(chcr(2), kStart | kLinked | kFromRam);
  // Channel 4 needs 144 cycles, so its completion is still pending at the snapshot and the section
  // holds a walk and a delayed completion at once.
  dma_write(bcr(4), 3);
  dma_write(chcr(4), kStart | kFromRam);
  dma_advance(8);  // header read; words due in 5

  uint8_t saved[249];
  ASSERT_EQ(dma_snapshot_write(saved), 1);
  dma_init();
  ASSERT_EQ(dma_snapshot_read(saved, sizeof saved), 1);
  uint8_t again[249];
  // Writing the restored state out again and comparing the bytes covers the whole section,
  // including fields that no register shows.
  ASSERT_EQ(dma_snapshot_write(again), 1);
  EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);

  const uint64_t seq0 = gpu_gp0_ring_seq();
  dma_advance(5);
  const auto recs = records_since(seq0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].words[0], 0xE1000007u);
  // A list ending on a node with words completes after a further wait of one cycle per word, here
  // a single cycle.
  dma_advance(1);
  EXPECT_EQ(dma_read(chcr(2)) & kStart, 0u);
}

// A delayed completion survives a snapshot round trip through an idle
// controller: its horizon comes back and it completes on the same cycle.
TEST_F(Dma, SnapshotRestoresADelayedCompletion) {
  enable_irq(4);
  dma_write(bcr(4), 3);
  dma_write(chcr(4), kStart | kFromRam);  // 3 words, 144 cycles
  dma_advance(100);
  uint8_t saved[249];
  ASSERT_EQ(dma_snapshot_write(saved), 1);
  dma_init();
  // Shows that the reset really dropped the completion, so the 44 cycles seen below (144 - 100)
  // can only come from the restored section.
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
  ASSERT_EQ(dma_snapshot_read(saved, sizeof saved), 1);
  EXPECT_EQ(dma_cycles_to_internal_event(), 44u);
  EXPECT_EQ(dma_cycles_to_irq(8), 44u);
  dma_advance(43);
  EXPECT_FALSE(irq3());
  dma_advance(1);
  // dma_init cleared DICR, so this interrupt also shows that the enables were restored with the
  // countdown.
  EXPECT_TRUE(irq3());
  EXPECT_EQ(dma_read(chcr(4)) & kStart, 0u);
  EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
}

// The controller's widest states, reached through its registers, load back
// as they were: a walk that has read every header its limit allows, one
// waiting out a node of 255 words, and the longest block transfers (a
// sound-RAM write waiting its completion, a decoder input in flight).
TEST_F(Dma, ItsOwnSnapshotAtTheExtremesLoadsAgain) {
  // Each case brings the controller to its extreme state through drive, a lambda without captures
  // so that it converts to a plain function pointer. A countdown of 0 marks a case with no walk to
  // check.
  const struct {
    const char* what;
    void (*drive)();
    uint32_t countdown, nodes_read;  // the walk's wait before its next step, headers read
    int ch;                          // else the channel of the transfer, its words and cycles
    uint32_t words, cycles;
  } cases[] = {
      {"the walk at its node limit",
       [] {
         put(0x100, 0x00000200u);
         put(0x200, 0x00000100u);
         dma_write(madr(2), 0x100);
         dma_write(chcr(2), kStart | kLinked | kFromRam);
         // Stops exactly one step before the cut: every permitted header has been read, but the
         // walk is still active and waiting 8 cycles.
         for (uint32_t n = 0; n < kGpuLinkedListNodeLimit; ++n) dma_advance(dma_cycles_to_internal_event());
       },
       8, kGpuLinkedListNodeLimit, 2, 0, 8},
      {"the walk after a node of 255 words",
       [] {
         // 255 is the largest count that fits the header's top byte. After its words are sent, the
         // wait is one cycle per word plus 8 for the next header, 263 in all, the longest wait in
         // a walk.
         put(0x100, 0xFF000200u);
         put(0x200, 0x00000100u);
         dma_write(madr(2), 0x100);
         dma_write(chcr(2), kStart | kLinked | kFromRam);
         dma_advance(8);  // the header
         dma_advance(5);  // its words
       },
       255 + 8, 1, 2, 255, 255 + 8},
      {"the longest sound-RAM transfer",
       [] {
         dma_write(bcr(4), 0x08000100u);  // 0x800 blocks of 0x100 words
         dma_write(chcr(4), kStart | kRequest | kFromRam);
       },
       0, 0, 4, 0x80000, 0x80000 * 48},
      {"the longest decoder input",
       [] {
         // 0x4000 blocks of 0x20 words give 0x80000 words, the same maximum as the sound case.
         // Decoder input has no delayed completion, so its cycle count is 0.
         dma_write(bcr(0), 0x40000020u);
         dma_write(chcr(0), kStart | kRequest | kFromRam);
       },
       0, 0, 0, 0x80000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dma_init();
    gpu_init();
    // Called for its DPCR write too, which enables all channels, including 4 and 0 used by the
    // later cases.
    enable_irq(2);
    c.drive();
    DmaDebugState at{};
    dma_debug_get_state(&at);
    EXPECT_EQ(at.ch[c.ch].active, 1u);
    EXPECT_EQ(at.ch[c.ch].remaining_words, c.words);
    EXPECT_EQ(at.ch[c.ch].cycles_accum, c.cycles);
    uint8_t saved[249], again[249];
    ASSERT_EQ(dma_snapshot_write(saved), 1);
    uint32_t countdown, nodes_read;
    // These offsets belong to the section's fixed layout: 146 is the walk's active flag, 166 its
    // countdown and 170 its count of headers read. A change of layout must be followed here and in
    // the rejection test.
    std::memcpy(&countdown, saved + 166, 4);
    std::memcpy(&nodes_read, saved + 170, 4);
    if (c.countdown) {
      EXPECT_EQ(saved[146], 1) << "still walking";
      EXPECT_EQ(countdown, c.countdown);
      EXPECT_EQ(nodes_read, c.nodes_read);
    }
    dma_init();
    ASSERT_EQ(dma_snapshot_read(saved, sizeof saved), 1);
    ASSERT_EQ(dma_snapshot_write(again), 1);
    EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);
    DmaDebugState back{};
    dma_debug_get_state(&back);
    EXPECT_EQ(std::memcmp(&at, &back, sizeof at), 0);
  }
}

TEST_F(Dma, SnapshotRejectsBadSections) {
  uint8_t good[249];
  dma_write(madr(1), 0x777);
  ASSERT_EQ(dma_snapshot_write(good), 1);
  // The saved section holds 0x777 and the live register 0x555. After each refused load the
  // register must still read 0x555, which shows that a bad section is turned down before anything
  // from it is applied.
  dma_write(madr(1), 0x555);

  uint8_t big_limit[249];
  std::memcpy(big_limit, good, sizeof good);
  big_limit[146] = 1;  // walk active
  big_limit[147] = 1;
  const uint32_t limit = kGpuLinkedListNodeLimit + 1;
  // 150 + 6 x 4 = 174, the node limit's offset. A value one above the controller's own limit must
  // be refused.
  std::memcpy(big_limit + 150 + 6 * 4, &limit, 4);

  struct Case {
    const char* name;
    const void* buf;
    size_t size;
  };
  // Counters beyond what the controller reaches (a huge transfer would make
  // one advance run for seconds); offsets are those of the section's layout.
  auto with = [&](std::vector<std::pair<size_t, uint32_t>> fields, std::vector<std::pair<size_t, uint8_t>> bytes) {
    std::vector<uint8_t> b(good, good + sizeof good);
    for (auto [at, v] : fields) std::memcpy(b.data() + at, &v, 4);
    for (auto [at, v] : bytes) b[at] = v;
    return b;
  };
  constexpr size_t kMdecIn = 92, kCdrom = 128, kDelayed0 = 186;
  const uint32_t most = 0x80000;
  const std::vector<uint8_t> huge_in = with({{kMdecIn + 2, 0xFFFFFFFFu}, {kMdecIn + 6, 0xFFFFFFFFu}}, {{kMdecIn, 1}});
  // Offset +2 holds the transfer's total and +6 the words left, so 11 left of 10 cannot arise from
  // a real transfer.
  const std::vector<uint8_t> left_over_total = with({{kMdecIn + 2, 10}, {kMdecIn + 6, 11}}, {{kMdecIn, 1}});
  const std::vector<uint8_t> flag_two = with({}, {{kCdrom, 2}});
  // 0x200000 is the first address past 2 MB of main RAM.
  const std::vector<uint8_t> outside_ram = with({{kCdrom + 14, 0x200000u}}, {{kCdrom, 1}});
  // The delayed record is a flag byte followed by its word count; 0x80001 is one above the largest
  // transfer.
  const std::vector<uint8_t> long_delay = with({{kDelayed0 + 1, most + 1}}, {{kDelayed0, 1}});
  const std::vector<uint8_t> largest = with({{kMdecIn + 2, most}, {kMdecIn + 6, most}, {kMdecIn + 10, 0xFFFFFFFFu}},
                                            {{kMdecIn, 1}});
  EXPECT_EQ(dma_snapshot_read(largest.data(), largest.size()), 1);  // the largest transfer is a state
  // The accepted load above put 0x777 back into channel 1's MADR, so the marker value has to be
  // set again before the rejection cases.
  dma_write(madr(1), 0x555);
  // A walk's counters: headers read, the ordering-table rank the walk adds
  // to, and the wait before its next step.
  static constexpr size_t kWalk = 146, kCountdown = 166, kNodesRead = 170, kNodeLimit = 174, kOtRank = 182;
  const auto walk = [&](uint32_t countdown, uint32_t nodes, uint32_t rank) {
    return with({{kCountdown, countdown}, {kNodesRead, nodes}, {kNodeLimit, kGpuLinkedListNodeLimit}, {kOtRank, rank}},
                {{kWalk, 1}, {kWalk + 1, 1}});
  };
  // All three counters at their highest accepted values. The rank starts at -1 for none, so a walk
  // of nothing but empty nodes ends at the limit minus one.
  const std::vector<uint8_t> walk_most = walk(255 + 8, kGpuLinkedListNodeLimit, kGpuLinkedListNodeLimit - 1);
  EXPECT_EQ(dma_snapshot_read(walk_most.data(), walk_most.size()), 1) << "the longest walk is a state";
  // Drops the loaded walk again so that the rejections start from an idle controller.
  ASSERT_EQ(dma_snapshot_read(good, sizeof good), 1);
  dma_write(madr(1), 0x555);
  // The walk adds to the rank at each empty node, so a restored value at the signed maximum would
  // overflow on the next one.
  const std::vector<uint8_t> rank_max = walk(8, 10, 0x7FFFFFFF);
  // -1 already means that no empty node has been seen, so -2 is the first value no walk can hold.
  const std::vector<uint8_t> rank_low = walk(8, 10, uint32_t(-2));
  const std::vector<uint8_t> nodes_over = walk(8, kGpuLinkedListNodeLimit + 1, 0);
  const std::vector<uint8_t> long_wait = walk(0xFFFFFFFFu, 10, 0);

  // The entries keep raw pointers into the vectors above, so those must outlive the loop.
  const Case cases[] = {
      {"248 bytes", good, 248},
      {"250 bytes", good, 250},
      {"null", nullptr, 249},
      {"node limit above the controller's", big_limit, 249},
      {"a transfer of 2^32 words", huge_in.data(), 249},
      {"more words left than the transfer had", left_over_total.data(), 249},
      {"an active flag of 2", flag_two.data(), 249},
      {"a start address outside RAM", outside_ram.data(), 249},
      {"a delayed completion longer than any transfer", long_delay.data(), 249},
      {"an ordering-table rank about to overflow", rank_max.data(), 249},
      {"an ordering-table rank below none", rank_low.data(), 249},
      {"more headers read than the limit", nodes_over.data(), 249},
      {"a wait longer than any node's", long_wait.data(), 249},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dma_snapshot_read(c.buf, c.size), 0);
    EXPECT_EQ(dma_read(madr(1)), 0x555u);
  }
}

// ---- The walk on its own ------------------------------------------------------

struct FakeList {
  std::vector<uint32_t> mem = std::vector<uint32_t>(64, 0);
  std::vector<std::pair<uint32_t, uint32_t>> emitted;
  int completions = 0, last_limit = -1, skip_nodes = 0;
};

// Byte addresses wrap after 64 words, so address 256 reads index 0 again and no address can leave
// the vector.
uint32_t fake_read(void* ctx, uint32_t a) { return static_cast<FakeList*>(ctx)->mem[(a / 4) % 64]; }
// Returning 0 tells the walk to drop the node's words. Empty nodes are accepted even when skipping
// is on.
int fake_begin(void* ctx, uint32_t, uint32_t words) { return !(words && static_cast<FakeList*>(ctx)->skip_nodes); }
void fake_emit(void* ctx, uint32_t a, uint32_t w) { static_cast<FakeList*>(ctx)->emitted.push_back({a, w}); }
void fake_complete(void* ctx, int limit) {
  auto* f = static_cast<FakeList*>(ctx);
  ++f->completions;
  f->last_limit = limit;
}
// The members are filled by position, so reordering the struct would change their meaning.
// emit_words is left null, which makes the walk send words one at a time.
const GpuLinkedListOps kFakeOps = {nullptr, fake_read, fake_begin, fake_emit, fake_complete, nullptr};

TEST(DmaWalk, OneStepPerAdvanceAndNoZeroHorizon) {
  FakeList f;
  f.mem[0] = 0x02000010u;  // 2 words, next 0x10
  f.mem[1] = 11;
  f.mem[2] = 22;
  f.mem[4] = 0x00FFFFFFu;
  GpuLinkedListWalk w;
  dma_gpu_ll_start(&w, 0, 100);
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 8u);
  // An advance takes at most one step and the surplus is not carried over: after 1000 cycles only
  // the header is read, and the full 5-cycle wait for the words follows.
  dma_gpu_ll_advance(&w, 1000, &kFakeOps, &f);  // header only
  EXPECT_TRUE(f.emitted.empty());
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 5u);
  dma_gpu_ll_advance(&w, 5, &kFakeOps, &f);
  EXPECT_EQ(f.emitted, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 11}, {8, 22}}));
  // Two words plus the 8 cycles for the next header.
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 10u);
  dma_gpu_ll_advance(&w, 10, &kFakeOps, &f);
  EXPECT_EQ(f.completions, 1);
  EXPECT_EQ(f.last_limit, 0);
  // Headers count as words read: two headers and two data words.
  EXPECT_EQ(w.words_read, 4u);
  EXPECT_EQ(w.ot_rank, 0);
  EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(DmaWalk, EdgeCases) {
  struct Case {
    const char* name;
    int skip;
    uint8_t phase;  // forced after start; 0 keeps 1
    bool null_read;
    int completions, limit;
    size_t emitted;
  };
  const Case cases[] = {
      {"skipped node sends nothing", 1, 0, false, 1, 0, 0},
      {"unknown phase ends with the limit flag", 0, 7, false, 1, 1, 0},
      {"no read callback does nothing", 0, 0, true, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeList f;
    f.skip_nodes = c.skip;
    f.mem[0] = 0x01FFFFFFu;
    f.mem[1] = 5;
    GpuLinkedListOps ops = kFakeOps;
    if (c.null_read) ops.read_word = nullptr;
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0, 100);
    if (c.phase) w.phase = c.phase;
    // The walk needs three steps at most here (header, words, end), so the fourth also checks that
    // nothing completes twice.
    for (int i = 0; i < 4; ++i) dma_gpu_ll_advance(&w, 100, &ops, &f);
    EXPECT_EQ(f.completions, c.completions);
    EXPECT_EQ(f.last_limit, c.limit);
    EXPECT_EQ(f.emitted.size(), c.emitted);
  }
  // Zero cycles change nothing.
  FakeList f;
  GpuLinkedListWalk w;
  dma_gpu_ll_start(&w, 0, 1);
  dma_gpu_ll_advance(&w, 0, &kFakeOps, &f);
  // The wait for the first header is untouched: 8 cycles, as set by the start.
  EXPECT_EQ(w.countdown, 8u);
}

// The node-at-once callback against the word-by-word ones: the same words
// at the same addresses, the same completions and the same walk after every
// advance, on lists with empty nodes, skipped nodes, a wrap of the fake
// memory, a node limit and a list ending on a node with words.
void fake_emit_words(void* ctx, uint32_t a, uint32_t n) {
  // Goes through fake_read and fake_emit for each word, so a node that wraps the memory yields the
  // same values, and the recorded addresses are the unwrapped ones.
  for (uint32_t i = 0; i < n; ++i, a += 4) fake_emit(ctx, a, fake_read(ctx, a));
}

TEST(DmaWalk, NodeAtOnceSendsWhatWordByWordSends) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> mem;  // index, word
    int skip;
    uint32_t limit;
  };
  const Case cases[] = {
      {"empty nodes and packets", {{0, 0x00000010u}, {4, 0x03000020u}, {5, 7}, {6, 8}, {7, 9}, {8, 0x00FFFFFFu}}, 0,
       100},
      {"ends on a packet", {{0, 0x02FFFFFFu}, {1, 0xE1000000u}, {2, 0xE2000000u}}, 0, 100},
      {"skipped packets", {{0, 0x01000008u}, {1, 5}, {2, 0x00FFFFFFu}}, 1, 100},
      {"wraps the memory", {{62, 0x04FFFFFFu}, {63, 1}, {0, 2}, {1, 3}, {2, 4}}, 0, 100},
      {"cut by the node limit", {{0, 0x01000000u}, {1, 6}}, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeList per_word, at_once;
    for (FakeList* f : {&per_word, &at_once}) {
      for (const auto& [i, w] : c.mem) f->mem[i] = w;
      f->skip_nodes = c.skip;
    }
    GpuLinkedListOps node_ops = kFakeOps;
    node_ops.emit_words = fake_emit_words;
    // The walk begins at the first listed pair, so a case must list its head node first.
    const uint32_t start = c.mem.front().first * 4;
    GpuLinkedListWalk a, b;
    dma_gpu_ll_start(&a, start, c.limit);
    dma_gpu_ll_start(&b, start, c.limit);
    for (int step = 0; step < 40; ++step) {
      // Steps of 1 to 7 cycles often end inside a wait, so the two walks are compared between
      // events as well as at them. Forty steps add up to 155 cycles, enough for every case to
      // complete.
      const uint32_t cycles = 1 + static_cast<uint32_t>(step % 7);
      dma_gpu_ll_advance(&a, cycles, &kFakeOps, &per_word);
      dma_gpu_ll_advance(&b, cycles, &node_ops, &at_once);
      ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "step " << step;
      ASSERT_EQ(per_word.emitted, at_once.emitted) << "step " << step;
      ASSERT_EQ(per_word.completions, at_once.completions);
      ASSERT_EQ(per_word.last_limit, at_once.last_limit);
    }
    // Without this check, two walks that both stalled would still pass as equal.
    EXPECT_EQ(per_word.completions, 1);
  }
}

TEST(DmaIntroOtHints, OnlyAlignedAddressesInTheWindowAreKept) {
  // The first address is just below the window and the second is inside it but not a multiple of
  // 4. Both must leave the hint at 0, which assumes nothing noted one earlier in the process.
  psx_qz_note_wood_batch_ot(0x800EFFFC);
  psx_qz_note_wood_batch_ot(0x800F0002);
  EXPECT_EQ(psx_qz_wood_batch_ot(), 0u);
  psx_qz_note_wood_batch_ot(0x800F0010);
  EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0010u);
  psx_qz_note_wood_batch_ot_tagged(0x800F0020, 0x5F584F42u);  // "BOX_"
  psx_qz_note_wood_batch_ot_tagged(0x800F0030, 0x574F4C47u);  // "GLOW"
  EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0030u);
  // The window ends here: 0x800F8000 is refused, while 0x800F7FFC, the last aligned word below it,
  // is kept.
  psx_qz_note_sibling_ot_hint(0x800F8000);
  EXPECT_EQ(psx_qz_sibling_ot_hint(), 0u);
  psx_qz_note_sibling_ot_hint(0x800F7FFC);
  EXPECT_EQ(psx_qz_sibling_ot_hint(), 0x800F7FFCu);
}

}  // namespace

// ---- Debug records ------------------------------------------------------------

TEST_F(Dma, TraceRingKeepsTheNewestRecordsAndTheFullTotal) {
  dma_debug_clear_trace();
  // One write more than the ring holds, so the last record wraps into slot 0 and slot 1 becomes
  // the oldest. The returned total keeps counting past the capacity.
  for (uint32_t i = 0; i < kDmaTraceEntries + 1; ++i) dma_write(kDicr, i & 0x7Fu);
  const DmaTraceEntry* ring = nullptr;
  EXPECT_EQ(dma_debug_get_trace(&ring), uint64_t(kDmaTraceEntries) + 1);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring[0].seq, uint64_t(kDmaTraceEntries)) << "the 16,385th record overwrote the first";
  EXPECT_EQ(ring[0].kind, uint32_t('W'));
  // DICR belongs to no single channel, so the record carries -1.
  EXPECT_EQ(ring[0].ch, -1);
  EXPECT_EQ(ring[0].address, kDicr);
  EXPECT_EQ(ring[0].value, kDmaTraceEntries & 0x7Fu);
  EXPECT_EQ(ring[0].lane_mask, 0xFFFFFFFFu);
  EXPECT_EQ(ring[1].seq, 1u);

  dma_debug_clear_trace();
  dma_write_masked(kDicr, 0x00010000u, 0x00FF0000u);
  EXPECT_EQ(dma_debug_get_trace(&ring), 1u);
  // The record keeps the lanes of the masked write, here byte 2 alone, next to the register value
  // that resulted.
  EXPECT_EQ(ring[0].lane_mask, 0x00FF0000u);
  EXPECT_EQ(ring[0].dicr_after, 0x00010000u);
}

TEST_F(Dma, StartAndCompletionRecordsShowTheChannelRegisters) {
  enable_irq(6);
  // Cleared after enable_irq so that its register writes are not counted.
  dma_debug_clear_trace();
  dma_write(madr(6), 0x100);
  dma_write(bcr(6), 4);
  dma_write(chcr(6), kStart | (1u << 28) | 2u);
  const DmaTraceEntry* ring = nullptr;
  // Only the start and the completion are recorded: the MADR, BCR and CHCR writes add no entries
  // of their own.
  ASSERT_EQ(dma_debug_get_trace(&ring), 2u);
  EXPECT_EQ(ring[0].kind, uint32_t('S'));
  EXPECT_EQ(ring[0].ch, 6);
  EXPECT_EQ(ring[0].words, 4u);
  // The start record is taken after the bit 28 trigger is dropped but while the busy bit is still
  // set; the completion record shows both gone.
  EXPECT_EQ(ring[0].chcr, kStart | 2u) << "start bit 28 cleared";
  EXPECT_EQ(ring[0].address, 0u);
  EXPECT_EQ(ring[1].kind, uint32_t('C'));
  EXPECT_EQ(ring[1].words, 0u);
  EXPECT_EQ(ring[1].chcr, 2u);
  // The values before and after bracket the completion: the flag was clear and then set, and
  // i_stat already shows interrupt 3.
  EXPECT_EQ(ring[1].dicr_before & 0x40000000u, 0u);
  EXPECT_NE(ring[1].dicr_after & 0xC0000000u, 0u) << "flag and master flag after";
  EXPECT_EQ(ring[1].i_stat_after & 8u, 8u);
  EXPECT_EQ(g_dma_cur_ch, -1) << "no channel served after the start";
  EXPECT_EQ(g_dma_exec_depth, 0);

  // dma_init starts the trace again.
  dma_init();
  EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
  EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 0u);
}

TEST_F(Dma, CdTransferLogHoldsTheNewest65536Entries) {
  // The log is not cleared between tests, so all indices below are worked out from the total at
  // the start.
  const uint32_t base = cd_dma_log_get_total();
  cd_dma_log_record(-1, 0x1000, 2048);
  EXPECT_EQ(cd_dma_log_get_total(), base) << "no entry before a set-location";
  // One entry too many, so the entry with location 0 is overwritten and location 1 is the oldest
  // left.
  const uint32_t n = kCdDmaLogEntries + 1;
  for (uint32_t i = 0; i < n; ++i) cd_dma_log_record(int32_t(i), 0x100u + i, 2048);
  const uint32_t total = cd_dma_log_get_total();
  EXPECT_EQ(total, base + n);
  int32_t lba = 0;
  uint32_t dest = 7, size = 9;
  // Valid indices run up to total - 1. An index out of range sets only the location to -1, so
  // callers must test that before using the other two values.
  cd_dma_log_get_entry(total, &lba, &dest, &size);
  EXPECT_EQ(lba, -1);
  EXPECT_EQ(dest, 7u) << "left unchanged";
  EXPECT_EQ(size, 9u);
  cd_dma_log_get_entry(total - kCdDmaLogEntries - 1, &lba, &dest, &size);
  EXPECT_EQ(lba, -1) << "older than the newest 65,536";
  // Exactly 65,536 back is still held: index base + 1, with location 1 and destination 0x100 + 1.
  cd_dma_log_get_entry(total - kCdDmaLogEntries, &lba, &dest, &size);
  EXPECT_EQ(lba, 1);
  EXPECT_EQ(dest, 0x101u);
  cd_dma_log_get_entry(total - 1, &lba, &dest, &size);
  EXPECT_EQ(lba, int32_t(kCdDmaLogEntries));
  EXPECT_EQ(size, 2048u);
  dma_init();
  EXPECT_EQ(cd_dma_log_get_total(), total) << "the log survives a reset";
}

TEST_F(Dma, DebugStateReportsTheDelayedCompletionAndTheWalk) {
  enable_irq(2);
  dma_write(bcr(2), 8);
  dma_write(chcr(2), kStart | kFromRam);
  dma_advance(3);
  DmaDebugState s{};
  dma_debug_get_state(&s);
  EXPECT_EQ(s.dpcr, kAllEnabled);
  EXPECT_EQ(s.ch[2].active, 1u);
  // For a delayed completion this is the size of the whole transfer and does not shrink as time
  // passes, because the words were already sent at the start. Progress shows in cycles_accum: 8 -
  // 3 = 5.
  EXPECT_EQ(s.ch[2].remaining_words, 8u) << "the delayed completion's total";
  EXPECT_EQ(s.ch[2].cycles_accum, 5u) << "its remaining cycles";
  EXPECT_EQ(s.ch[4].active, 0u);
  // Lets the block transfer finish so that channel 2 is idle before it starts a walk.
  dma_advance(5);

  put(0x200, 0x02000300u);  // two words, then the end marker node
  put(0x300, 0x00FFFFFFu);
  dma_write(madr(2), 0x200);
  dma_write(chcr(2), kStart | kFromRam | kLinked);
  dma_debug_get_state(&s);
  EXPECT_EQ(s.ch[2].active, 1u);
  // A null destination must be tolerated; the test only requires the call to return.
  dma_debug_get_state(nullptr);
}
