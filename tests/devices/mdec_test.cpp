// MDEC: the ports and status word, the command set, reset, the output port,
// the DMA coupling, the activity queries, the state section, and the
// transforms (run-length decoding, inverse DCT, colour conversion, packing)
// with the fast paths against their scalar forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/dma.h"
#include "devices/mdec.h"

namespace {

constexpr uint32_t kData = 0x1F801820, kCtrl = 0x1F801824;

uint32_t status() { return mdec_read(kCtrl); }
void put(uint32_t w) { mdec_write(kData, w); }
void put_halves(const std::vector<uint16_t>& h) {
  for (size_t i = 0; i < h.size(); i += 2) put(h[i] | uint32_t(i + 1 < h.size() ? h[i + 1] : 0xFE00) << 16);
}
std::vector<uint8_t> drain() {
  std::vector<uint8_t> out;
  while (mdec_dma_read_ready()) {
    const uint32_t w = mdec_dma_read_word();
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

// Scale matrices set directly in the decoder's storage order.
void scale_identity() {
  std::memset(mdec.scale_table, 0, sizeof mdec.scale_table);
  for (int i = 0; i < 8; ++i) mdec.scale_table[i * 9] = 0x7FFF;
}
// Only column 0: every block decodes flat from its DC alone.
void scale_flat(int16_t m) {
  std::memset(mdec.scale_table, 0, sizeof mdec.scale_table);
  for (int i = 0; i < 8; ++i) mdec.scale_table[i * 8] = m;
}

// A decode command of the given depth/flags over these halfwords.
void decode(uint32_t flags, const std::vector<uint16_t>& h) {
  put(0x20000000u | flags | uint32_t((h.size() + 1) / 2));
  put_halves(h);
}
struct Lcg {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

constexpr uint32_t kMono8 = 1u << 27, kRgb24 = 2u << 27, kRgb15 = 3u << 27, kSigned = 1u << 26,
                   kBit15 = 1u << 25;

class Mdec : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycle_count = 1'000'000;
    mdec_init();
  }
  void TearDown() override {
    mdec_set_fast_paths(1);
    psx_cycle_count = 0;
  }
};

// ---- Ports, commands and status -------------------------------------------------

TEST_F(Mdec, StatusAfterInit) {
  EXPECT_EQ(status(), 0x8604FFFFu);
  EXPECT_EQ(mdec.last_status, 0x8604FFFFu);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(mdec.luma_table[i], 1);
    ASSERT_EQ(mdec.chroma_table[i], 1);
    ASSERT_EQ(mdec.scale_table[i], 0) << "the self-test leaves the scale table zero";
  }
}

TEST_F(Mdec, CommandWordsAndWhatTheyWaitFor) {
  struct Case {
    uint32_t word;
    bool busy;
    uint32_t low;  // status bits 0-15 right after the word
    uint32_t words;  // parameter words the command takes
  } cases[] = {
      {0x60000000, true, 0x001F, 32},  // set scale table: 64 halfwords
      {0x40000001, true, 0x001F, 32},  // both quantisation tables
      {0x40000000, true, 0x000F, 16},  // luma only
      {0x20000003, true, 0x0002, 3},   // decode of 3 words
      {0x30000000, false, 0xFFFF, 0},  // operation 1 with count 0: a decode of nothing
      {0x20000000, false, 0xFFFF, 0},
      {0x00000000, false, 0xFFFF, 0},  // latch only
      {0x80000005, false, 0xFFFF, 0},
      {0xE0000005, false, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    mdec_init();
    const uint32_t decodes = mdec_get_decode_count();
    put(c.word);
    uint32_t s = status();
    EXPECT_EQ(bool(s & (1u << 29)), c.busy);
    EXPECT_EQ(s & 0xFFFF, c.low);
    EXPECT_EQ((s >> 16) & 7, 4u) << "current block";
    for (uint32_t i = 0; i + 1 < c.words; ++i) put(0);
    if (c.words) {
      EXPECT_EQ(status() & 0xFFFF, 0u) << "one word missing";
      put(0);
    }
    s = status();
    EXPECT_FALSE(s & (1u << 29)) << "idle after the last word";
    EXPECT_EQ(s & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(mdec_get_decode_count(), decodes + ((c.word >> 29) == 1 && c.words ? 1 : 0));
  }
}

TEST_F(Mdec, LatchedFlagsShowInTheStatus) {
  put(0x00000000u | (2u << 27) | kSigned | kBit15);
  EXPECT_EQ(status() & 0x07800000u, (2u << 25) | (1u << 24) | (1u << 23));
  put(0x00000000u);
  EXPECT_EQ(status() & 0x07800000u, 0u);
}

TEST_F(Mdec, QuantisationTables) {
  put(0x40000001);
  for (uint32_t i = 0; i < 32; ++i) put((4 * i + 1) | (4 * i + 2) << 8 | (4 * i + 3) << 16 | (4 * i + 4) << 24);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(mdec.luma_table[i], i + 1);
    ASSERT_EQ(mdec.chroma_table[i], i + 65);
  }
  put(0x40000000);
  for (uint32_t i = 0; i < 16; ++i) put(0x03020100u + 0x04040404u * i);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(mdec.luma_table[i], i);
    ASSERT_EQ(mdec.chroma_table[i], i) << "a copy of the luma table";
  }
}

TEST_F(Mdec, ScaleTableIsStoredTransposedAndDividedByEight) {
  put(0x60000000);
  for (int i = 0; i < 64; i += 2) put(uint16_t(-8 * i - 7) | uint32_t(uint16_t(8 * (i + 1) + 5)) << 16);
  for (int i = 0; i < 64; ++i) {
    const int16_t want = (i % 2) ? int16_t((8 * i + 5) >> 3) : int16_t((-8 * i - 7) >> 3);
    ASSERT_EQ(mdec.scale_table[(i & 7) * 8 + (i >> 3)], want) << i;
  }
  EXPECT_EQ(mdec.scale_table[0], -1) << "arithmetic shift of -7";
}

TEST_F(Mdec, ResetDuringCollectionKeepsTheTables) {
  put(0x40000000);
  for (int i = 0; i < 16; ++i) put(0x05050505);
  decode(kMono8, {0x0001, 0xFE00});
  ASSERT_TRUE(mdec_dma_read_ready());
  put(0x20000010);  // the CPU path starts a new command while output is pending
  put(0x11111111);
  EXPECT_EQ(mdec.received, 2u);
  mdec_write(kCtrl, 0x80000000u | (1u << 30));
  EXPECT_EQ(status(), 0x8604FFFFu | (1u << 28)) << "idle, empty, data-in request";
  EXPECT_FALSE(mdec_dma_read_ready()) << "pending output is discarded";
  EXPECT_EQ(mdec.received, 0u);
  EXPECT_EQ(mdec.luma_table[9], 5);
  EXPECT_EQ(mdec.chroma_table[63], 5);
  mdec_write(kCtrl, 1u << 29);
  EXPECT_EQ(mdec.data_in_enable, 0);
  EXPECT_EQ(mdec.data_out_enable, 1);
}

TEST_F(Mdec, OutputPortWordsAndUnderruns) {
  decode(kMono8, {0x0001});
  ASSERT_EQ(mdec.output_length, 64u);
  const uint32_t s = status();
  EXPECT_FALSE(s & (1u << 31));
  EXPECT_TRUE(s & (1u << 30)) << "input full while output is pending";
  EXPECT_FALSE(mdec_dma_write_ready());
  mdec_write(kCtrl, 1u << 29);
  EXPECT_TRUE(status() & (1u << 27)) << "data-out request";
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mdec_read(kData), 0x80808080u) << "zero scale table: mid-grey";
  EXPECT_EQ(mdec.output_length, 0u) << "the last word empties the output";
  EXPECT_TRUE(mdec_dma_write_ready());
  EXPECT_EQ(mdec_read(kData), 0u);
  EXPECT_EQ(mdec.output_underruns, 1u);
  EXPECT_EQ(mdec.output_words_read, 17u);
}

TEST_F(Mdec, PartialStoreToTheDataPortConsumesAnOutputWord) {
  decode(kMono8, {0x0001});
  psx_write_half(kData + 2, 0x1234);  // reads the port, merges, writes a command word
  EXPECT_EQ(mdec.output_position, 4u);
  EXPECT_EQ(mdec.command, 0x12348080u) << "the merged word";
  EXPECT_EQ(psx_read_half(kCtrl + 2) & 0x8000, 0u) << "output still pending";
}

TEST_F(Mdec, BulkInputStopsWhileOutputIsPending) {
  // Two decodes back to back: the second command word waits for the first output.
  std::vector<uint32_t> words = {0x20000001u | kMono8, 0xFE000001u, 0x20000001u | kMono8, 0xFE000002u};
  const uint32_t decodes = mdec_get_decode_count();
  EXPECT_EQ(mdec_dma_write_words(words.data(), uint32_t(words.size())), 2u);
  EXPECT_EQ(mdec_dma_write_words(words.data() + 2, 2), 0u);
  drain();
  EXPECT_EQ(mdec_dma_write_words(words.data() + 2, 2), 2u);
  EXPECT_EQ(mdec_get_decode_count(), decodes + 2);
  // A command word alone, then the parameters in a later run.
  drain();
  const uint32_t q[] = {0x40000000u, 1, 2, 3};
  EXPECT_EQ(mdec_dma_write_words(q, 4), 4u);
  EXPECT_EQ(mdec.received, 6u);
  std::vector<uint32_t> rest(13, 0);
  EXPECT_EQ(mdec_dma_write_words(rest.data(), 13), 13u);
  EXPECT_FALSE(mdec.receiving);
}

TEST_F(Mdec, DmaChannelsFeedAndDrainTheDecoder) {
  dma_init();
  mdec_init();
  uint8_t* ram = memory_get_ram_ptr();
  const uint32_t in[] = {0x20000002u | kMono8 | kSigned, 0xFE000001u, 0x00000002u};  // two blocks
  std::memcpy(ram + 0x1000, in, sizeof in);
  std::memset(ram + 0x2000, 0xAA, 512);
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  dma_write(0x1F801080, 0x1000);
  dma_write(0x1F801084, 0x00010003);
  dma_write(0x1F801088, 0x01000201);  // to the MDEC, request mode
  dma_advance(100);
  EXPECT_EQ(mdec.output_length, 128u);
  EXPECT_EQ(mdec.dma_in_words, 3u);
  dma_write(0x1F801090, 0x2000);
  dma_write(0x1F801094, 0x00010020);
  dma_write(0x1F801098, 0x01000200);  // from the MDEC
  dma_advance(14 * 32);
  EXPECT_FALSE(mdec_dma_read_ready());
  for (int i = 0; i < 128; ++i) ASSERT_EQ(ram[0x2000 + i], 0) << "zero scale table, signed: 0";
  EXPECT_EQ(ram[0x2000 + 128], 0xAA);
}

// ---- Activity and debug -------------------------------------------------------------

TEST_F(Mdec, RecentActivityFollowsColourDecodes) {
  EXPECT_FALSE(mdec_recently_active(0));
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  decode(kMono8, {0x0001});
  drain();
  EXPECT_FALSE(mdec_recently_active(100)) << "monochrome is no video";
  decode(kRgb15, std::vector<uint16_t>(6, 0x0001));
  drain();
  EXPECT_EQ(mdec_last_color_decode_cycle, 1'000'000);
  struct Case {
    uint64_t later;
    uint32_t n;
    bool active;
  } cases[] = {{0, 0, true},          {169'344, 0, true},        {169'345, 0, false},
               {338'688 + 169'344, 1, true}, {338'688 + 169'345, 1, false}, {2 * 60 * 564'480ull, 30, false}};
  for (const Case& c : cases) {
    psx_cycle_count = 1'000'000 + c.later;
    EXPECT_EQ(bool(mdec_recently_active(c.n)), c.active) << c.later << " n " << c.n;
    EXPECT_EQ(mdec_color_age_cycles(), int64_t(c.later));
  }
  psx_cycle_count = 10;
  EXPECT_FALSE(mdec_recently_active(5)) << "clock behind the decode";
  EXPECT_EQ(mdec_color_age_cycles(), -1);
}

TEST_F(Mdec, DebugStateAndTheEmptyRing) {
  put(0x20000004u | kRgb24);
  put(0x00010001);
  uint32_t st[kMdecDebugStateWords];
  mdec_debug_get_state(st);
  mdec_debug_get_state(nullptr);
  EXPECT_EQ(st[0], 0x20000004u | kRgb24);
  EXPECT_EQ(st[1], 8u);
  EXPECT_EQ(st[2], 2u);
  EXPECT_EQ(st[5], 2u);
  EXPECT_EQ(st[8], 1u);
  mdec_debug_dma_in_end(0, 7);
  mdec_debug_get_state(st);
  EXPECT_EQ(st[18], 7u);
  MdecTraceRecord r[4];
  EXPECT_EQ(mdec_debug_get_event_total(), 0u);
  EXPECT_EQ(mdec_debug_copy_events(0, 100, r, 4), 0u);
  EXPECT_EQ(mdec_debug_copy_events(0, 100, nullptr, 4), 0u);
  mdec_debug_clear();
  EXPECT_EQ(mdec_debug_get_event_total(), 0u);
}

// ---- State section ---------------------------------------------------------------

// Three pending halfwords of a collecting command and 768 bytes of output.
void pending_state() {
  scale_flat(0x7FFF);
  std::vector<uint16_t> h;
  for (int b = 0; b < 6; ++b) h.insert(h.end(), {uint16_t(0x0401 + b), 0xFE00});
  decode(kRgb24, h);
  put(0x20000004u | kRgb15);  // the CPU path takes it while output is pending
  put(0x00050004);
  put(0xFE000006);
  // Words bring halfwords in pairs; an odd count exists only in a section.
  mdec.received = 3;
  mdec_read(kData);
}

TEST_F(Mdec, SectionSizeAndRoundTrip) {
  pending_state();
  ASSERT_EQ(mdec.output_length, 768u);
  EXPECT_EQ(mdec_snapshot_bytes(), 1114u);
  std::vector<uint8_t> a(mdec_snapshot_bytes());
  mdec_snapshot_write(a.data());
  mdec_snapshot_write(nullptr);
  const MdecState before = mdec;
  std::vector<int16_t> params(mdec.params, mdec.params + 3);
  std::vector<uint8_t> out(mdec.output, mdec.output + 768);

  psx_cycle_count += 5000;
  mdec_init();
  psx_cycle_count -= 5000;
  ASSERT_EQ(mdec_snapshot_read(a.data(), a.size()), 1);
  EXPECT_EQ(mdec.command, before.command);
  EXPECT_EQ(mdec.expected, before.expected);
  EXPECT_EQ(mdec.received, 3u);
  EXPECT_EQ(mdec.output_position, 4u);
  EXPECT_EQ(mdec.depth, 3);
  EXPECT_EQ(mdec.receiving, 1);
  EXPECT_EQ(std::memcmp(mdec.scale_table, before.scale_table, sizeof before.scale_table), 0);
  EXPECT_EQ(std::vector<int16_t>(mdec.params, mdec.params + 3), params);
  EXPECT_EQ(std::vector<uint8_t>(mdec.output, mdec.output + 768), out);
  EXPECT_EQ(mdec_last_color_decode_cycle, 1'000'000);
  std::vector<uint8_t> b(mdec_snapshot_bytes());
  mdec_snapshot_write(b.data());
  EXPECT_EQ(a, b);
  // The restored decoder goes on collecting where it stopped.
  put(0x00080007);
  put(0x000A0009);
  EXPECT_EQ(mdec.received, 7u);
}

// The decoder's widest states load back as they were: the longest command
// (0xFFFF words) still collecting, and its colour decode done in blocks of
// two halfwords (a DC and a run past the end), which gives the most output
// a command makes: 10,922 macroblocks of 768 bytes, within the 0x800000 the
// section takes.
TEST_F(Mdec, ItsOwnSnapshotAtTheExtremesLoadsAgain) {
  const struct {
    const char* what;
    uint32_t words;  // parameter words sent after the command word
    uint32_t received, output;
  } cases[] = {
      {"the longest command one word short", 0xFFFE, 0x1FFFC, 0},
      {"the longest command decoded", 0xFFFF, 0, 10922 * 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mdec_init();
    put(0x2000FFFFu | kRgb24);
    for (uint32_t i = 0; i < c.words; ++i) put(0xFC000000u);
    ASSERT_EQ(mdec.received, c.received);
    ASSERT_EQ(mdec.output_length, c.output);
    std::vector<uint8_t> a(mdec_snapshot_bytes());
    mdec_snapshot_write(a.data());
    mdec_init();
    ASSERT_EQ(mdec_snapshot_read(a.data(), a.size()), 1);
    std::vector<uint8_t> b(mdec_snapshot_bytes());
    mdec_snapshot_write(b.data());
    EXPECT_TRUE(a == b);
  }
}

TEST_F(Mdec, RefusedSectionsChangeNothing) {
  pending_state();
  std::vector<uint8_t> good(mdec_snapshot_bytes());
  mdec_snapshot_write(good.data());
  mdec_init();
  put(0x40000000);  // some state of its own to keep
  put(0x09090909);
  std::vector<uint8_t> keep(mdec_snapshot_bytes());
  mdec_snapshot_write(keep.data());

  auto le = [](std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"339 bytes", [](std::vector<uint8_t>& b) { b.resize(339); }},
      {"version 2", [&](std::vector<uint8_t>& b) { le(b, 0, 2); }},
      {"received above 0x400000", [&](std::vector<uint8_t>& b) { le(b, 324, 0x400001); }},
      {"output above 0x800000", [&](std::vector<uint8_t>& b) { le(b, 328, 0x800001); }},
      {"output below its position", [&](std::vector<uint8_t>& b) { le(b, 48, 769); }},
      {"halfwords cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }},
      {"expected beyond any command", [&](std::vector<uint8_t>& b) { le(b, 8, 0x20000); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_EQ(mdec_snapshot_read(bad.data(), bad.size()), 0) << c.what;
    std::vector<uint8_t> now(mdec_snapshot_bytes());
    mdec_snapshot_write(now.data());
    EXPECT_EQ(now, keep) << c.what;
  }
  EXPECT_EQ(mdec_snapshot_read(nullptr, 2000), 0);
}

TEST_F(Mdec, SectionAgeOfNoColourDecode) {
  std::vector<uint8_t> a(mdec_snapshot_bytes());
  ASSERT_EQ(a.size(), 340u);
  mdec_snapshot_write(a.data());
  for (size_t i = 332; i < 340; ++i) EXPECT_EQ(a[i], 0xFF) << "no decode: all ones";
  psx_cycle_count = 500;
  ASSERT_EQ(mdec_snapshot_read(a.data(), a.size()), 1);
  EXPECT_EQ(mdec_last_color_decode_cycle, -1) << "still none after the load";
  EXPECT_EQ(mdec_color_age_cycles(), -1);
  // An older section's 1000 is an age like any other.
  a[332] = 1000 & 0xFF;
  a[333] = 1000 >> 8;
  for (size_t i = 334; i < 340; ++i) a[i] = 0;
  ASSERT_EQ(mdec_snapshot_read(a.data(), a.size()), 1);
  EXPECT_EQ(mdec_last_color_decode_cycle, 0) << "an age not below the clock";
}

// ---- Transforms -----------------------------------------------------------------

struct TransformCase {
  const char* name;
  std::function<int()> observe;
  int want;
};

// One monochrome block, signed bytes, quantisation tables all `q`, with the
// given matrix; returns the output byte at `at` (as signed) or the length.
int mono(const std::vector<uint16_t>& h, uint8_t q, void (*matrix)(), int at, uint32_t flags = kMono8 | kSigned) {
  std::memset(mdec.luma_table, q, 64);
  if (matrix) matrix();
  decode(flags, h);
  const std::vector<uint8_t> out = drain();
  if (at < 0) return int(out.size());
  return flags & kSigned ? int(int8_t(out.at(size_t(at)))) : int(out.at(size_t(at)));
}

uint8_t pixel24(int y, int cr, int cb, bool is_signed, int component) {
  mdec.depth = 2;
  mdec.is_signed = is_signed;
  uint8_t o[3];
  emit_rgb_pixel(o, y, cr, cb);
  return o[component];
}
uint16_t pixel15(int y, int cr, int cb, bool is_signed, bool bit15) {
  mdec.depth = 3;
  mdec.is_signed = is_signed;
  mdec.set_bit15 = bit15;
  uint8_t o[2];
  emit_rgb_pixel(o, y, cr, cb);
  return uint16_t(o[0] | o[1] << 8);
}

TEST_F(Mdec, TransformCases) {
  auto id = scale_identity;
  const TransformCase cases[] = {
      {"q0 = 2, DC 0x0000 gives 0", [&] { return mono({0x0000}, 2, id, 0); }, 0},
      {"q0 = 2, DC 0x0001 gives 24", [&] { return mono({0x0001}, 2, id, 0); }, 24},
      {"q0 = 2, DC 0x03FF gives -24", [&] { return mono({0x03FF}, 2, id, 0); }, -24},
      {"q0 = 0: DC times 32", [&] { return mono({0x0003}, 0, id, 0); }, 96},
      {"DC ignores the scale bits", [&] { return mono({0xFC01}, 2, id, 0); }, 24},
      {"DC clamps at 16383; the 9-bit wrap then gives -1", [&] { return mono({0x01FF}, 255, id, 0); }, -1},
      {"a stream that ends after the DC is flat", [] { return mono({0x0001}, 1, [] { scale_flat(0x7FFF); }, 63); }, 8},
      {"AC run 0 lands on zig-zag 1 (row 0, column 1)", [&] { return mono({0x0400, 0x0001}, 16, id, 1); }, 24},
      {"AC run 1 lands on zig-zag 2 (row 1, column 0)", [&] { return mono({0x0400, 0x0401}, 16, id, 8); }, 24},
      {"AC run 62 stores at 63", [&] { return mono({0x0400, 0xF801}, 16, id, 63); }, 24},
      {"AC run 63 after the DC stores nothing", [&] { return mono({0x0400, 0xFC01, 0x0001}, 16, id, 63); }, 0},
      {"run 63 ends the block: its next word starts another", [&] { return mono({0x0400, 0xFC01, 0x0001}, 16, id, -1); }, 128},
      {"negative AC rounds towards zero", [&] { return mono({0x0400, 0x03FF}, 16, id, 1); }, -24},
      {"q_scale 0: AC is e x 32", [&] { return mono({0x0000, 0x0002}, 16, id, 1); }, 64},
      {"q_scale 3 with table 8: ((e x 24) >> 3) x 16 - 8", [&] { return mono({0x0C00, 0x0001}, 8, id, 1); }, 40},
      {"end code ends the block", [&] { return mono({0x0400, 0xFE00, 0x0001}, 16, id, 1); }, 0},
      {"leading end codes are padding", [&] { return mono({0xFE00, 0xFE00, 0x0001}, 2, id, -1); }, 64},
      {"a last lone end code is a DC of -512", [] { return mono({0x0001, 0xFE00, 0xFE00}, 0, [] { scale_flat(0x0800); }, 64); }, -64},
      {"zero scale table: 0x80 in unsigned monochrome", [] { return mono({0x0155, 0x0123}, 9, nullptr, 37, kMono8); }, 0x80},
      {"Y 127, Cr 127: red wraps to 0x00 unsigned", [] { return pixel24(127, 127, 0, false, 0); }, 0x00},
      {"Y 127, Cr 127: signed red is 0x80", [] { return pixel24(127, 127, 0, true, 0); }, 0x80},
      {"Y -128, Cb -128: blue wraps to 0xFF", [] { return pixel24(-128, 0, -128, false, 2); }, 0xFF},
      {"grey 0 is 0x80", [] { return pixel24(0, 0, 0, false, 1); }, 0x80},
      {"Y 10 Cr 20 Cb -30: red 38 + 128", [] { return pixel24(10, 20, -30, false, 0); }, 0xA6},
      {"Y 10 Cr 20 Cb -30: green masked products 6 + 128", [] { return pixel24(10, 20, -30, false, 1); }, 0x86},
      {"Y 10 Cr 20 Cb -30: blue -43 + 128", [] { return pixel24(10, 20, -30, false, 2); }, 0x55},
      {"15-bit grey", [] { return pixel15(0, 0, 0, false, false); }, 0x4210},
      {"15-bit signed grey", [] { return pixel15(0, 0, 0, true, false); }, 0x0000},
      {"15-bit set bit 15", [] { return pixel15(0, 0, 0, false, true); }, 0xC210},
      {"15-bit white saturates at 31", [] { return pixel15(127, 0, 0, false, false); }, 0x7FFF},
  };
  for (const TransformCase& c : cases) {
    mdec_init();
    EXPECT_EQ(c.observe(), c.want) << c.name;
  }
}

// Depth 0 (4-bit): 32 bytes a block, two pixels a byte with the first in the
// low nibble. Each nibble is the unsigned 8-bit value u rounded,
// min(15, (u + 8) >> 4), as the console gives it; signed output is that
// nibble with its top bit flipped (clamp((s + 8) >> 4, -8, 7) of the signed
// value s). Depth 1 over the same stream keeps its 64 bytes.
struct Mono4Case {
  const char* name;
  std::vector<uint16_t> stream;
  void (*matrix)();
  uint8_t q;
  uint32_t flags;                  // kSigned or 0
  std::vector<uint8_t> want;       // the first want.size() bytes; empty: only the rule below
};

std::vector<uint8_t> decode_mono(const Mono4Case& c, uint32_t depth) {
  mdec_init();
  std::memset(mdec.luma_table, c.q, 64);
  if (c.matrix) c.matrix();
  decode(depth | c.flags, c.stream);
  return drain();
}

// The 4-bit pixel of an 8-bit output byte, by the rule above.
uint8_t nibble_of(uint8_t b8, bool is_signed) {
  const int u = is_signed ? b8 ^ 0x80 : b8;
  const int n = std::min(15, (u + 8) >> 4);
  return uint8_t(is_signed ? n ^ 8 : n);
}

// A block that uses every coefficient: run 0 words with varied values.
std::vector<uint16_t> full_block() {
  std::vector<uint16_t> h{0x0C17};
  Lcg g{0xB10C};
  for (int k = 1; k < 64; ++k) h.push_back(uint16_t(g.next() >> 22) & 0x03FF);
  return h;
}
void scale_dct() {
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b) mdec.scale_table[a * 8 + b] = int16_t(((a + 1) * (b + 3) * 977) % 8191 - 4095);
}

// A diagonal of 8192 (a quarter in each pass) with every table entry 1 and
// quantiser scale 8: the coefficient e lands as the pixel e (e > 0) or e + 1
// (e < 0), so a block can be written pixel by pixel. Raster position of the
// k-th coefficient of the stream:
constexpr int kZigzagRaster[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
void scale_quarter() {
  std::memset(mdec.scale_table, 0, sizeof mdec.scale_table);
  for (int i = 0; i < 8; ++i) mdec.scale_table[i * 9] = 8192;
}
// The stream of a block whose unsigned 8-bit pixels are `u` (raster order).
std::vector<uint16_t> block_of(const std::vector<uint8_t>& u) {
  std::vector<uint16_t> h;
  for (int k = 0; k < 64; ++k) {
    const int s = int(u[size_t(kZigzagRaster[k])]) - 128;
    const int e = s < 0 ? s - 1 : s;
    h.push_back(uint16_t((k == 0 ? 8 << 10 : 0) | (e & 0x3FF)));
  }
  return h;
}
// Pixels 0-3 as a console's own 8-bit output of one block (its 4-bit output
// of the same block is fd ff); then each rounding edge: a nibble's last
// value before rounding up (x7), the first that rounds up (x8), the values
// that clamp at 15, and the two ends of the range.
const std::vector<uint8_t> kEdges = [] {
  std::vector<uint8_t> u{0xC9, 0xEC, 0xEF, 0xED, 0x00, 0x07, 0x08, 0x0F, 0x77, 0x78, 0x7F, 0x80,
                         0x87, 0x88, 0xE7, 0xE8, 0xF7, 0xF8, 0xFE, 0xFF, 0x17, 0x18, 0x97, 0x98};
  for (int i = int(u.size()); i < 64; ++i) u.push_back(uint8_t(i * 37 + 11));
  return u;
}();

TEST_F(Mdec, FourBitOutputRoundsAndPacksTwoPixelsAByte) {
  auto id = scale_identity;
  auto flat = [] { scale_flat(0x7FFF); };
  const Mono4Case cases[] = {
      {"DC only: a flat 0xC8 rounds up to 0xD", {0x0005}, flat, 1, 0, std::vector<uint8_t>(32, 0xDD)},
      {"DC only: a flat signed 0x48 rounds up to 0x5", {0x0005}, flat, 1, kSigned, std::vector<uint8_t>(32, 0x55)},
      // pixel 0 is 0x80 (nibble 8), pixel 1 is 24 + 0x80 = 0x98 (nibble 0xA)
      {"one AC coefficient on pixel 1", {0x0400, 0x0001}, id, 16, 0, {0xA8, 0x88, 0x88}},
      {"rounding edges, unsigned", block_of(kEdges), scale_quarter, 1, 0,
       {0xFD, 0xFF, 0x00, 0x11, 0x87, 0x88, 0x98, 0xFE, 0xFF, 0xFF, 0x21, 0xA9}},
      // the same block read as signed bytes: each nibble's top bit flips
      {"rounding edges, signed", block_of(kEdges), scale_quarter, 1, kSigned,
       {0x75, 0x77, 0x88, 0x99, 0x0F, 0x00, 0x10, 0x76, 0x77, 0x77, 0xA9, 0x21}},
      {"a full block, unsigned", full_block(), scale_dct, 3, 0, {}},
      {"a full block, signed", full_block(), scale_dct, 3, kSigned, {}},
  };
  for (const Mono4Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b8 = decode_mono(c, kMono8);
    ASSERT_EQ(b8.size(), 64u) << "8-bit output keeps one byte a pixel";
    if (c.matrix == scale_quarter) {
      for (int i = 0; i < 64; ++i)
        ASSERT_EQ(uint8_t(b8[size_t(i)] ^ (c.flags & kSigned ? 0x80 : 0)), kEdges[size_t(i)]) << "8-bit pixel " << i;
    }
    const std::vector<uint8_t> b4 = decode_mono(c, 0);
    ASSERT_EQ(b4.size(), 32u);
    EXPECT_EQ(mdec.macroblocks, 1u);
    EXPECT_EQ(std::vector<uint8_t>(b4.begin(), b4.begin() + std::ptrdiff_t(c.want.size())), c.want);
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ((b4[size_t(i / 2)] >> (4 * (i & 1))) & 0xF, nibble_of(b8[size_t(i)], c.flags & kSigned))
          << "pixel " << i << ", 8-bit 0x" << std::hex << int(b8[size_t(i)]);
  }
  // Blocks follow each other at 32 bytes.
  mdec_init();
  scale_flat(0x7FFF);
  std::memset(mdec.luma_table, 1, 64);
  decode(0, {0x0005, 0xFE00, 0x0001, 0xFE00});
  const std::vector<uint8_t> two = drain();
  ASSERT_EQ(two.size(), 64u);
  EXPECT_EQ(two[31], 0xDD);
  EXPECT_EQ(two[32], 0x99);  // the second block's 8 + 0x80, rounded up
}

TEST_F(Mdec, ColourDecodeEndReasons) {
  struct Case {
    size_t blocks;  // complete blocks in the stream
    uint32_t end_reason;
    uint32_t macroblocks;
  } cases[] = {{1, 3, 0}, {2, 4, 0}, {3, 5, 0}, {4, 6, 0}, {5, 7, 0}, {6, 1, 1}, {8, 4, 1}, {12, 1, 2}};
  for (const Case& c : cases) {
    mdec_init();
    std::vector<uint16_t> h;
    for (size_t b = 0; b < c.blocks; ++b) h.insert(h.end(), {0x0001, 0xFE00});
    put(0x20000000u | kRgb15 | uint32_t(h.size() / 2));
    put_halves(h);
    EXPECT_EQ(mdec.end_reason, c.end_reason) << c.blocks;
    EXPECT_EQ(mdec.macroblocks, c.macroblocks) << c.blocks;
    EXPECT_EQ(mdec.output_length, 512u * c.macroblocks) << "an unfinished macroblock gives nothing";
    EXPECT_EQ(mdec.blocks, c.blocks);
    EXPECT_EQ(mdec.consumed, h.size());
  }
}

// Each Y block's pixel (0, 0) and the chroma blocks' pixel (0, 0) stand out
// (the identity matrix keeps a DC in its corner): the macroblock layout
// puts them at Y1..Y4's corners and the chroma over the top-left 2x2.
TEST_F(Mdec, MacroblockLayout) {
  for (uint32_t depth : {kRgb15, kRgb24}) {
    mdec_init();
    scale_identity();
    std::memset(mdec.luma_table, 1, 64);
    decode(depth, {0x0003, 0xFE00, 0x03FD, 0xFE00, 0x0001, 0xFE00, 0x0002, 0xFE00, 0x0003, 0xFE00, 0x0004, 0xFE00});
    const std::vector<uint8_t> out = drain();
    const int px = depth == kRgb24 ? 3 : 2;
    ASSERT_EQ(out.size(), size_t(256 * px));
    auto dc = [](int c) { return c * 16 - (c > 0 ? 8 : c < 0 ? -8 : 0); };
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        int yv = 0;
        if ((y & 7) == 0 && (x & 7) == 0) yv = dc(1 + (y >= 8) * 2 + (x >= 8));
        const bool corner = y < 2 && x < 2;
        mdec.depth = uint8_t(depth >> 27);
        uint8_t want[3];
        emit_rgb_pixel(want, yv, corner ? dc(3) : 0, corner ? dc(-3) : 0);
        ASSERT_EQ(std::memcmp(out.data() + (y * 16 + x) * px, want, size_t(px)), 0) << "pixel " << x << "," << y;
      }
  }
}

TEST_F(Mdec, OutputGrowsPastItsFirstAllocation) {
  scale_flat(0x2000);
  std::vector<uint16_t> h;
  for (int mb = 0; mb < 20; ++mb)
    for (int b = 0; b < 6; ++b) h.insert(h.end(), {uint16_t(0x0400 | (mb * 6 + b)), 0xFE00});
  decode(kRgb24, h);
  EXPECT_EQ(mdec.output_length, 20u * 768);
  EXPECT_GE(mdec.output_capacity, 16384u);
  EXPECT_EQ(drain().size(), 20u * 768);
}

// ---- Fast paths against the scalar forms ------------------------------------------

TEST_F(Mdec, FastIdctMatchesScalarAtTheExtremes) {
  Lcg g{12345};
  for (int n = 0; n < 2000; ++n) {
    // Full-range matrices and blocks overflow the 32-bit sums on purpose.
    for (auto& v : mdec.scale_table) v = n % 3 == 0 ? int16_t(-32768) : int16_t(g.next() >> 16);
    int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) a[i] = n % 5 == 0 ? int16_t(-32768) : int16_t(g.next() >> 16);
    if (n % 7 == 0) std::memset(a + 8 * (n % 8), 0, 16);  // a zero row
    std::memcpy(b, a, sizeof a);
    idct_block_scalar(a);
    idct_block_sse2(b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << n;
  }
  // The DC-only form equals the full transform of a DC-only block.
  for (int dc : {-16384, -1000, -1, 1, 777, 16383}) {
    for (auto& v : mdec.scale_table) v = int16_t(g.next() >> 16);
    int16_t a[64] = {}, b[64] = {};
    a[0] = b[0] = int16_t(dc);
    idct_block_scalar(a);
    idct_block_dc_only(b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << dc;
  }
}

TEST_F(Mdec, Row24MatchesEightPixelsForEveryColour) {
  for (int sgn = 0; sgn < 2; ++sgn) {
    mdec.depth = 2;
    mdec.is_signed = uint8_t(sgn);
    for (int cb = -128; cb < 128; ++cb)
      for (int cr = -128; cr < 128; ++cr)
        for (int y0 = -128; y0 < 128; y0 += 64) {
          int16_t y[8], vcb[4], vcr[4];
          for (int p = 0; p < 8; ++p) y[p] = int16_t(y0 + p * 9 - (p & 1) * 60);
          for (int p = 0; p < 4; ++p) {
            vcb[p] = int16_t(p == 0 ? cb : (cb + 37 * p + 128) % 256 - 128);
            vcr[p] = int16_t(p == 0 ? cr : (cr + 53 * p + 128) % 256 - 128);
          }
          uint8_t want[24], got[24], *o = want;
          for (int p = 0; p < 8; ++p) o = emit_rgb_pixel(o, y[p], vcr[p >> 1], vcb[p >> 1]);
          mdec_encode_row24_sse2(y, vcb, vcr, sgn ? 0x80 : 0, got);
          ASSERT_EQ(std::memcmp(want, got, 24), 0) << cb << " " << cr << " " << y0;
        }
  }
}

TEST_F(Mdec, FastAndScalarDecodesAgree) {
  Lcg g{777};
  for (uint32_t flags : {kMono8, kMono8 | kSigned, kRgb15, kRgb15 | kSigned | kBit15, kRgb24, kRgb24 | kSigned}) {
    std::vector<uint16_t> h;
    for (int b = 0; b < 60; ++b) {
      h.push_back(uint16_t(g.next() >> 16));
      for (int k = 0; k < 6; ++k) h.push_back(uint16_t((g.next() >> 16) & 0x0FFF));
      h.push_back(0xFE00);
    }
    std::vector<uint8_t> out[2];
    for (int fast = 0; fast < 2; ++fast) {
      mdec_init();
      for (int i = 0; i < 64; ++i) mdec.scale_table[i] = int16_t((i * 977) % 4096 - 2048);
      mdec_set_fast_paths(fast);
      decode(flags, h);
      out[fast] = drain();
    }
    EXPECT_FALSE(out[0].empty());
    EXPECT_EQ(out[0], out[1]) << std::hex << flags;
  }
}

TEST_F(Mdec, SelfTestPassesAndLeavesTheDecoderIdle) {
  mdec_self_test(0);
  EXPECT_EQ(mdec.depth, 3);
  EXPECT_EQ(mdec.is_signed, 0);
  EXPECT_EQ(status(), 0x8604FFFFu);
}

TEST(MdecDeathTest, SelfTestMismatchNamesTheKernelAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mdec_self_test(1), "MDEC self-test: idct_block_sse2 differs");
  EXPECT_DEATH(mdec_self_test(2), "MDEC self-test: mdec_encode_row24_sse2 differs");
}

}  // namespace
