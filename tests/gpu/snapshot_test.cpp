// The GPU snapshot section: layout, round trips, and refusal of sections
// that do not fit the GPU.
#include <cstring>
#include <string>

#include "gpu_fixture.h"

using namespace gputest;

namespace {

// The buffer is filled with CDh and not zero, so a field the writer skips can't pass for a stored
// 0. The result is checked with EXPECT because ASSERT can't be used in a function that returns a
// value.
std::vector<uint8_t> snapshot() {
  std::vector<uint8_t> b(gpu_snapshot_bytes(), 0xCD);
  EXPECT_EQ(gpu_snapshot_write(b.data()), 1);
  return b;
}

// Put together byte by byte, lowest first, so it works at unaligned offsets such as 226. The casts
// matter: a byte of 80h or more shifted left by 24 would overflow an int.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint32_t u16_at(const std::vector<uint8_t>& b, size_t off) { return b[off] | b[off + 1] << 8; }

// Writes the low bytes of v, lowest first: 8000h with a width of 2 becomes 00h, 80h. The caller
// must keep off + width inside the vector.
void patch(std::vector<uint8_t>& b, size_t off, int width, uint32_t v) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Snapshot : public GpuTest {
 protected:
  // Power-on GPU, then the section restored; the backend calls cleared.
  static void restore(const std::vector<uint8_t>& b) {
    // Going through power-on first means that a field found right afterwards came from the section
    // and was not left over. Clearing the log next leaves just the calls made by the read.
    gpu_init();
    g_calls.clear();
    // A failure here ends this helper but not the test that called it, so the test's own checks
    // still run.
    ASSERT_EQ(gpu_snapshot_read(b.data(), b.size()), 1);
  }
  // A section with an upload and a readback in progress: every
  // position-dependent rule applies.
  static std::vector<uint8_t> busy_section() {
    gpu_init();
    // The readback has to start first, since words sent after the upload begins are taken as its
    // pixels. It is 3 x 4 from (1, 2). The upload is 4 x 2, four words, of which one is sent: that
    // leaves three words and the cursor at column 2 of row 0.
    gp0({0xC0000000u, 2u << 16 | 1u, 4u << 16 | 3u});
    begin_upload(10, 20, 4, 2);
    gpu_write_gp0(0);
    return snapshot();
  }
};

TEST_F(Snapshot, SectionIs288Bytes) {
  EXPECT_EQ(gpu_snapshot_bytes(), 288u);
  EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288u);
  EXPECT_EQ(gpu_snapshot_write(nullptr), 1);  // measuring only
  std::vector<uint8_t> a(288), b(288);
  // Both writers must give the same bytes for the same GPU state.
  gpu_snapshot_write(a.data());
  gpu_cosim_snapshot_write(b.data());
  EXPECT_EQ(a, b);
}

TEST_F(Snapshot, FieldsSitAtTheirOffsets) {
  // 123h splits into page x 3 (bits 0-3), page y 0 (bit 4), blend mode 1 (bits 5-6) and colours 2
  // (bits 7-8). The offsets -2 and -3 are packed into eleven bits each.
  gp0({0xE1000123u, 0xE5000000u | (static_cast<uint32_t>(-3) & 0x7FF) << 11 | (static_cast<uint32_t>(-2) & 0x7FF)});
  gpu_write_gp1(0x05000000u | 7u << 10 | 9u);
  gp0({0x58000000u | 0x0000F8u, 0x00050006u});  // shaded polyline: colour, first vertex
  const auto b = snapshot();
  EXPECT_EQ(u32_at(b, 0), 3u);             // texpage_x
  EXPECT_EQ(u32_at(b, 4), 0u);             // texpage_y
  EXPECT_EQ(u32_at(b, 8), 1u);             // semi_transparency
  EXPECT_EQ(u32_at(b, 12), 2u);            // texpage_colors
  // Offsets are stored sign-extended to 32 bits, so -2 reads FFFFFFFEh and not the packed 7FEh.
  EXPECT_EQ(u32_at(b, 64), 0xFFFFFFFEu);   // draw_offset_x
  EXPECT_EQ(u32_at(b, 68), 0xFFFFFFFDu);   // draw_offset_y
  // Not written by this test; like the two range fields below, it holds its power-on value.
  EXPECT_EQ(u32_at(b, 96), 1u);            // display_disabled
  EXPECT_EQ(u32_at(b, 112), 9u);           // display_area_x
  EXPECT_EQ(u32_at(b, 116), 7u);           // display_area_y
  EXPECT_EQ(u32_at(b, 120), 0x200u);       // h_display_x1
  EXPECT_EQ(u32_at(b, 132), 0x100u);       // v_display_y2
  EXPECT_EQ(u32_at(b, 140), 4u);           // gp0_state
  // Still the offset command: the polyline's words are not collected in the command buffer.
  EXPECT_EQ(u32_at(b, 144), 0xE5000000u | (static_cast<uint32_t>(-3) & 0x7FF) << 11 | 0x7FEu);  // cmd word 0
  // Stored as a 15-bit colour: red F8h becomes 1Fh.
  EXPECT_EQ(u16_at(b, 224), 0x1Fu);        // polyline_color
  EXPECT_EQ(u32_at(b, 226), 4u);           // polyline_prev_x: 6 - 2, unaligned
  EXPECT_EQ(u32_at(b, 230), 2u);           // polyline_prev_y: 5 - 3, unaligned
  EXPECT_EQ(u16_at(b, 234), 0x1Fu);        // polyline_prev_c
  EXPECT_EQ(u32_at(b, 240), 1u);           // polyline_has_prev
  EXPECT_EQ(u32_at(b, 216), 0xFFFFFFFFu);  // gp0_next_source_addr
  // Ends the polyline. Without it the next words would be taken as its colours and vertices and
  // not as commands.
  gpu_write_gp0(0x55555555u);

  gp0({0xC0000000u, 2u << 16 | 1u, 4u << 16 | 3u});
  // 7 x 8 is 56 pixels, two to a word, so 28 words are outstanding.
  begin_upload(5, 6, 7, 8);
  s_d24_upload_x1 = 700;
  const auto c = snapshot();
  EXPECT_EQ(u16_at(c, 244), 5u);   // vram_write_x
  EXPECT_EQ(u16_at(c, 250), 8u);   // vram_write_h
  EXPECT_EQ(u32_at(c, 256), 28u);  // vram_write_remaining
  EXPECT_EQ(u32_at(c, 260), 1u);   // vram_read_active
  EXPECT_EQ(u16_at(c, 264), 1u);   // vram_read_x
  EXPECT_EQ(u16_at(c, 270), 4u);   // vram_read_h
  EXPECT_EQ(u32_at(c, 276), 700u); // s_d24_upload_x1
}

TEST_F(Snapshot, HalfReceivedCommandResumes) {
  gpu_set_gp0_source(0x80030000u);
  // This opcode takes twelve words and five are sent, so the snapshot falls in the middle of the
  // command.
  gp0({0x3C000000u, 1, 2, 3, 4});
  const auto b = snapshot();
  restore(b);
  EXPECT_EQ(snapshot(), b);
  EXPECT_EQ(gp0_state, 1u);
  // Taken after the restore, so the single new record is the command finished by the seven words
  // below.
  const uint64_t seq = gpu_gp0_ring_seq();
  for (uint32_t w = 5; w < 12; ++w) gpu_write_gp0(w);
  ASSERT_EQ(gpu_gp0_ring_seq(), seq + 1);
  // The head is one past the newest record. The mask turns -1 into the last slot when the head is
  // 0, which needs a capacity that is a power of two.
  const Gp0RingRecord& r = gpu_gp0_ring()[(gpu_gp0_ring_head() - 1) & (kGp0RingCapacity - 1)];
  // Words 1 to 4 came before the snapshot and 5 to 11 after it, and all must be in the one record.
  // Word 0 is the opcode.
  for (uint32_t i = 1; i < 12; ++i) EXPECT_EQ(r.words[i], i);
  EXPECT_EQ(r.src_addr, 0x80030000u);
}

TEST_F(Snapshot, UploadInProgressResumesAtTheSavedCursor) {
  begin_upload(10, 20, 4, 2);
  gp0({0x00020001u, 0x00040003u, 0x00060005u});  // 6 of 8 pixels
  const auto b = snapshot();
  restore(b);
  EXPECT_EQ(gp0_state, 2u);
  // Six pixels fill the first row of four and two of the second, so the cursor stands at column 2,
  // row 1.
  EXPECT_EQ(vram_write_col, 2);
  EXPECT_EQ(vram_write_row, 1);
  gpu_write_gp0(0x00080007u);
  EXPECT_EQ(gp0_state, 0u);
  EXPECT_EQ(px(12, 21), 7);
  EXPECT_EQ(px(13, 21), 8);
  // The renderer gets one call for the whole rectangle, although part of it arrived before the
  // snapshot.
  const auto t = calls_of("transfer_in");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].args, (std::vector<long long>{10, 20, 4, 2}));
}

TEST_F(Snapshot, PolylineInProgressResumes) {
  gp0({0xE5000000u | (static_cast<uint32_t>(-10) & 0x7FF)});  // negative offset round-trips
  gp0({0x580000F8u, 0x00100020u, 0x0000F800u});              // colour 0, vertex 0, colour 1
  const auto b = snapshot();
  restore(b);
  EXPECT_EQ(draw_offset_x, -10);
  // The segment needs the saved first vertex, both saved colours and the offset of -10: (32, 16)
  // becomes (22, 16), and (64, 48) becomes (54, 48). Red F8h turns into 1Fh and green F8h into 1Fh
  // << 5.
  gpu_write_gp0(0x00300040u);
  const auto lines = calls_of("sline");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].args, (std::vector<long long>{22, 16, 0x1F, 54, 48, 0x1F << 5}));
  gpu_write_gp0(0x55555555u);
}

TEST_F(Snapshot, ReadReappliesTheDrawArea) {
  gp0({0xE3000000u | 8u << 10 | 4u, 0xE4000000u | 200u << 10 | 300u});
  const auto b = snapshot();
  restore(b);
  // restore empties the log after gpu_init, so this one call was made by the read, which has to
  // pass the saved area on to the renderer.
  const auto areas = calls_of("area");
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].args, (std::vector<long long>{4, 8, 300, 200}));
}

TEST_F(Snapshot, WrongSizesAndNullAreRefusedWithoutChange) {
  // Leaves a command half received, so there is state to lose if a refused read resets anything.
  gp0({0xE1000005u, 0x3C000000u, 1});
  auto b = snapshot();
  std::vector<uint8_t> other(b);
  patch(other, 0, 4, 9);  // a different, valid texpage_x
  // The extra byte makes the 289-byte read stay inside the vector.
  other.push_back(0);
  const auto before = snapshot();
  g_calls.clear();
  EXPECT_EQ(gpu_snapshot_read(other.data(), 289), 0);
  EXPECT_EQ(gpu_snapshot_read(other.data(), 287), 0);
  EXPECT_EQ(gpu_snapshot_read(other.data(), 0), 0);
  EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(g_calls.empty());
  // The same bytes load once the size is right, so the refusals above were about size and not
  // content.
  EXPECT_EQ(gpu_snapshot_read(other.data(), 288), 1);
  EXPECT_EQ(texpage_x, 9u);
}

// Overwrites width bytes at off in a valid section.
struct Patch {
  size_t off;
  int width;
  uint32_t value;
};

// Its patches are applied together, because some rules tie several fields to each other, such as
// the opcode, the words collected and the words needed.
struct RangeCase {
  const char* what;
  std::vector<Patch> patches;
};

TEST_F(Snapshot, EveryOutOfRangeFieldIsRefusedWithoutChange) {
  // All bits set is -1 in the signed fields, which a check of the upper bound alone would let
  // through.
  const uint32_t neg1 = 0xFFFFFFFFu;
  const RangeCase cases[] = {
      {"texpage_x 16", {{0, 4, 16}}},
      {"texpage_y 2", {{4, 4, 2}}},
      {"semi_transparency 4", {{8, 4, 4}}},
      {"texpage_colors 4", {{12, 4, 4}}},
      {"dither_enabled 2", {{16, 4, 2}}},
      {"draw_to_display 2", {{20, 4, 2}}},
      {"texture_disable 2", {{24, 4, 2}}},
      {"texture window beyond 20 bits", {{28, 4, 0x100000}}},
      {"set_mask_bit 2", {{32, 4, 2}}},
      {"check_mask_bit 2", {{36, 4, 2}}},
      {"interlace_field 2", {{40, 4, 2}}},
      {"reverse_flag 2", {{44, 4, 2}}},
      {"draw_area_left 1024", {{48, 4, 1024}}},
      {"draw_area_top 1024", {{52, 4, 1024}}},
      {"draw_area_right 1024", {{56, 4, 1024}}},
      {"draw_area_bottom 1024", {{60, 4, 1024}}},
      {"draw_offset_x 1024", {{64, 4, 1024}}},
      {"draw_offset_x -1025", {{64, 4, static_cast<uint32_t>(-1025)}}},
      {"draw_offset_y INT_MIN", {{68, 4, 0x80000000u}}},
      {"hres1 4", {{72, 4, 4}}},
      {"hres2 2", {{76, 4, 2}}},
      {"vres 2", {{80, 4, 2}}},
      {"video_mode 2", {{84, 4, 2}}},
      {"display_depth 2", {{88, 4, 2}}},
      {"vertical_interlace 2", {{92, 4, 2}}},
      {"display_disabled 2", {{96, 4, 2}}},
      {"irq1_flag 2", {{100, 4, 2}}},
      {"dma_direction 4", {{104, 4, 4}}},
      {"lcf 2", {{108, 4, 2}}},
      {"display_area_x 1024", {{112, 4, 1024}}},
      {"display_area_y 512", {{116, 4, 512}}},
      {"h_display_x1 beyond 12 bits", {{120, 4, 0x1000}}},
      {"h_display_x2 beyond 12 bits", {{124, 4, 0x1000}}},
      {"v_display_y1 beyond 10 bits", {{128, 4, 0x400}}},
      {"v_display_y2 beyond 10 bits", {{132, 4, 0x400}}},
      {"gp0_state 5", {{140, 4, 5}}},
      {"gp0_words_collected 16", {{208, 4, 16}}},
      {"gp0_words_collected -1", {{208, 4, neg1}}},
      {"gp0_words_needed 17", {{212, 4, 17}}},
      {"gp0_words_needed -1", {{212, 4, neg1}}},
      {"waiting on an unknown opcode", {{140, 4, 1}, {144, 4, 0xF0000000u}, {208, 4, 1}, {212, 4, 2}}},
      {"waiting on a one-word command", {{140, 4, 1}, {144, 4, 0xE1000000u}, {208, 4, 1}, {212, 4, 2}}},
      {"waiting on a polyline opcode", {{140, 4, 1}, {144, 4, 0x48000000u}, {208, 4, 1}, {212, 4, 2}}},
      {"word count not the opcode's", {{140, 4, 1}, {144, 4, 0x38000000u}, {208, 4, 1}, {212, 4, 9}}},
      {"every word already collected", {{140, 4, 1}, {144, 4, 0x38000000u}, {208, 4, 8}, {212, 4, 8}}},
      {"no word collected", {{140, 4, 1}, {144, 4, 0x38000000u}, {208, 4, 0}, {212, 4, 8}}},
      {"plain polyline at a colour step", {{140, 4, 3}, {240, 4, 2}}},
      {"polyline_color mask bit", {{224, 2, 0x8000}}},
      {"polyline_prev_x huge", {{226, 4, 0x7FFFFFFFu}}},
      {"polyline_prev_y -2049", {{230, 4, static_cast<uint32_t>(-2049)}}},
      {"polyline_prev_c mask bit", {{234, 2, 0x8000}}},
      {"polyline_semi_trans 2", {{236, 4, 2}}},
      {"polyline_has_prev 3", {{240, 4, 3}}},
      {"vram_write_x 1024", {{244, 2, 1024}}},
      {"vram_write_y 512", {{246, 2, 512}}},
      {"vram_write_w 1025", {{248, 2, 1025}}},
      {"vram_write_h 513", {{250, 2, 513}}},
      {"vram_write_w 0 while streaming", {{248, 2, 0}}},
      {"vram_write_col at the width while streaming", {{252, 2, 4}}},
      {"vram_write_row at the height while streaming", {{254, 2, 2}}},
      {"no words left while streaming", {{256, 4, 0}}},
      {"more words than the rectangle holds", {{256, 4, 5}}},
      {"idle write cursor past its rectangle", {{140, 4, 0}, {252, 2, 5}, {256, 4, 0}}},
      {"vram_read_active 2", {{260, 4, 2}}},
      {"vram_read_x 1024", {{264, 2, 1024}}},
      {"vram_read_y 512", {{266, 2, 512}}},
      {"vram_read_w 1025", {{268, 2, 1025}}},
      {"vram_read_h 0 while reading", {{270, 2, 0}}},
      {"vram_read_col at the width while reading", {{272, 2, 3}}},
      {"vram_read_row at the height while reading", {{274, 2, 4}}},
      {"idle read cursor past its rectangle", {{260, 4, 0}, {274, 2, 5}}},
      {"s_d24_upload_x1 1025", {{276, 4, 1025}}},
      {"s_d24_upload_x1 -1", {{276, 4, neg1}}},
      {"s_d24_present_hold 4", {{280, 4, 4}}},
      {"s_d24_present_hold -1", {{280, 4, neg1}}},
      {"s_d24_prev_disp_h 1024", {{284, 4, 1024}}},
  };
  // With both transfers under way, one patched field is enough to break a rule that depends on
  // position. Cases about an idle transfer clear the state or the active flag themselves.
  const auto base = busy_section();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad(base);
    for (const Patch& p : c.patches) patch(bad, p.off, p.width, p.value);
    // Starts each case from the same state, so a section accepted by mistake can't upset the cases
    // after it.
    restore(base);
    g_calls.clear();
    EXPECT_EQ(gpu_snapshot_read(bad.data(), bad.size()), 0);
    // The whole section must be checked before the first field is stored: a bad value at offset
    // 284, the last field, must leave the earlier ones unchanged too.
    EXPECT_EQ(snapshot(), base);
    // A refused section must not reach the renderer either.
    EXPECT_TRUE(g_calls.empty());
  }
}

TEST_F(Snapshot, LimitValuesAreAccepted) {
  // The ends follow from the commands. Vertices and offsets both run from -1024 to 1023, so a
  // polyline point runs from -2048 to 2046. Opcode 3Ch needs twelve words, so eleven is the most
  // that can be waiting. In the 4 x 2 upload the last word may be outstanding with the cursor at
  // column 3, row 1.
  const RangeCase cases[] = {
      {"largest register values",
       {{0, 4, 15}, {12, 4, 3}, {28, 4, 0xFFFFF}, {48, 4, 1023}, {104, 4, 3}, {116, 4, 511}, {124, 4, 0xFFF}}},
      {"draw offsets at their ends", {{64, 4, static_cast<uint32_t>(-1024)}, {68, 4, 1023}}},
      {"a full command buffer", {{208, 4, 15}, {212, 4, 16}}},
      {"a shaded textured quad one word short", {{140, 4, 1}, {144, 4, 0x3C000000u}, {208, 4, 11}, {212, 4, 12}}},
      {"a shaded polyline at a colour step", {{140, 4, 4}, {240, 4, 2}}},
      {"last pixel of the upload", {{252, 2, 3}, {254, 2, 1}, {256, 4, 1}}},
      {"polyline extremes", {{226, 4, static_cast<uint32_t>(-2048)}, {230, 4, 2046}, {240, 4, 2}}},
      {"idle transfer at its end", {{140, 4, 0}, {252, 2, 0}, {254, 2, 2}, {256, 4, 0}}},
      {"24-bit state at its ends", {{276, 4, 1024}, {280, 4, 3}, {284, 4, 1023}}},
      {"empty rectangles when idle", {{140, 4, 0}, {248, 2, 0}, {250, 2, 0}, {252, 2, 0}, {254, 2, 0},
                                      {256, 4, 0}, {260, 4, 0}, {268, 2, 0}, {272, 2, 0}, {274, 2, 0}}},
  };
  const auto base = busy_section();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> ok(base);
    for (const Patch& p : c.patches) patch(ok, p.off, p.width, p.value);
    restore(base);
    EXPECT_EQ(gpu_snapshot_read(ok.data(), ok.size()), 1);
    // The state must come back byte for byte, so a limit value is stored as it is and not clamped.
    EXPECT_EQ(snapshot(), ok);
  }
}

// The GPU driven through its ports to the ends of every range the reader
// bounds loads back as it was, step by step: registers at their largest, the
// largest command one word short, a shaded polyline's farthest vertex at a
// colour step, an upload of all VRAM one word in, then the 24-bit upload
// reaching the right edge and a new height held.
TEST_F(Snapshot, ItsOwnSnapshotAtTheExtremesLoadsAgain) {
  // The steps build on one another, so their order matters. The first 55555555h completes the
  // twelve-word command left waiting; the second ends the polyline. Vertex 400h is -1024, and the
  // offset of -1024 makes it -2048. A size word of 0 means 1024 x 512, or 262144 words, of which
  // one is sent. Mode 7Fh from the first step includes the 24-bit bit that the last two steps
  // need.
  const struct {
    const char* what;
    std::vector<uint32_t> gp0, gp1;
    size_t offset;  // a field at its end afterwards
    uint32_t value;
  } steps[] = {
      {"registers at their largest",
       {0xE10007FFu, 0xE20FFFFFu, 0xE30FFFFFu, 0xE40FFFFFu, 0xE5000000u | 0x400u << 11 | 0x400u},
       {0x0800007Fu, 0x05000000u | 511u << 10 | 1023u, 0x06FFFFFFu, 0x07000000u | 1023u << 10},
       64,
       static_cast<uint32_t>(-1024)},
      {"the largest command one word short", {0x3C000000u, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 208, 11},
      {"a shaded polyline's farthest vertex at a colour step",
       {0x55555555u, 0x00000000u, 0x58FFFFFFu, 0x04000400u, 0x00FFFFFFu},
       {},
       226,
       static_cast<uint32_t>(-2048)},
      {"an upload of all VRAM one word in", {0x55555555u, 0xA0000000u, 511u << 16 | 1023u, 0, 0}, {}, 256, 1024 * 512 / 2 - 1},
      {"the rest of it, to the right edge in 24-bit mode", std::vector<uint32_t>(1024 * 512 / 2 - 1, 0), {}, 276, 1024},
      {"a new 24-bit height held", {}, {0x07000000u | 240u << 10 | 16u}, 280, 3},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // GP0 words go out before GP1 words, whatever the step.
    for (uint32_t w : st.gp0) gpu_write_gp0(w);
    for (uint32_t w : st.gp1) gpu_write_gp1(w);
    const auto at = snapshot();
    // Makes sure the step did reach its extreme; otherwise the round trip below might pass on an
    // ordinary state.
    EXPECT_EQ(u32_at(at, st.offset), st.value);
    restore(at);
    EXPECT_EQ(snapshot(), at);
  }
}

TEST_F(Snapshot, CosimDumpListsTheRecordAsText) {
  // Ends in the middle of a command, so the dump shows a partly filled buffer: two words collected
  // out of twelve.
  gp0({0xE1000003u, 0xE5000000u | (static_cast<uint32_t>(-4) & 0x7FF), 0x3C000000u, 0xAB});
  char buf[4096];
  gpu_cosim_dump(buf, sizeof(buf));
  const std::string s(buf);
  EXPECT_EQ(s.rfind(" texpage_x 3 texpage_y 0 semi_transparency 0 ", 0), 0u);
  // Values are printed as unsigned hexadecimal, so -4 appears as fffffffc, and the twelve words
  // needed appear as c below.
  EXPECT_NE(s.find(" draw_offset_x fffffffc draw_offset_y 0 "), std::string::npos);
  EXPECT_NE(s.find(" gp0_state 1 gp0_cmd_buf0 3c000000 gp0_cmd_buf1 000000ab gp0_cmd_buf2 00000000"),
            std::string::npos);
  EXPECT_NE(s.find(" gp0_cmd_buf15 00000000 gp0_words_collected 2 gp0_words_needed c "), std::string::npos);
  EXPECT_NE(s.find(" gp0_next_source_addr ffffffff "), std::string::npos);
  // The 24-bit fields are part of the binary section but are kept out of the text.
  EXPECT_EQ(s.find("s_d24"), std::string::npos);
  // Guards the subtraction below, which would wrap round on a shorter string.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s.substr(s.size() - 17), " vram_read_row 0\n");

  char small[20];
  // Filled with x, so that a missing terminator could not be hidden by a zero already in the
  // buffer. Twenty bytes hold 19 characters and the terminator.
  std::memset(small, 'x', sizeof(small));
  gpu_cosim_dump(small, sizeof(small));
  EXPECT_EQ(std::string(small), s.substr(0, 19));  // truncated, still terminated

  char one[1] = {'x'};
  gpu_cosim_dump(one, 1);
  // A buffer of one byte is left as it was; not even a terminator is written.
  EXPECT_EQ(one[0], 'x');
  // A null buffer must be ignored even when the size is not zero; the check is that the call
  // returns.
  gpu_cosim_dump(nullptr, 100);
}

}  // namespace
