// The GP0 port: packet framing, CPU-to-VRAM streaming, polylines, the
// command ring, counters and reset.
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu_fixture.h"

using namespace gputest;

namespace {

// Uses the shared fixture as it is; the derived name only gives these tests a suite of their own.
class Gp0Port : public GpuTest {};

TEST(Gp0Length, PacketLengthTable) {
  struct Case {
    int first, last, words;
  };
  // The ranges are inclusive. -1 marks polylines, whose length depends on a terminator, and 0
  // marks opcodes that are not accepted at all, which must stay distinct from the one-word
  // commands that do nothing.
  const Case cases[] = {
      {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},
      {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},
      {0x3C, 0x3F, 12}, {0x40, 0x47, 3},  {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1},
      {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},
      {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xBF, 3},
      {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
  };
  int covered = 0;
  for (const auto& c : cases)
    for (int op = c.first; op <= c.last; ++op, ++covered)
      EXPECT_EQ(gp0_command_word_count(static_cast<uint8_t>(op)), c.words) << std::hex << op;
  // Proves together with the loop that the table covers the whole opcode byte; a row missing from
  // it would lower the sum.
  EXPECT_EQ(covered, 256);
}

TEST_F(Gp0Port, ParametersAreCollectedUntilThePacketIsComplete) {
  const uint64_t count0 = gpu_get_gp0_count();
  gpu_set_gp0_source(0x80012340u);
  gpu_write_gp0(0xE3000000u | 5 << 10 | 7);  // one-word command, executed at once
  EXPECT_EQ(draw_area_left, 7u);
  EXPECT_EQ(draw_area_top, 5u);
  EXPECT_EQ(gp0_cmd_source_addr, 0x80012340u);

  gpu_set_gp0_source(0x80012400u);
  gpu_write_gp0(0x3C000000u);  // twelve words
  // State 1 means that parameters are still awaited. It is checked before each of the eleven words
  // and must fall back to 0 with the last one.
  for (int i = 1; i < 12; ++i) {
    gpu_set_gp0_source(0x80012400u + 4u * i);
    EXPECT_EQ(gp0_state, 1u);
    gpu_write_gp0(0x1000u + i);
  }
  EXPECT_EQ(gp0_state, 0u);
  // The collected count remains readable after execution, until another command starts.
  EXPECT_EQ(gp0_words_collected, 12);
  EXPECT_EQ(gp0_cmd_source_addr, 0x80012400u);  // the first word's address
  // The counter counts words, not commands: one for E3h and twelve for 3Ch.
  EXPECT_EQ(gpu_get_gp0_count() - count0, 13u);
}

TEST_F(Gp0Port, TheExecPhaseIsFourOnlyWhileAWordIsHandled) {
  // Any value other than 4 shows that the previous phase is put back afterwards, not reset to a
  // fixed one.
  g_exec_phase = 3;
  gp0({0x20000000u, 0, 0, 0});
  EXPECT_EQ(g_exec_phase, 3);
}

TEST_F(Gp0Port, IgnoredOpcodesAreAcceptedAndCounted) {
  for (uint32_t op : {0x03u, 0x1Eu, 0xE0u, 0xE7u, 0xEFu, 0xFFu}) {
    // Counters are not reset between tests, so only the difference counts.
    const uint32_t before = gp0_opcode_count[op];
    gpu_write_gp0(op << 24);
    EXPECT_EQ(gp0_state, 0u);
    EXPECT_EQ(gp0_opcode_count[op], before + 1) << std::hex << op;
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Gp0Port, CommandClassesAreCounted) {
  uint64_t n0, f0, d0, e0, c0, n1, f1, d1, e1, c1;
  // Takes a first reading, because the totals include what earlier tests sent.
  gpu_get_gp0_stats(&n0, &f0, &d0, &e0, &c0);
  gp0({0x00000000u, 0x01000000u});                  // two no-ops
  gp0({0x02000000u, 0, 0});                         // fill
  gp0({0x60000000u, 0, 0x00010001u});               // rectangle
  gp0({0x48000000u, 0, 0x55555555u});               // polyline start counts as a draw
  gp0({0x80000000u, 0, 0, 0});                      // copy
  gp0({0xE1000000u, 0xE6000000u, 0xE0000000u});     // two environment commands, E0h not
  gpu_get_gp0_stats(&n1, &f1, &d1, &e1, &c1);
  EXPECT_EQ(n1 - n0, 2u);
  EXPECT_EQ(f1 - f0, 1u);
  EXPECT_EQ(d1 - d0, 2u);
  EXPECT_EQ(e1 - e0, 2u);
  EXPECT_EQ(c1 - c0, 1u);
  // Each output is optional, so a caller may ask for just the totals it needs.
  gpu_get_gp0_stats(nullptr, nullptr, nullptr, nullptr, nullptr);
}

using Gp0PortDeathTest = Gp0Port;

// GoogleTest runs suites whose names end in DeathTest before the others, while few threads exist.
// That is the reason for the alias.
TEST_F(Gp0PortDeathTest, FatalOpcodesStopWithTheirMessage) {
  // In this style the child process starts the test binary afresh, so it doesn't inherit a copy of
  // threads and locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gpu_write_gp0(0xF0000000u), ::testing::ExitedWithCode(1),
              "GPU GP0 unknown command 0xF0 \\(word 0xF0000000\\)");
  // The message holds the whole word, operand bits included, not just the opcode.
  EXPECT_EXIT(gpu_write_gp0(0xFE123456u), ::testing::ExitedWithCode(1),
              "GPU GP0 unknown command 0xFE \\(word 0xFE123456\\)");
  // 1Fh has length 1 and reaches command execution, which stops.
  EXPECT_EXIT(gpu_write_gp0(0x1F00ABCDu), ::testing::ExitedWithCode(1),
              "GPU GP0 unimplemented command 0x1F \\(word 0x1F00ABCD\\)");
}

// ---- CPU-to-VRAM ---------------------------------------------------------------

TEST_F(Gp0Port, AnOddUploadTakesHalfAWordMoreAndIgnoresTheLastUpperHalf) {
  set_px(13, 11, 0x1111);  // right of the 3 x 1 rectangle: must survive
  begin_upload(10, 11, 3, 1);
  EXPECT_EQ(gp0_state, 2u);
  // The word count is rounded up, since each word carries two pixels.
  EXPECT_EQ(vram_write_remaining, 2u);  // (3 + 1) / 2
  gpu_write_gp0(0x00020001u);
  EXPECT_EQ(gp0_state, 2u);
  // The low half is the third pixel. The 0x7FFF above it is padding and must not land at x 13.
  gpu_write_gp0(0x7FFF0003u);
  EXPECT_EQ(gp0_state, 0u);
  EXPECT_EQ(px(10, 11), 1);
  EXPECT_EQ(px(11, 11), 2);
  EXPECT_EQ(px(12, 11), 3);
  EXPECT_EQ(px(13, 11), 0x1111);
  // The next word is a command again.
  gpu_write_gp0(0xE6000001u);
  EXPECT_EQ(set_mask_bit, 1u);
}

TEST_F(Gp0Port, AnUploadIsHandedToTheBackendOnceAtTheEnd) {
  begin_upload(100, 200, 2, 2);
  gp0({0x00020001u});
  // After the first of two words nothing has gone to the backend yet, since it takes the rectangle
  // as a whole.
  EXPECT_TRUE(calls_of("transfer_in").empty());
  gp0({0x00040003u});
  const auto t = calls_of("transfer_in");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].args, (std::vector<long long>{100, 200, 2, 2}));
  // Pixels are handed over row by row, and within each word the low half comes first.
  EXPECT_EQ(g_transfers[0], (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(vram_write_remaining, 0u);
}

TEST_F(Gp0Port, UploadsWrapAtTheVramEdgesWhenStreamingAndStaging) {
  struct Case {
    const char* what;
    int x, y, w, h;
  };
  const Case cases[] = {
      {"crossing x = 1024", 1022, 5, 4, 1},
      {"crossing y = 512", 3, 511, 1, 2},
      {"crossing both", 1023, 511, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_transfers.clear();
    begin_upload(c.x, c.y, c.w, c.h);
    const int n = c.w * c.h;
    // Numbers the pixels from 0x100 so that a misplaced one can be recognised. Each case has an
    // even pixel count, so no word is half used.
    for (int i = 0; i < n; i += 2) gpu_write_gp0(static_cast<uint32_t>(0x100 + i + 1) << 16 | (0x100 + i));
    ASSERT_EQ(gp0_state, 0u);
    ASSERT_EQ(g_transfers.size(), 1u);
    std::vector<uint16_t> expect;
    for (int r = 0; r < c.h; ++r)
      for (int col = 0; col < c.w; ++col) {
        const uint16_t v = static_cast<uint16_t>(0x100 + r * c.w + col);
        // VRAM receives each pixel at its wrapped position: with x 1022 and width 4 the columns
        // are 1022, 1023, 0 and 1.
        EXPECT_EQ(px((c.x + col) & 1023, (c.y + r) & 511), v);
        expect.push_back(v);
      }
    // The staged copy keeps the upload's own order and knows nothing of the wrap, so the two
    // expectations differ in layout.
    EXPECT_EQ(g_transfers[0], expect);
  }
}

TEST_F(Gp0Port, ASizeOfZeroMeansTheWholeWidthAndHeight) {
  begin_upload(0, 0, 0, 0);
  EXPECT_EQ(vram_write_w, 1024);
  EXPECT_EQ(vram_write_h, 512);
  // The full 1024 x 512 pixels take 262144 words.
  EXPECT_EQ(vram_write_remaining, 1024u * 512u / 2u);
  begin_upload(0, 0, 0x400, 1);  // width field 400h: bits 0-9 are 0
  EXPECT_EQ(vram_write_w, 1024);
}

TEST_F(Gp0Port, MaskBitsAreCheckedAndSetWhileStreaming) {
  // The pixel is planted before the mask bits are switched on. Its bit 15 is what protects it.
  set_px(1, 0, 0x8005);                 // protected
  gpu_write_gp0(0xE6000003u);           // set and check
  begin_upload(0, 0, 4, 1);
  gp0({0x00220011u, 0x00440033u});
  // Setting the mask turns 0x0011 into 0x8011. The protected neighbour uses up its pixel all the
  // same, so the following ones stay in their columns.
  EXPECT_EQ(px(0, 0), 0x8011);
  EXPECT_EQ(px(1, 0), 0x8005);  // skipped, the cursor still advanced
  EXPECT_EQ(px(2, 0), 0x8033);
  EXPECT_EQ(px(3, 0), 0x8044);
}

TEST_F(Gp0Port, StreamedRowsAreMarkedDirty) {
  // Tracking is switched on and the mask emptied first, so the count of two belongs to this
  // upload.
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  begin_upload(0, 300, 1, 2);
  gp0({0x00020001u});
  const uint64_t* m = gpu_vram_dirty_mask();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 2);
  // There is one bit per row in 64-bit words: row 300 is bit 44 of word 4.
  EXPECT_TRUE(m[300 / 64] >> (300 % 64) & 1);
  EXPECT_TRUE(m[301 / 64] >> (301 % 64) & 1);
}

TEST_F(Gp0Port, Gp1ResetOfTheCommandBufferEndsAnUpload) {
  // 64 pixels need 32 words and only one follows, so the reset arrives in the middle of the
  // transfer.
  begin_upload(0, 0, 8, 8);
  gp0({0x00010001u});
  gpu_write_gp1(0x01000000u);
  EXPECT_EQ(gp0_state, 0u);
  EXPECT_EQ(vram_write_remaining, 0u);
  // If the port were still in the transfer, this word would be written to VRAM and the mask flag
  // would stay unchanged.
  gpu_write_gp0(0xE6000002u);  // a command again, not a pixel word
  EXPECT_EQ(check_mask_bit, 1u);
}

TEST_F(Gp0Port, WideUploadsIntoA24BitDisplayExtendTheUploadSpan) {
  gpu_write_gp1(0x08000010u);  // 24-bit
  begin_upload(100, 0, 300, 1);
  // 300 pixels take 150 words. The span then ends at 100 + 300 = 400.
  for (int i = 0; i < 150; ++i) gpu_write_gp0(0);
  EXPECT_EQ(s_d24_upload_x1, 400);
  begin_upload(900, 0, 256, 1);  // ends past the row: capped at 1024
  for (int i = 0; i < 128; ++i) gpu_write_gp0(0);
  EXPECT_EQ(s_d24_upload_x1, 1024);
  // Clears the 1024 from the previous upload; otherwise it would hide whether the narrow one added
  // anything.
  gpu_depth24_upload_span_reset();
  // Width 256 counted above and 255 doesn't, which fixes the limit between them.
  begin_upload(0, 0, 255, 1);  // too narrow to be a movie frame
  for (int i = 0; i < 128; ++i) gpu_write_gp0(0);
  EXPECT_EQ(s_d24_upload_x1, 0);
}

// ---- Polylines ---------------------------------------------------------------

TEST_F(Gp0Port, MonoPolylineDrawsSegmentsUntilItsTerminator) {
  gp0({0xE5000000u | (2u << 11) | 1u});  // draw offset (1, 2)
  g_calls.clear();
  // The vertices (0, 0), (10, 5) and (20, 0) give two segments, since each end is the next start.
  // The offset is added to every point.
  gp0({0x4A0000F8u, 0x00000000u, 0x0005000Au, 0x00000014u, 0x55555555u});
  const auto lines = calls_of("line");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].args, (std::vector<long long>{1, 2, 11, 7, 0x1F}));
  EXPECT_EQ(lines[1].args, (std::vector<long long>{11, 7, 21, 2, 0x1F}));
  // 4Ah has the blending bit set, which is the first of the two values.
  EXPECT_EQ(calls_of("semi")[0].args, (std::vector<long long>{1, 0}));
  EXPECT_EQ(gp0_state, 0u);
}

TEST_F(Gp0Port, ShadedPolylineAlternatesColoursAndVertices) {
  // The first colour is in the command word; after it vertices and colours alternate. The
  // terminator stands where the next colour would.
  gp0({0x58F80000u, 0x00000000u, 0x000000F8u, 0x00100010u, 0x0000F800u, 0x00200000u, 0x50005000u});
  const auto lines = calls_of("sline");
  ASSERT_EQ(lines.size(), 2u);
  // A segment carries the colour of each end, and the second end's colour is reused as the start
  // of the next.
  EXPECT_EQ(lines[0].args, (std::vector<long long>{0, 0, 0x1F << 10, 16, 16, 0x1F}));
  EXPECT_EQ(lines[1].args, (std::vector<long long>{16, 16, 0x1F, 0, 32, 0x1F << 5}));
  EXPECT_EQ(gp0_state, 0u);
}

TEST_F(Gp0Port, TerminatorsEndEitherPolylineAtAnyWord) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
  };
  // The terminator isn't one fixed value: the examples share a 5 as the top hex digit of both
  // halves. A colour word is tested like a vertex, and each case ends before a second vertex, so
  // no line can appear.
  const Case cases[] = {
      {"mono, 55555555h as the first vertex", {0x48000000u, 0x55555555u}},
      {"mono, 50005000h", {0x48000000u, 0x00000000u, 0x50005000u}},
      {"shaded, as a colour word", {0x58000000u, 0x00000000u, 0x5A00500Fu}},
      {"shaded, as a vertex word", {0x58000000u, 0x00000000u, 0x00FFFFFFu, 0x5ABC5DEFu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(gp0_state, 0u);
    EXPECT_TRUE(calls_of("line").empty());
    EXPECT_TRUE(calls_of("sline").empty());
  }
}

TEST_F(Gp0Port, SegmentsSpanningTooFarAreSkippedButMoveThePoint) {
  // (-1000, 0) -> (1000, 0) is 2000 apart; (1000, 0) -> (1000, 100) draws.
  const uint32_t left = static_cast<uint32_t>(-1000) & 0x7FF;
  gp0({0x48000000u, left, 1000u, 100u << 16 | 1000u, 0x55555555u});
  const auto lines = calls_of("line");
  ASSERT_EQ(lines.size(), 1u);
  // The start is the skipped segment's end, (1000, 0). Had the point stayed at -1000, the second
  // segment would have been too wide as well.
  EXPECT_EQ(lines[0].args, (std::vector<long long>{1000, 0, 1000, 100, 0}));
}

TEST_F(Gp0Port, SpanLimitsAreInclusive) {
  gp0({0x48000000u, 0u, 1023u, 0x55555555u});  // exactly 1023 apart: drawn
  gp0({0x48000000u, 0u, 511u << 16, 0x55555555u});
  gp0({0x48000000u, 0u, 512u << 16, 0x55555555u});  // 512 rows: skipped
  // The two lines at the limits are drawn, 1023 across and 511 down; the one of 512 rows is not.
  EXPECT_EQ(calls_of("line").size(), 2u);
}

// ---- Command ring ----------------------------------------------------------------

const Gp0RingRecord& last_record() {
  // The head is the place for the next record, so the last one is just before it. The mask wraps a
  // head of 0 to the final slot, which relies on the capacity being a power of two.
  return gpu_gp0_ring()[(gpu_gp0_ring_head() - 1) & (kGp0RingCapacity - 1)];
}

TEST_F(Gp0Port, RingRecordsHoldTheCommandAndItsContext) {
  g_debug_last_store_pc = 0x80011110u;
  const uint64_t seq = gpu_gp0_ring_seq();
  // The address is set once, before the command word. The record must keep this one, whatever
  // happens with the later words.
  gpu_set_gp0_source(0x80020000u);
  gpu_write_gp0(0x3C000000u);
  for (uint32_t i = 1; i < 12; ++i) gpu_write_gp0(i);
  const Gp0RingRecord& r = last_record();
  // Twelve words make one record, not twelve. It carries the sequence number from before the
  // increment.
  EXPECT_EQ(gpu_gp0_ring_seq(), seq + 1);
  EXPECT_EQ(r.seq, static_cast<uint32_t>(seq));
  EXPECT_EQ(r.opcode, 0x3C);
  EXPECT_EQ(r.word_count, 12);
  EXPECT_EQ(r.src_addr, 0x80020000u);
  EXPECT_EQ(r.store_pc, 0x80011110u);
  EXPECT_EQ(r.ot_rank, 0xFFFF);
  for (uint32_t i = 1; i < 12; ++i) EXPECT_EQ(r.words[i], i);
  EXPECT_EQ(r.words[0], 0x3C000000u);

  gpu_write_gp0(0x48000000u);  // a polyline start records one word
  EXPECT_EQ(last_record().word_count, 1);
  // The unused words read as 0, so nothing of the twelve-word command before shows through.
  EXPECT_EQ(last_record().words[1], 0u);
  // Ends the polyline, so that the port accepts commands again.
  gpu_write_gp0(0x55555555u);
}

TEST_F(Gp0Port, RingCountsAreStoredInOneByte) {
  const uint32_t words[16] = {0x01000000u, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    int count, stored, copied;
  };
  // The stored count is limited to 1..255, since 256 cut to a byte would become 0. The number of
  // copied words has its own limit of 12, the size of the record.
  const Case cases[] = {{256, 255, 12}, {1000, 255, 12}, {255, 255, 12}, {-5, 1, 1}, {3, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const uint32_t head = gp0_ring_record(words, c.count);
    // The function returns the head after the new record.
    EXPECT_EQ(head, gpu_gp0_ring_head());
    const Gp0RingRecord& r = last_record();
    EXPECT_EQ(r.word_count, c.stored);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.words[i], i < c.copied ? words[i] : 0u) << i;
  }
}

TEST_F(Gp0Port, CopyRecordsCarryTheGuestStackScan) {
  CPUState cpu{};
  uint8_t* ram = memory_get_ram_ptr();
  ASSERT_NE(ram, nullptr);
  const uint32_t sp = 0x801FF000u;
  // Maps a guest address to its word offset within 2 MB of RAM; the mask also drops the low two
  // bits.
  auto put = [&](uint32_t addr, uint32_t v) { std::memcpy(ram + (addr & 0x1FFFFC), &v, 4); };
  // Two real return addresses (a JAL and a JALR 8 bytes before) among noise.
  put(0x80030000u - 8, 0x0C000000u);           // JAL
  put(0x80040000u - 8, 0x0040F809u);           // JALR
  put(0x80050000u - 8, 0x00000000u);           // not a call
  put(sp + 0, 0x80050000u);
  put(sp + 4, 0x80030000u);
  put(sp + 8, 0x12345678u);
  put(sp + 12, 0x80040000u);
  put(sp + 16, 0x80030002u);  // misaligned
  cpu.gpr[PSX_REG_SP] = sp;
  debug_server_set_cpu(&cpu);
  gp0({0x80000000u, 0, 0, 0});
  // Takes a copy, since r is assigned again further down.
  Gp0RingRecord r = last_record();
  EXPECT_EQ(r.stack_sp, sp);
  // Accepted addresses are packed together in stack order: the words at sp + 4 and sp + 12 fill
  // the first two places, and the rest stay 0.
  EXPECT_EQ(r.stack_ra[0], 0x80030000u);
  EXPECT_EQ(r.stack_ra[1], 0x80040000u);
  EXPECT_EQ(r.stack_ra[2], 0u);

  // Without any call site the scan keeps words that merely look like code.
  put(0x80030000u - 8, 0);
  put(0x80040000u - 8, 0);
  gp0({0x80000000u, 0, 0, 0});
  r = last_record();
  // 80050000h is now accepted and comes first because it lies lowest on the stack. 12345678h and
  // the misaligned word are still refused.
  EXPECT_EQ(r.stack_ra[0], 0x80050000u);
  EXPECT_EQ(r.stack_ra[1], 0x80030000u);
  EXPECT_EQ(r.stack_ra[2], 0x80040000u);

  // A scratchpad stack is not scanned; other commands carry no stack.
  cpu.gpr[PSX_REG_SP] = 0x1F800200u;
  gp0({0x80000000u, 0, 0, 0});
  EXPECT_EQ(last_record().stack_ra[0], 0u);
  // The stack pointer is recorded even when the stack itself isn't read.
  EXPECT_EQ(last_record().stack_sp, 0x1F800200u);
  gp0({0x20000000u, 0, 0, 0});
  EXPECT_EQ(last_record().stack_sp, 0u);
  // The CPU is a local of this test, so the global pointer to it must be cleared before it goes
  // out of scope.
  debug_server_set_cpu(nullptr);
  for (uint32_t a = sp; a < sp + 32; a += 4) put(a, 0);
}

// ---- Reset and accessors -------------------------------------------------------------

TEST_F(Gp0Port, ResetRestoresPowerOnRegistersAndKeepsCountersAndVram) {
  // Moves the registers away from their defaults, so that the values checked below can only come
  // from the reset.
  gp0({0xE1000FFFu, 0xE5000000u | 0x3FFFFFu});
  gpu_write_gp1(0x03000000u);
  gpu_write_gp1(0x08000077u);
  set_px(5, 5, 0x1234);
  // Leaves a command waiting for ten more words; the reset must drop it, or the next words would
  // be taken as its parameters.
  gp0({0x3C000000u, 1});  // half a command
  const uint64_t writes = gpu_get_gp0_count();
  const uint64_t seq = gpu_gp0_ring_seq();

  gpu_write_gp1(0x00000000u);
  EXPECT_EQ(calls_of("init").size(), 1u);
  EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);  // display off, the two ready bits
  EXPECT_EQ(h_display_x1, 0x200u);
  EXPECT_EQ(h_display_x2, 0xC00u);
  EXPECT_EQ(v_display_y1, 0x10u);
  EXPECT_EQ(v_display_y2, 0x100u);
  EXPECT_EQ(gp0_state, 0u);
  // The second buffered word was 1, so the buffer is wiped along with the state.
  EXPECT_EQ(gp0_cmd_buf[1], 0u);
  EXPECT_EQ(gp0_cmd_source_addr, 0xFFFFFFFFu);
  EXPECT_EQ(gp0_next_source_addr, 0xFFFFFFFFu);
  EXPECT_EQ(px(5, 5), 0x1234);  // GP1(00h) keeps VRAM
  // The counter and the ring sequence are for diagnosis and outlive a guest reset.
  EXPECT_EQ(gpu_get_gp0_count(), writes);
  EXPECT_EQ(gpu_gp0_ring_seq(), seq);
  EXPECT_EQ(split_recent_left_age, 255);

  gpu_vram_dirty_set_tracking(1);
  // Starts from an empty mask, so that all 512 rows are marked by the power-on call itself.
  gpu_vram_dirty_clear();
  gpu_init();  // power-on clears VRAM and marks it all dirty
  EXPECT_EQ(px(5, 5), 0);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
}

TEST_F(Gp0Port, PeekAndDrawAreaAccessors) {
  set_px(1023, 511, 0xBEEF);
  EXPECT_EQ(gpu_vram_peek(1023, 511), 0xBEEF);
  // Coordinates outside 1024 x 512 read as 0 and don't wrap, unlike those of an upload.
  EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
  EXPECT_EQ(gpu_vram_peek(0, 512), 0);
  EXPECT_EQ(gpu_vram_peek(-1, 0), 0);
  EXPECT_EQ(gpu_get_vram(), gpu_get_vram_ptr());
  // 1024 * 512 pixels of two bytes each.
  EXPECT_EQ(gpu_get_vram_bytes(), 1048576u);

  gp0({0xE3000000u | 20u << 10 | 10u, 0xE4000000u | 200u << 10 | 300u, 0xE5000000u | 0x3FFFFFu});
  int area[6];
  gpu_get_draw_area(area);
  EXPECT_EQ(area[0], 10);
  EXPECT_EQ(area[1], 20);
  EXPECT_EQ(area[2], 300);
  EXPECT_EQ(area[3], 200);
  // The offset fields are signed 11-bit values, so all ones reads as -1 in both. The area fields
  // are unsigned.
  EXPECT_EQ(area[4], -1);
  EXPECT_EQ(area[5], -1);
}

}  // namespace
