// The guest memory bus: address map, accessors, I/O window, store path, pools
// and the BIOS load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/card_data_writes.h"
#include "overlay/overlay_loader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif
#ifdef KV_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint32_t kBiosSize = 524288;

std::vector<uint8_t> rom_pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
  return v;
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct Counters {
  uint64_t openbus_reads, openbus_writes, kseg2_reads, kseg2_writes, stores, vblank_acks, mmio, shadow;
  static Counters now() {
    return {g_io_openbus_reads,  g_io_openbus_writes, g_kseg2_ignored_reads, g_kseg2_ignored_writes,
            g_guest_store_count, g_vblank_ack_count,  g_mmio_access_count,   g_shadow_mmio_hits};
  }
  Counters since(const Counters& b) const {
    return {openbus_reads - b.openbus_reads, openbus_writes - b.openbus_writes, kseg2_reads - b.kseg2_reads,
            kseg2_writes - b.kseg2_writes,   stores - b.stores,                 vblank_acks - b.vblank_acks,
            mmio - b.mmio,                   shadow - b.shadow};
  }
};

uint32_t read_w(int width, uint32_t a) {
  return width == 4 ? psx_read_word(a) : width == 2 ? psx_read_half(a) : psx_read_byte(a);
}

// Puts a word into RAM directly, bypassing the store path.
void poke32(uint32_t o, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (o & 0x1FFFFF), &v, 4); }

void write_w(int width, uint32_t a, uint32_t v) {
  if (width == 4)
    psx_write_word(a, v);
  else if (width == 2)
    psx_write_half(a, v);
  else
    psx_write_byte(a, v);
}

class MemoryBus : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_ = rom_pattern(kBiosSize);
    bios_ = dir_ / "bios.bin";
    write_file(bios_, rom_);
    memory_init(bios_.c_str());
    memory_set_sr_ptr(nullptr);
    fntrace_set_game_range(0, 0);
    g_debug_last_store_pc = 0;
  }
  void TearDown() override {
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    g_ls_mode = 0;
    g_shadow_mmio_watch = 0;
    g_overlay_flush_pending_cycles = nullptr;
    g_debug_last_store_pc = 0;
    fntrace_set_game_range(0, 0);
  }
  uint32_t rom_word(uint32_t o) const {
    return uint32_t(rom_[o]) | uint32_t(rom_[o + 1]) << 8 | uint32_t(rom_[o + 2]) << 16 | uint32_t(rom_[o + 3]) << 24;
  }

  kvtest::TempDir dir_;
  std::filesystem::path bios_;
  std::vector<uint8_t> rom_;
};

// --- Address map ----------------------------------------------------------------

TEST_F(MemoryBus, RamMirrorsAndSegmentsAreOneArray) {
  psx_write_word(0x80012340, 0xDEADBEEF);
  for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u})
    for (uint32_t mirror : {0x000000u, 0x200000u, 0x400000u, 0x600000u}) {
      SCOPED_TRACE(seg | mirror);
      EXPECT_EQ(psx_read_word(seg | mirror | 0x12340), 0xDEADBEEFu);
    }
  // Little-endian halves and bytes, zero-extended.
  EXPECT_EQ(psx_read_half(0x00012340), 0xBEEFu);
  EXPECT_EQ(psx_read_half(0x00612342), 0xDEADu);
  EXPECT_EQ(psx_read_byte(0xA0212343), 0xDEu);
  psx_write_byte(0xA0412341, 0x11);
  psx_write_half(0x00612342, 0x12345678);  // low 16 bits stored
  EXPECT_EQ(psx_read_word(0x80012340), 0x567811EFu);
  EXPECT_EQ(memory_get_ram_ptr()[0x12341], 0x11);
}

TEST_F(MemoryBus, ScratchpadAndRomInEverySegment) {
  psx_write_word(0x1F800100, 0x01020304);
  for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u}) {
    SCOPED_TRACE(seg);
    EXPECT_EQ(psx_read_word(seg | 0x1F800100), 0x01020304u);
    EXPECT_EQ(psx_read_word(seg | 0x1FC00000), rom_word(0));
    EXPECT_EQ(psx_read_word(seg | 0x1FC7FFFC), rom_word(kBiosSize - 4));
    EXPECT_EQ(psx_read_half(seg | 0x1FC01002), rom_word(0x1000) >> 16);
    EXPECT_EQ(psx_read_byte(seg | 0x1FC12345), rom_[0x12345]);
  }
  EXPECT_EQ(memory_get_scratchpad_ptr()[0x100], 0x04);
  // The ROM ignores stores at every width.
  psx_write_word(0xBFC00000, 0);
  psx_write_half(0x9FC00010, 0);
  psx_write_byte(0x1FC00020, 0);
  EXPECT_EQ(psx_read_word(0xBFC00000), rom_word(0));
  EXPECT_EQ(psx_read_word(0xBFC00010), rom_word(0x10));
  EXPECT_EQ(psx_read_word(0xBFC00020), rom_word(0x20));
}

TEST_F(MemoryBus, UnmappedRegionsReadZeroIgnoreStoresAndCountNothing) {
  const uint32_t addrs[] = {0x00800000, 0x1EFFFFFC, 0x1F800400, 0x1F800FFC, 0x1F804000, 0x1FC80000, 0x1FFFFFF0,
                            0x9F900000, 0xBFBFFFFC};
  for (uint32_t a : addrs)
    for (int w : {4, 2, 1}) {
      SCOPED_TRACE(testing::Message() << std::hex << a << " width " << w);
      Counters before = Counters::now();
      write_w(w, a, 0xFFFFFFFF);
      EXPECT_EQ(read_w(w, a), 0u);
      Counters d = Counters::now().since(before);
      EXPECT_EQ(d.openbus_reads + d.openbus_writes + d.kseg2_reads + d.kseg2_writes + d.mmio, 0u);
      EXPECT_EQ(d.stores, 1u);
    }
}

TEST_F(MemoryBus, Kseg2OnlyHoldsCacheControlForWords) {
  Counters before = Counters::now();
  psx_write_word(0xFFFE0130, 0x0001E988);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
  Counters d = Counters::now().since(before);
  EXPECT_EQ(d.kseg2_reads + d.kseg2_writes, 0u);

  struct Case {
    uint32_t addr;
    int width;
  } cases[] = {{0xFFFE0130, 2}, {0xFFFE0130, 1}, {0xFFFE0134, 4}, {0xC0000000, 4}, {0xFFFFFFFC, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " width " << c.width);
    before = Counters::now();
    write_w(c.width, c.addr, 0);
    EXPECT_EQ(read_w(c.width, c.addr), 0u);
    d = Counters::now().since(before);
    EXPECT_EQ(d.kseg2_reads, 1u);
    EXPECT_EQ(d.kseg2_writes, 1u);
  }
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u) << "narrow stores never reach cache control";
  // KSEG2 addresses are not folded onto RAM.
  psx_write_word(0x80000130, 0x1234);
  EXPECT_EQ(psx_read_word(0xE0000130), 0u);
}

TEST_F(MemoryBus, CacheIsolationDropsStoresButNotCacheControl) {
  uint32_t sr = 0x00010000;
  memory_set_sr_ptr(&sr);
  EXPECT_EQ(memory_get_sr(), 0x00010000u);
  const uint32_t rom0 = psx_read_word(0xBFC00000);

  Counters before = Counters::now();
  for (int w : {4, 2, 1}) {
    write_w(w, 0x80001000, 0xFFFFFFFF);
    write_w(w, 0x1F800000, 0xFFFFFFFF);
    write_w(w, 0x1F801000, 0xFFFFFFFF);  // memory control
  }
  psx_write_word(0xFFFE0130, 0x804);
  Counters d = Counters::now().since(before);
  EXPECT_EQ(d.stores, 10u) << "dropped stores still count";
  EXPECT_EQ(d.mmio, 0u) << "a dropped I/O store reaches no device";
  EXPECT_EQ(psx_read_word(0x80001000), 0u);
  EXPECT_EQ(psx_read_word(0x1F800000), 0u);
  EXPECT_EQ(psx_read_word(0x1F801000), 0u);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
  EXPECT_EQ(psx_read_word(0xBFC00000), rom0) << "reads are not affected";

  // Narrow KSEG2 stores meet the isolation test first; word stores meet the
  // KSEG2 test first.
  before = Counters::now();
  psx_write_half(0xFFFE0130, 1);
  psx_write_byte(0xC0000000, 1);
  EXPECT_EQ(Counters::now().since(before).kseg2_writes, 0u);
  psx_write_word(0xC0000000, 1);
  EXPECT_EQ(Counters::now().since(before).kseg2_writes, 1u);

  sr = 0x00000401;
  psx_write_word(0x80001000, 0x55);
  EXPECT_EQ(psx_read_word(0x80001000), 0x55u);
}

// Misaligned accesses that run past the end of an array wrap to its start
// (this test is also run under AddressSanitizer).
TEST_F(MemoryBus, MisalignedAccessAtArrayEndsWrapsInsideTheArray) {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < 4; ++i) {
    ram[0x1FFFFC + i] = uint8_t(0xA0 + i);
    ram[i] = uint8_t(0xB0 + i);
  }
  struct Case {
    uint32_t addr;
    int width;
    uint32_t expect;
  } reads[] = {
      {0x801FFFFD, 4, 0xB0A3A2A1}, {0x801FFFFE, 4, 0xB1B0A3A2}, {0x801FFFFF, 4, 0xB2B1B0A3},
      {0x801FFFFF, 2, 0xB0A3},     {0x807FFFFF, 2, 0xB0A3},     {0x00000001, 4, 0x00B3B2B1},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    EXPECT_EQ(read_w(c.width, c.addr), c.expect);
  }

  psx_write_word(0xA01FFFFE, 0x44332211);
  EXPECT_EQ(ram[0x1FFFFE], 0x11);
  EXPECT_EQ(ram[0x1FFFFF], 0x22);
  EXPECT_EQ(ram[0], 0x33);
  EXPECT_EQ(ram[1], 0x44);
  psx_write_half(0x001FFFFF, 0x6655);
  EXPECT_EQ(ram[0x1FFFFF], 0x55);
  EXPECT_EQ(ram[0], 0x66);

  uint8_t* sp = memory_get_scratchpad_ptr();
  psx_write_word(0x1F8003FD, 0x04030201);
  EXPECT_EQ(sp[0x3FD], 0x01);
  EXPECT_EQ(sp[0x3FF], 0x03);
  EXPECT_EQ(sp[0], 0x04);
  EXPECT_EQ(psx_read_word(0x1F8003FD), 0x04030201u);
  EXPECT_EQ(psx_read_half(0x9F8003FF), 0x0403u);

  const uint32_t expect_rom =
      uint32_t(rom_[kBiosSize - 2]) | uint32_t(rom_[kBiosSize - 1]) << 8 | uint32_t(rom_[0]) << 16 | uint32_t(rom_[1]) << 24;
  EXPECT_EQ(psx_read_word(0xBFC7FFFE), expect_rom);
  EXPECT_EQ(psx_read_half(0xBFC7FFFF), uint32_t(rom_[kBiosSize - 1]) | uint32_t(rom_[0]) << 8);
}

TEST_F(MemoryBus, RawPathsSkipKseg2AndIsolationButDecodeTheSame) {
  uint32_t sr = 0x00010000;
  memory_set_sr_ptr(&sr);
  psx_write_word_raw(0x80000200, 0xCAFEF00D);
  EXPECT_EQ(psx_read_word_raw(0x00200200), 0xCAFEF00Du);
  psx_write_half_raw(0x80000204, 0xBEEF);
  psx_write_byte_raw(0x80000206, 0x7F);
  EXPECT_EQ(psx_read_word(0x80000204), 0x007FBEEFu);
  EXPECT_EQ(psx_read_half_raw(0xA0000206), 0x007Fu);
  EXPECT_EQ(psx_read_byte_raw(0x80000205), 0xBEu);
  // Segment bits are ignored: 0xFFFE0130 decodes as physical 0x1FFE0130.
  EXPECT_EQ(psx_read_word_raw(0xFFFE0130), 0u);
  EXPECT_EQ(psx_read_word_raw(0xFFC00000), rom_word(0));
  EXPECT_EQ(psx_guest_read_word(0x80000200), 0xCAFEF00Du);
  EXPECT_EQ(psx_guest_read_half(0x80000202), 0xCAFEu);
  EXPECT_EQ(psx_guest_read_byte(0x80000203), 0xCAu);
}

// --- I/O window -----------------------------------------------------------------

TEST_F(MemoryBus, IoAccessesCommitTheCycleBatchAndCountFirst) {
  g_psx_cyc_batch = 5;
  const uint64_t clock = psx_cycle_count;
  psx_read_word(0x80000000);
  psx_write_word(0x1F800000, 1);
  EXPECT_EQ(g_psx_cyc_batch, 5u) << "RAM and scratchpad do not sync devices";
  Counters before = Counters::now();
  psx_read_word(0x1F801074);
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(psx_cycle_count, clock + 5);
  g_shadow_mmio_watch = 1;
  psx_write_half(0x1F801000, 0);
  psx_read_byte(0x1F802000);
  psx_read_word(0x80000000);
  Counters d = Counters::now().since(before);
  EXPECT_EQ(d.mmio, 3u);
  EXPECT_EQ(d.shadow, 2u);
}

TEST_F(MemoryBus, MemoryControlAndRamSizeRegistersMergeLanes) {
  psx_write_word(0x1F801000, 0x11223344);
  psx_write_byte(0x1F801001, 0xAA);
  EXPECT_EQ(psx_read_word(0x1F801000), 0x1122AA44u);
  psx_write_half(0x1F801002, 0xBEEF);
  EXPECT_EQ(psx_read_word(0x1F801000), 0xBEEFAA44u);
  EXPECT_EQ(psx_read_byte(0x1F801003), 0xBEu);
  EXPECT_EQ(psx_read_half(0x1F801000), 0xAA44u);
  EXPECT_EQ(psx_read_half(0x1F801002), 0xBEEFu);
  psx_write_word(0x1F80103C, 0x0000F00D);
  EXPECT_EQ(psx_read_word(0x1F80103C), 0x0000F00Du);
  EXPECT_EQ(psx_read_word(0x1F801000), 0xBEEFAA44u) << "the sixteen words are separate";

  psx_write_word(0x1F801060, 0x00000B88);
  psx_write_byte(0x1F801062, 0x01);
  EXPECT_EQ(psx_read_word(0x1F801060), 0x00010B88u);
  EXPECT_EQ(psx_read_half(0x1F801060), 0x0B88u);
  EXPECT_EQ(psx_read_byte(0x1F801061), 0x0Bu);
  psx_write_half(0x1F801060, 0x1234);
  EXPECT_EQ(psx_read_word(0x1F801060), 0x00011234u);
}

TEST_F(MemoryBus, InterruptStatusAcknowledgeClearsOnlyZeroBitsInTheLane) {
  uint32_t cause = 0x400;
  psx_irq_set_cause_ptr(&cause);
  struct Case {
    int width;
    uint32_t addr;
    uint32_t value;
    uint32_t before;
    uint32_t after;
    uint64_t acks;
  } cases[] = {
      {4, 0x1F801070, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFE, 1},  // only bit 0
      {4, 0x1F801070, 0x00000000, 0x000007FF, 0x00000000, 1},
      {4, 0x1F801070, 0x00000000, 0xFFFFF800, 0xFFFFF800, 0},  // bits 11-31 stay
      {4, 0x1F801070, 0xFFFFFFFE, 0x00000004, 0x00000004, 0},  // bit 0 already clear
      {2, 0x1F801070, 0x0000FFFB, 0x000007FF, 0x000007FB, 0},
      {2, 0x1F801072, 0x00000000, 0x000007FF, 0x000007FF, 0},  // upper lane holds no line
      {1, 0x1F801070, 0x000000FE, 0x000007FF, 0x000007FE, 1},
      {1, 0x1F801071, 0x00000000, 0x000007FF, 0x000000FF, 0},
      {1, 0x1F801073, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " width " << c.width << " value " << c.value);
    i_stat = c.before;
    Counters before = Counters::now();
    write_w(c.width, c.addr, c.value);
    EXPECT_EQ(i_stat, c.after);
    EXPECT_EQ(Counters::now().since(before).vblank_acks, c.acks);
  }

  // Reads, and the IP2 line following I_STAT AND I_MASK.
  i_mask = 0x0004;
  i_stat = 0x0405;
  psx_write_word(0x1F801070, 0xFFFFFFFE);
  EXPECT_EQ(cause & 0x400u, 0x400u);
  psx_write_word(0x1F801070, 0xFFFFFFFB);
  EXPECT_EQ(cause, 0u);
  EXPECT_EQ(psx_read_word(0x1F801070), 0x0400u);
  EXPECT_EQ(psx_read_half(0x1F801070), 0x0400u);
  EXPECT_EQ(psx_read_byte(0x1F801071), 0x04u);
  EXPECT_EQ(psx_read_byte(0x1F801070), 0x00u);
}

TEST_F(MemoryBus, InterruptMaskWritesMergeLanesAndAreTraced) {
  int32_t idx0 = 0;
  uint32_t count0 = 0;
  memory_get_imask_trace(&idx0, &count0);
  const uint32_t set0 = memory_get_imask_bit7_set_count();
  const uint32_t clear0 = memory_get_imask_bit7_clear_count();
  uint32_t cause = 0;
  psx_irq_set_cause_ptr(&cause);
  i_stat = 0x80;

  g_debug_last_store_pc = 0x80012344;
  psx_write_word(0x1F801074, 0xFFFFFFFF);
  EXPECT_EQ(i_mask, 0x7FFu);
  EXPECT_EQ(cause, 0x400u);
  psx_write_byte(0x1F801075, 0x00);
  EXPECT_EQ(i_mask, 0x0FFu);
  psx_write_half(0x1F801074, 0x0001);
  EXPECT_EQ(i_mask, 0x001u);
  EXPECT_EQ(cause, 0u);
  psx_write_half(0x1F801076, 0xFFFF);  // no line in the upper half
  EXPECT_EQ(i_mask, 0x001u);
  EXPECT_EQ(psx_read_word(0x1F801074), 0x001u);
  EXPECT_EQ(psx_read_half(0x1F801074), 0x001u);
  EXPECT_EQ(psx_read_byte(0x1F801077), 0u);

  int32_t idx = 0;
  uint32_t count = 0;
  const PsxImaskTraceRecord* ring = memory_get_imask_trace(&idx, &count);
  ASSERT_EQ(count, count0 + 4);
  EXPECT_EQ(idx, (idx0 + 4) % int32_t(PSX_IMASK_TRACE_SIZE));
  EXPECT_EQ(memory_get_imask_bit7_set_count(), set0 + 1);
  EXPECT_EQ(memory_get_imask_bit7_clear_count(), clear0 + 1);
  struct Expect {
    uint32_t old_mask, new_mask;
    uint8_t width, set, clear;
  } expect[] = {{0x000, 0x7FF, 32, 1, 0}, {0x7FF, 0x0FF, 8, 0, 0}, {0x0FF, 0x001, 16, 0, 1}, {0x001, 0x001, 16, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const PsxImaskTraceRecord& r = ring[(idx0 + i) % int32_t(PSX_IMASK_TRACE_SIZE)];
    EXPECT_EQ(r.old_mask, expect[i].old_mask);
    EXPECT_EQ(r.new_mask, expect[i].new_mask);
    EXPECT_EQ(r.width, expect[i].width);
    EXPECT_EQ(r.bit7_set, expect[i].set);
    EXPECT_EQ(r.bit7_clear, expect[i].clear);
    EXPECT_EQ(r.store_pc, 0x80012344u);
    EXPECT_EQ(r.in_exception, 0);
  }
  EXPECT_EQ(memory_get_imask_trace(nullptr, nullptr), ring);

  // The index wraps at the ring's size.
  for (uint32_t i = 0; i < PSX_IMASK_TRACE_SIZE; ++i) psx_write_word(0x1F801074, i & 1);
  memory_get_imask_trace(&idx, &count);
  EXPECT_EQ(count, count0 + 4 + PSX_IMASK_TRACE_SIZE);
  EXPECT_EQ(idx, (idx0 + 4) % int32_t(PSX_IMASK_TRACE_SIZE));
}

// Which accesses to the I/O window are unmapped (read 0 and counted as open
// bus) follows the register table per width.
TEST_F(MemoryBus, OpenBusCountsFollowTheRegisterTable) {
  struct Case {
    const char* what;
    uint32_t addr;
    int width;
    bool store;
    bool open;
  } cases[] = {
      {"CD-ROM half store", 0x1F801800, 2, true, true},
      {"CD-ROM half read", 0x1F801802, 2, false, true},
      {"CD-ROM byte store", 0x1F801801, 1, true, false},
      {"CD-ROM word read", 0x1F801800, 4, false, false},
      {"SPU byte store", 0x1F801C00, 1, true, true},
      {"SPU byte read", 0x1F801DAA, 1, false, true},
      {"SPU half store", 0x1F801DAA, 2, true, false},
      {"GP0 half store", 0x1F801810, 2, true, true},
      {"GP0 byte store", 0x1F801810, 1, true, true},
      {"GPUSTAT half read", 0x1F801814, 2, false, true},
      {"GP0 word store", 0x1F801810, 4, true, false},
      {"GPU block, other word", 0x1F801804, 4, false, true},
      {"misaligned GP0 word", 0x1F801811, 4, false, true},
      {"MDEC status word", 0x1F801824, 4, false, false},
      {"MDEC half", 0x1F801826, 2, false, false},
      {"MDEC byte store", 0x1F801827, 1, true, false},
      {"beyond MDEC", 0x1F801828, 4, false, true},
      {"root counter byte read", 0x1F801104, 1, false, true},
      {"root counter byte store", 0x1F801104, 1, true, false},
      {"root counter half", 0x1F801128, 2, false, false},
      {"beyond root counters", 0x1F801130, 4, false, true},
      {"serial byte read 0x40-0x4F", 0x1F80104E, 1, false, false},
      {"serial byte read 0x50-0x5F", 0x1F801050, 1, false, true},
      {"serial byte store 0x50-0x5F", 0x1F801058, 1, true, false},
      {"DMA half read", 0x1F8010F6, 2, false, false},
      {"RAM size, other words", 0x1F801064, 4, false, true},
      {"RAM size byte", 0x1F801063, 1, false, false},
      {"I_STAT half at the top byte", 0x1F801073, 2, false, true},
      {"between I_MASK and DMA", 0x1F801078, 4, true, true},
      {"expansion region 2 word read", 0x1F802000, 4, false, false},
      {"expansion region 2 half read", 0x1F802000, 2, false, true},
      {"expansion region 2 byte read", 0x1F802FFF, 1, false, false},
      {"expansion region 2 word store", 0x1F802040, 4, true, false},
      {"expansion region 2 half store", 0x1F802040, 2, true, true},
      {"expansion region 2 byte store", 0x1F802041, 1, true, false},
      {"window tail", 0x1F803FFC, 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counters before = Counters::now();
    if (c.store)
      write_w(c.width, c.addr, 0);
    else
      read_w(c.width, c.addr);
    Counters d = Counters::now().since(before);
    EXPECT_EQ(c.store ? d.openbus_writes : d.openbus_reads, c.open ? 1u : 0u);
    EXPECT_EQ(c.store ? d.openbus_reads : d.openbus_writes, 0u);
    EXPECT_EQ(d.mmio, 1u);
  }
  EXPECT_EQ(psx_read_word(0x1F802000), 0u);
  EXPECT_EQ(psx_read_word(0x1F801064), 0u);
}

// --- Store hooks ------------------------------------------------------------------

int g_flushes = 0;
void count_flush() { ++g_flushes; }

TEST_F(MemoryBus, OverlayCycleFlushRunsBeforeEveryStoreOnly) {
  g_overlay_flush_pending_cycles = count_flush;
  g_flushes = 0;
  psx_read_word(0x80000000);
  psx_read_half(0x1F801070);
  psx_read_byte(0xBFC00000);
  EXPECT_EQ(g_flushes, 0);
  psx_write_word(0x80000000, 1);
  psx_write_half(0x1F801000, 1);
  psx_write_byte(0xBFC00000, 1);
  psx_write_word(0xFFFE0130, 0);
  EXPECT_EQ(g_flushes, 4);
}

TEST_F(MemoryBus, LockstepReplayStoresTouchNothing) {
  psx_write_word(0x80000100, 0x1111);
  const Counters before = Counters::now();
  g_ls_mode = 2;
  psx_write_word(0x80000100, 0x2222);
  psx_write_half(0x80000100, 0x3333);
  psx_write_byte(0x1F801000, 0x44);
  g_ls_mode = 0;
  EXPECT_EQ(psx_read_word(0x80000100), 0x1111u);
  EXPECT_EQ(psx_read_word(0x1F801000), 0u);
  const Counters d = Counters::now().since(before);
  EXPECT_EQ(d.stores, 0u);
  EXPECT_EQ(d.mmio, 1u) << "only the check read above";
}

TEST_F(MemoryBus, GuestStoreWorkaroundsAfterGameStart) {
  struct Case {
    const char* what;
    uint32_t pc;
    uint32_t addr;
    int width;
    bool started;
    bool dropped;
  } cases[] = {
      {"boot scratch from 0xBFC10A00", 0xBFC10A00, 0x8000000C, 4, true, true},
      {"same before game start", 0xBFC10A00, 0x8000000C, 4, false, false},
      {"beyond the boot scratch", 0xBFC10A00, 0x80000010, 4, true, false},
      {"word 0 from a listed pc", 0x80012434, 0x80000000, 4, true, true},
      {"word 0 through a mirror", 0xBFC41C50, 0xA0600000, 4, true, true},
      {"word 0 before game start", 0x80012434, 0x80000000, 4, false, false},
      {"word 4 from a listed pc", 0x800125AC, 0x80000004, 4, true, false},
      {"halfword from a listed pc", 0x80012434, 0x80000000, 2, true, false},
      {"word 0 from another pc", 0x80012438, 0x80000000, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fntrace_set_game_range(0x80010000, 0);
    if (c.started) fntrace_mark_game_started(nullptr);
    poke32(c.addr, 0xA5A5A5A5);
    g_debug_last_store_pc = c.pc;
    write_w(c.width, c.addr, 0);
    EXPECT_EQ(psx_read_word(c.addr), c.dropped ? 0xA5A5A5A5u : (c.width == 4 ? 0u : 0xA5A50000u));
  }
}

// A busy memory-card event block: class, status, kind, mode words around o.
void put_card_event_block(uint32_t o, uint32_t kind) {
  poke32(o - 4, 0xF0000011);
  poke32(o, 0x4000);
  poke32(o + 4, kind);
  poke32(o + 8, 0x2000);
}

// Runs in a fresh process: the switch is read once per process.
int card_event_protection_results() {
  std::string fails;
  fntrace_set_game_range(0x80010000, 0);
  fntrace_mark_game_started(nullptr);
  struct Case {
    const char* what;
    uint32_t o, kind, value, pc;
    bool dropped;
  } cases[] = {
      {"busy block", 0x8000, 0x100, 0x2000, 0xBFC117E4, true},
      {"kind 0x8000", 0x8100, 0x8000, 0x2000, 0xBFC117E4, true},
      {"kind not listed", 0x8200, 0x0001, 0x2000, 0xBFC117E4, false},
      {"other value", 0x8300, 0x100, 0x1000, 0xBFC117E4, false},
      {"other pc", 0x8400, 0x100, 0x2000, 0xBFC117E0, false},
      {"low block", 0x0008, 0x4, 0x2000, 0xBFC117E4, true},
  };
  for (const Case& c : cases) {
    put_card_event_block(c.o, c.kind);
    g_debug_last_store_pc = c.pc;
    psx_write_word(0x80000000 | c.o, c.value);
    const bool dropped = psx_read_word(c.o) == 0x4000;
    if (dropped != c.dropped) fails += std::string(c.what) + "; ";
  }
  // Near the end of RAM the block's words are never read past the array.
  put_card_event_block(0x1FFFF4, 0x100);
  g_debug_last_store_pc = 0xBFC117E4;
  psx_write_word(0x801FFFF7, 0x2000);
  std::fprintf(stderr, "%s\n", fails.c_str());
  return fails.empty() ? 0 : 1;
}

TEST_F(MemoryBus, CardEventProtectionOnlyWithItsSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PSX_VESK_CARD_EVCB_PROTECT", "1", 1);
        std::exit(card_event_protection_results());
      },
      testing::ExitedWithCode(0), "");
  kvtest::ScopedEnv off("PSX_VESK_CARD_EVCB_PROTECT", nullptr);
  fntrace_set_game_range(0x80010000, 0);
  fntrace_mark_game_started(nullptr);
  put_card_event_block(0x8000, 0x100);
  g_debug_last_store_pc = 0xBFC117E4;
  psx_write_word(0x80008000, 0x2000);
  EXPECT_EQ(psx_read_word(0x8000), 0x2000u);
}

TEST_F(MemoryBus, WatchedWordStoresAreRecordedWithTheirContext) {
  const uint64_t seq0 = g_d44_seq;
  psx_write_word_raw(0x80079D44, 0x11111111);
  g_debug_last_store_pc = 0x80045678;
  psx_write_word(0x80079D44, 0x22222222);
  psx_write_half(0x80079D44, 0x3333);
  psx_write_word(0x80079D48, 0x4444);
  ASSERT_EQ(g_d44_seq, seq0 + 2);
  const PsxD44Record& r = g_d44_ring[(seq0 + 1) & (PSX_D44_RING_SIZE - 1)];
  EXPECT_EQ(r.seq, seq0 + 1);
  EXPECT_EQ(r.value, 0x22222222u);
  EXPECT_EQ(r.old, 0x11111111u);
  EXPECT_EQ(r.store_pc, 0x80045678u);
  EXPECT_EQ(r.dma_exec_depth, 0u);
}

TEST_F(MemoryBus, RamStoresReachTheCardDataWriteTraceOnlyWhileArmed) {
  struct Case {
    const char* name;
    bool armed;
    int width;
    uint32_t addr, value;
    bool recorded;
  } cases[] = {
      {"disarmed", false, 1, 0x80012000, 0x4D, false},
      {"armed, byte with the received value", true, 1, 0x80012001, 0x4D, true},
      {"armed, half whose low byte matches", true, 2, 0x80012002, 0x774D, true},
      {"armed, word whose low byte differs", true, 4, 0x80012004, 0x4D4D4D00, false},
      {"armed, word whose low byte matches", true, 4, 0xA0012008, 0x1234564D, true},
      {"armed, scratchpad store", true, 1, 0x1F800010, 0x4D, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_data_writes_reset();
    if (c.armed) card_data_writes_arm(0x4D, 10, 0, 0);
    write_w(c.width, c.addr, c.value);
    const CardDataWriteRecord* ring = nullptr;
    uint64_t total = 0;
    card_data_writes_get(&ring, &total, nullptr);
    ASSERT_EQ(total, c.recorded ? 1u : 0u);
    EXPECT_EQ(g_card_data_writes_armed, c.armed && !c.recorded) << "a record disarms the trace";
    if (c.recorded) {
      EXPECT_EQ(ring[0].addr, 0x80000000u | (c.addr & 0x1FFFFFu));
      EXPECT_EQ(ring[0].width, c.width);
    }
    EXPECT_EQ(read_w(c.width, c.addr), c.value & (c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1)) << "stored";
  }
  card_data_writes_reset();
}

TEST_F(MemoryBus, LowBootScratchClearAndInitZeroing) {
  for (uint32_t a = 0; a < 20; a += 4) psx_write_word(0x80000000 + a, 0xFFFFFFFF);
  memory_clear_low_boot_scratch();
  for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(psx_read_word(a), 0u);
  EXPECT_EQ(psx_read_word(0x10), 0xFFFFFFFFu);

  psx_write_word(0x1F800010, 1);
  psx_write_word(0x1F801008, 2);
  psx_write_word(0x1F801060, 3);
  psx_write_word(0xFFFE0130, 4);
  i_stat = 0x7FF;
  i_mask = 0x7FF;
  memory_init(bios_.c_str());
  EXPECT_EQ(psx_read_word(0x10), 0u);
  EXPECT_EQ(psx_read_word(0x1F800010), 0u);
  EXPECT_EQ(psx_read_word(0x1F801008), 0u);
  EXPECT_EQ(psx_read_word(0x1F801060), 0u);
  EXPECT_EQ(i_stat, 0u);
  EXPECT_EQ(i_mask, 0u);
  EXPECT_EQ(psx_read_word(0xFFFE0130), 4u) << "cache control survives";
}

// --- Mod pools --------------------------------------------------------------------

// Runs in a fresh process: pools only grow.
int mod_pool_results() {
  std::string fails;
  auto check = [&](bool ok, const char* what) {
    if (!ok) fails += std::string(what) + "; ";
  };
  check(psx_read_word(0x1F000000) == 0xFFFFFFFF && psx_read_half(0x9F000000) == 0xFFFFFFFF &&
            psx_read_byte(0xBF000000) == 0xFFFFFFFF,
        "unallocated pool reads all ones at every width");
  check(psx_read_word(0x1F7FFFFC) == 0xFFFFFFFF, "expansion region 1 reads all ones");
  check(psx_mod_memory_alloc(0, 4) == 0, "(0, 4) fails");
  check(psx_mod_memory_alloc(16, 3) == 0, "(16, 3) fails");
  check(psx_mod_memory_alloc(16, 8192) == 0, "(16, 8192) fails");
  check(psx_mod_memory_alloc(16, 0) == 0x9F000000, "(16, 0) on a fresh pool");
  check(psx_mod_memory_alloc(1, 16) == 0x9F000010, "(1, 16) next");
  psx_write_word(0x9F000004, 0x12345678);
  check(psx_read_word(0x1F000004) == 0x12345678, "pool word through KUSEG");
  check(psx_read_half(0xBF000006) == 0x1234, "pool half");
  check(psx_read_word(0x9F000010) == 0xFFFFFFFF, "word reaching past the handed-out end");
  check(psx_read_half(0x9F000010) == 0xFFFFFFFF, "half reaching past the handed-out end");
  check(psx_read_byte(0x9F000010) == 0, "last handed-out byte, zeroed");
  psx_write_word(0x9F000010, 0xFFFFFFFF);
  check(psx_read_byte(0x9F000010) == 0, "a store reaching past the handed-out end is dropped");
  check(psx_mod_memory_alloc(2, 4096) == 0x9F001000, "(2, 4096) rounds up");
  check(psx_read_word(0x9F001000) == 0xFFFFFFFF, "word beyond the handed-out end");
  check(psx_mod_memory_alloc(0x100000, 1) == 0, "too large");
  check(psx_mod_memory_alloc(0x100000 - 0x1002, 1) == 0x9F001002, "exact fit");
  check(psx_mod_memory_alloc(1, 1) == 0, "full");
  psx_write_byte(0x9F0FFFFF, 0xAB);
  check(psx_read_byte(0x9F0FFFFF) == 0xAB, "last pool byte");
  check(psx_read_word(0x9F0FFFFD) == 0xFFFFFFFF, "word past the pool end");

  check(psx_mod_gpu_dma_resolve_address(0x80F00000) == 0x100000, "resolve before allocation");
  check(psx_read_word(0x80F00000) == 0, "GPU-DMA pool unallocated");
  check(psx_mod_gpu_dma_memory_alloc(4, 4) == 0x80F00000, "GPU-DMA pool first");
  check(psx_mod_gpu_dma_resolve_address(0x80F00000) == 0xF00000, "resolve inside");
  check(psx_mod_gpu_dma_resolve_address(0x80F00002) == 0xF00000, "resolve aligns down");
  check(psx_mod_gpu_dma_resolve_address(0x80F00004) == 0x100004, "resolve past the handed-out end");
  psx_write_word(0x80F00000, 0xCAFE0001);
  check(psx_read_word(0x00F00000) == 0xCAFE0001, "GPU-DMA pool word through KUSEG");
  check(psx_read_word(0x1FF00000) == 0xCAFE0001, "every address whose low 24 bits reach 0xF00000");
  check(psx_read_word(0x80000000) == 0, "RAM untouched");
  check(psx_mod_gpu_dma_memory_alloc(8, 8) == 0x80F00008, "GPU-DMA pool second");
  check(psx_read_word(0x80F00008) == 0, "handed-out bytes are zeroed");
  std::fprintf(stderr, "%s\n", fails.c_str());
  return fails.empty() ? 0 : 1;
}

TEST(MemoryPools, BumpAllocationFromAFreshPool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(mod_pool_results()), testing::ExitedWithCode(0), "");
}

// --- BIOS load --------------------------------------------------------------------

TEST(MemoryBios, ChecksumIsTheWrapAroundWordSum) {
  kvtest::TempDir dir;
  struct Case {
    const char* what;
    size_t size;
    uint8_t fill;
    uint32_t expect;
  } cases[] = {
      {"all zero", kBiosSize, 0x00, 0},
      {"all ones", kBiosSize, 0xFF, 0xFFFE0000},  // 131072 x 0xFFFFFFFF
      {"longer file: first 512 KiB", kBiosSize + 100, 0x01, 0x00020000u * 0x01010101u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img(c.size, c.fill);
    write_file(dir / "b.bin", img);
    memory_init((dir / "b.bin").c_str());
    EXPECT_EQ(memory_get_bios_checksum(), c.expect);
  }
  std::vector<uint8_t> img(kBiosSize, 0);
  img[0] = 0x78;
  img[1] = 0x56;
  img[kBiosSize - 1] = 0x80;
  write_file(dir / "b.bin", img);
  memory_init((dir / "b.bin").c_str());
  EXPECT_EQ(memory_get_bios_checksum(), 0x80005678u);
  EXPECT_EQ(psx_read_word(0xBFC7FFFC), 0x80000000u);
}

TEST(MemoryBios, ShortOrMissingFileStopsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's files
  kvtest::TempDir dir;
  const std::string shortp = (dir / "short.bin").string();
  write_file(shortp, std::vector<uint8_t>(kBiosSize - 1, 0));
  EXPECT_EXIT(memory_init(shortp.c_str()), testing::ExitedWithCode(1),
              "FATAL: BIOS file " + shortp + " is 524287 bytes \\(expected 524288\\)");
  const std::string missing = (dir / "missing.bin").string();
  EXPECT_EXIT(memory_init(missing.c_str()), testing::ExitedWithCode(1), "FATAL: cannot open BIOS file: " + missing);
  const std::string empty = (dir / "empty.bin").string();
  write_file(empty, {});
  EXPECT_EXIT(memory_init(empty.c_str()), testing::ExitedWithCode(1),
              "FATAL: BIOS file " + empty + " is 0 bytes \\(expected 524288\\)");
}

// Under AddressSanitizer an access just past (or before) guest RAM, the
// scratchpad or the BIOS ROM is reported: each region has poisoned memory on
// both sides, and its own bytes are not poisoned.
TEST(GuestMemory, EachRegionHasPoisonedMemoryOnBothSides) {
#ifdef KV_TEST_ASAN
  const struct {
    const char* name;
    uint8_t* start;
    size_t size;
  } regions[] = {
      {"RAM", g_psx_ram, sizeof g_psx_ram},
      {"scratchpad", memory_get_scratchpad_ptr(), 0x400},
      {"BIOS ROM", g_psx_bios_rom, sizeof g_psx_bios_rom},
  };
  for (const auto& r : regions) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(__asan_address_is_poisoned(r.start - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(r.start + r.size));
    EXPECT_TRUE(__asan_address_is_poisoned(r.start + r.size + 4096));
    EXPECT_EQ(__asan_region_is_poisoned(r.start, r.size), nullptr);
  }
#else
  GTEST_SKIP() << "a build without AddressSanitizer";
#endif
}

}  // namespace
