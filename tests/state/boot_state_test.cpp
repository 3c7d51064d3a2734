// The state container: the header check and its reasons, section encoding,
// the heap sink, round trips through buffers and files, the all-or-nothing
// load (wrong sizes, missing sections, a device refusing its section, the
// checksum trailer) and the incremental VRAM mirror of raw snapshots.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container_edit.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "devices/gte.h"
#include "devices/sio.h"
#include "digest_set.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "render/gpu_render.h"
#include "state/boot_state.h"
#include "state_machine.h"
#include "support/flush_record.h"
#include "support/bios_machine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;

constexpr uint32_t kEntry = 0x80010000u;

// Nine 32-bit words, 36 bytes, in the order that set_field() indexes: magic, version, BIOS
// checksum, entry, codegen hash, ABI tag, codegen version, section count, reserved. The section
// count is only declared; no section follows.
std::vector<uint8_t> valid_header(uint32_t bios, uint32_t sections = 16) {
  std::vector<uint8_t> h;
  for (uint32_t v : {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, bios, kEntry, boot_state_codegen_hash(),
                     BOOT_STATE_ABI_TAG, BOOT_STATE_CODEGEN_VER, sections, 0u})
    wr32(h, v);
  return h;
}

// Overwrites one header word, lowest byte first: field 3 covers bytes 12 to 15. The buffer must
// already hold that word.
void set_field(std::vector<uint8_t>& h, int field, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[4 * field + i] = uint8_t(v >> (8 * i));
}

// ---- Header check ---------------------------------------------------------------

struct CheckCase {
  const char* name;
  int field;       // -1: none changed
  uint32_t value;  // the file's value for that field
  // Empty means the header is accepted; null means the text depends on the build and is put
  // together in the loop.
  const char* reason;
};

TEST(BootStateCheck, OneReasonPerMismatchedField) {
  const uint32_t bios = 0x1234ABCDu;
  const CheckCase cases[] = {
      {"valid", -1, 0, ""},
      {"magic", 0, 0xDEADBEEFu, "magic=DEADBEEF(want 50535842)"},
      {"version", 1, 4, "version=4(want 5..5)"},
      {"bios", 2, 0x11111111u, "bios=11111111(want 1234ABCD)"},
      {"entry", 3, 0x80020000u, "entry=80020000(want 80010000)"},
      {"codegen_hash", 4, ~boot_state_codegen_hash(), nullptr},
      {"abi_tag", 5, 20, "abi_tag=20(want 21)"},
      {"codegen_ver", 6, 9, "codegen_ver=9(want 10)"},
      {"section count is not checked", 7, 3, ""},
      {"reserved is not checked", 8, 7, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> h = valid_header(bios);
    if (c.field >= 0) set_field(h, c.field, c.value);
    char reason[256];
    const int ok = boot_state_check_buffer(h.data(), h.size(), bios, kEntry, reason, sizeof reason);
    std::string want;
    if (c.reason) {
      want = c.reason;
    } else {
      // The hash is known only at run time. Its complement differs from it in each bit, so the
      // case is a mismatch whatever the hash is.
      char t[64];
      std::snprintf(t, sizeof t, "codegen_hash=%08X(want %08X)", ~boot_state_codegen_hash(),
                    boot_state_codegen_hash());
      want = t;
    }
    EXPECT_EQ(ok, want.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(std::string(reason), want) << c.name;
    EXPECT_EQ(boot_state_check_buffer(h.data(), h.size(), bios, kEntry, nullptr, 0), ok)
        << c.name << ": the result does not depend on the reason buffer";
  }
}

TEST(BootStateCheck, WrongMagicAndEntryGiveExactlyTwoReasons) {
  std::vector<uint8_t> h = valid_header(7);
  set_field(h, 0, 0x01020304u);
  // Fields 0 and 3 are wrong while 1 and 2 are right: the reasons come in field order, joined by a
  // comma with no space.
  set_field(h, 3, 0x80099990u);
  char reason[256];
  EXPECT_EQ(boot_state_check_buffer(h.data(), h.size(), 7, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "magic=01020304(want 50535842),entry=80099990(want 80010000)");
}

TEST(BootStateCheck, SizeRejectsComeFirst) {
  // Not empty at the start, so a reject that writes no reason would show.
  char reason[64] = "stale";
  const std::vector<uint8_t> h = valid_header(7);
  EXPECT_EQ(boot_state_check_buffer(h.data(), 35, 7, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing_or_truncated");
  EXPECT_EQ(boot_state_check_buffer(nullptr, 100, 7, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing_or_truncated");
  // A valid header padded with zeros: size is the only thing left to refuse, and at one byte less
  // the same buffer passes.
  std::vector<uint8_t> big(BOOT_STATE_MAX_BYTES + 1);
  std::copy(h.begin(), h.end(), big.begin());
  EXPECT_EQ(boot_state_check_buffer(big.data(), big.size(), 7, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "too_large");
  EXPECT_EQ(boot_state_check_buffer(big.data(), BOOT_STATE_MAX_BYTES, 7, kEntry, reason, sizeof reason), 1)
      << "exactly 64 MiB is allowed";
}

TEST(BootStateCheck, ReasonsAreCutToTheBuffer) {
  std::vector<uint8_t> h = valid_header(7);
  set_field(h, 0, 0);
  // Nine characters and the terminator fit, which cuts the reason inside the eight digits of the
  // magic.
  char reason[10];
  EXPECT_EQ(boot_state_check_buffer(h.data(), h.size(), 7, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "magic=000");
}

// ---- Sections and sinks -----------------------------------------------------------

struct EncodingCase {
  uint64_t len;
  int raw_sink;
  uint32_t encoding;
};

TEST(BootStateSections, CompressedFrom256BytesUnlessTheSinkIsRaw) {
  // The limit is 256 bytes: 255 stays raw and 256 is deflated. A raw sink leaves the 256 bytes
  // unencoded too.
  const EncodingCase cases[] = {{0, 0, 0}, {255, 0, 0}, {256, 0, 1}, {4096, 0, 1}, {255, 1, 0}, {256, 1, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.len);
    // Each value repeats for about nine bytes, so there is something to compress, yet the bytes
    // are not all equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 / 64);
    BootStateSink sink;
    sink.raw = c.raw_sink;
    ASSERT_EQ(write_section(&sink, 0x1234, bytes.data(), bytes.size()), 1);
    ASSERT_GE(sink.used, 16u);
    const uint8_t* d = sink.data;
    EXPECT_EQ(rd32(d), 0x34u) << "the type is stored as its low 8 bits";
    EXPECT_EQ(rd32(d + 4), c.encoding) << c.len << " raw=" << c.raw_sink;
    // Section header: type, encoding, then a 64-bit size of the stored payload as two words, low
    // one first.
    const uint64_t size = uint64_t(rd32(d + 8)) | uint64_t(rd32(d + 12)) << 32;
    EXPECT_EQ(sink.used, 16 + size);
    if (c.encoding == 0) {
      ASSERT_EQ(size, c.len);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), d + 16));
    } else {
      ASSERT_GE(size, 4u);
      EXPECT_EQ(rd32(d + 16), c.len) << "the raw length leads the stream";
      // Encoded payload: four bytes of raw length, then the zlib stream at 16 + 4 = 20, which is
      // why its length is size - 4.
      std::vector<uint8_t> back(c.len);
      uLongf n = uLongf(c.len);
      ASSERT_EQ(uncompress(back.data(), &n, d + 20, uLong(size - 4)), Z_OK);
      EXPECT_EQ(back, bytes);
    }
    std::free(sink.data);
  }
}

TEST(BootStateSections, HeapSinkDoublesFrom256KiB) {
  BootStateSink sink;
  // Two chunks make 200 KiB and fit the first 256; the third makes 300 and doubles it. Adding 3
  // MiB gives 3372 KiB, reached from 512 by way of 1, 2 and 4 MiB.
  std::vector<uint8_t> chunk(100 << 10, 0xAB);
  ASSERT_EQ(bs_write(&sink, chunk.data(), chunk.size()), 1);
  EXPECT_EQ(sink.capacity, 256u << 10);
  ASSERT_EQ(bs_write(&sink, chunk.data(), chunk.size()), 1);
  EXPECT_EQ(sink.capacity, 256u << 10);
  ASSERT_EQ(bs_write(&sink, chunk.data(), chunk.size()), 1);
  EXPECT_EQ(sink.capacity, 512u << 10);
  std::vector<uint8_t> big(3 << 20, 0xCD);
  ASSERT_EQ(bs_write(&sink, big.data(), big.size()), 1);
  EXPECT_EQ(sink.capacity, 4u << 20) << "doubled until it fits";
  EXPECT_EQ(sink.used, 3 * chunk.size() + big.size());
  EXPECT_EQ(sink.data[sink.used - 1], 0xCD);
  EXPECT_EQ(bs_write(&sink, nullptr, 0), 1);
  EXPECT_EQ(bs_write(&sink, nullptr, 1), 0);
  std::free(sink.data);
}

TEST(BootStateSections, TimersLayoutIsPacked) {
  const uint16_t count[3] = {0x1111, 0x2222, 0x3333};
  const uint32_t mode[3] = {0x44, 0x55, 0x66};
  const uint16_t target[3] = {0x7777, 0x8888, 0x9999};
  const uint32_t toggle[3] = {1, 0, 1};
  const uint32_t frac[3] = {3, 5, 7};
  // The timers are globals: reset before and after, so no value leaks in from another test or out
  // of this one.
  timers_init();
  timers_set_snapshot(count, mode, target, toggle, frac);
  uint8_t t[48];
  boot_state_pack_timers(t);
  // Counts start at 0, modes at 6, targets at 18, toggles at 24 and leftovers at 36, three of
  // each. The 32-bit modes follow the 16-bit counts without padding, so they are unaligned.
  EXPECT_EQ(t[0] | t[1] << 8, 0x1111);
  EXPECT_EQ(t[4] | t[5] << 8, 0x3333);
  EXPECT_EQ(rd32(t + 6), 0x44u);
  EXPECT_EQ(rd32(t + 14), 0x66u);
  EXPECT_EQ(t[18] | t[19] << 8, 0x7777);
  EXPECT_EQ(rd32(t + 24), 1u);
  EXPECT_EQ(rd32(t + 36), 3u);
  EXPECT_EQ(rd32(t + 44), 7u);
  timers_init();
}

// ---- The machine ------------------------------------------------------------------

class BootStateMachine : public StateMachineTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp() returns only from there; the macro stops this one
    // too.
    ASSERT_NO_FATAL_FAILURE(StateMachineTest::SetUp());
    bios_ = memory_get_bios_checksum();
    // Tracking and the mirror are globals. With the mirror emptied here, the first raw save of a
    // test has to copy VRAM whole.
    gpu_vram_dirty_set_tracking(0);
    boot_state_vram_mirror_reset();
    // A recognisable state.
    for (int i = 1; i < 32; ++i) ctx_.gpr[i] = 0x01010101u * uint32_t(i);
    // Values unlike those scribble() leaves behind, so a part that a load skips shows up.
    ctx_.pc = 0x80012340u;
    ctx_.hi = 0xAAAA5555u;
    ctx_.gte_data[3] = 0x1234;
    ram()[0x12345] = 0x5A;
    memory_get_scratchpad_ptr()[17] = 0x77;
    psx_cycle_count = 123456789;
    i_stat = 0x5;
    i_mask = 0xD;
    interrupts_set_cycles_since_vblank(4321);
    gr_vram_write(100, 200, 0x7C1F);
    spu_get_ram_ptr()[0x1000] = 0x33;
    gte_canonicalize_cpu_state(&ctx_);  // as the GTE keeps its registers
  }
  void TearDown() override {
    gpu_vram_dirty_set_tracking(0);
    StateMachineTest::TearDown();
  }

  static uint8_t* ram() { return memory_get_ram_ptr(); }

  // Returns a container as a vector. Either save hands over a block from the C heap, which is
  // copied and then freed here.
  std::vector<uint8_t> save(bool raw) {
    uint8_t* p = nullptr;
    size_t n = 0;
    const int ok = raw ? boot_state_save_buffer_raw(&ctx_, bios_, kEntry, &p, &n)
                       : boot_state_save_buffer(&ctx_, bios_, kEntry, &p, &n);
    EXPECT_EQ(ok, 1);
    std::vector<uint8_t> v(p, p + n);
    std::free(p);
    return v;
  }

  // Changes something in every part the container covers.
  void scribble() {
    // Flipped rather than set, so the values change from any start. A second scribble() with no
    // load between flips the registers and the RAM byte back, but pc, clock and interrupt values
    // stay unlike the saved ones.
    for (int i = 1; i < 32; ++i) ctx_.gpr[i] = ~ctx_.gpr[i];
    ctx_.pc = 0;
    ctx_.gte_data[3] = 0;
    ram()[0x12345] ^= 0xFF;
    memory_get_scratchpad_ptr()[17] = 0;
    psx_cycle_count += 1000;
    i_stat = 0;
    i_mask = 0;
    interrupts_set_cycles_since_vblank(1);
    gr_vram_write(100, 200, 0);
    spu_get_ram_ptr()[0x1000] = 0;
    timers_write(0x1F801100, 0x99);
  }

  int load(const std::vector<uint8_t>& b) { return boot_state_load_buffer(b.data(), b.size(), bios_, kEntry, &ctx_); }

  uint32_t bios_ = 0;
};

TEST_F(BootStateMachine, RoundTripsThroughBothBuffersAndAFile) {
  // Taken before any save: the state that each way of loading has to bring back.
  const DigestSet want = all_digests(ctx_);
  const std::vector<uint8_t> compressed = save(false);
  const std::vector<uint8_t> raw = save(true);
  EXPECT_LT(compressed.size(), raw.size());
  EXPECT_GT(raw.size(), (2u << 20) + (1u << 20) + (512u << 10)) << "RAM, VRAM and SPU RAM stored as they are";
  TempDir dir;
  const std::string path = (dir / "a.pst").string();
  ASSERT_EQ(boot_state_save(&ctx_, bios_, kEntry, path.c_str()), 1);
  // The save writes to the .tmp name and renames it, so nothing may remain there.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  struct Way {
    const char* name;
    std::function<int()> load;
  };
  const Way ways[] = {
      {"compressed buffer", [&] { return load(compressed); }},
      {"raw buffer", [&] { return load(raw); }},
      {"file", [&] { return boot_state_load(path.c_str(), bios_, kEntry, &ctx_); }},
  };
  for (const auto& w : ways) {
    scribble();
    // Without this, a scribble() that changed nothing would let a load that does nothing pass.
    ASSERT_NE(digest_diff(all_digests(ctx_), want), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.load(), 1) << w.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: load_timing read=0.0 inflate="), std::string::npos) << err;
    EXPECT_EQ(digest_diff(all_digests(ctx_), want), "") << w.name;
    EXPECT_EQ(ram()[0x12345], 0x5A);
    EXPECT_EQ(psx_cycle_count, 123456789u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 4321u);
    EXPECT_EQ(gr_vram_read(100, 200), 0x7C1F);
  }
}

TEST_F(BootStateMachine, SectionsComeInTheirOrderWithTheirSizes) {
  const std::vector<uint8_t> raw = save(true);
  const EditContainer c = split_container(raw.data(), raw.size());
  // Type 14, the map of dirty rows, goes last, after types 15 and 16.
  const uint32_t order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
  ASSERT_EQ(c.sections.size(), std::size(order));
  for (size_t i = 0; i < c.sections.size(); ++i) {
    EXPECT_EQ(c.sections[i].type, order[i]);
    EXPECT_EQ(c.sections[i].encoding, 0u);
  }
  // Sizes follow from the contents: 4 holds status, mask and cycles since vblank, 6 holds three
  // 64-bit cycle counts, 14 one bit for each of 512 rows. Types 7, 11 and 15 are left out.
  const std::pair<uint32_t, size_t> sizes[] = {{1, 580},     {2, 2u << 20},  {3, 1024}, {4, 12},
                                               {5, 48},      {6, 24},        {8, 1u << 20},
                                               {9, 3132},    {10, 512u << 10}, {12, 249},
                                               {13, sio_snapshot_bytes()}, {16, 4096}, {14, 64}};
  EditContainer e = c;
  for (const auto& [type, size] : sizes) EXPECT_EQ(e.find(type)->payload.size(), size) << "type " << type;
  EXPECT_TRUE(c.tail.empty()) << "raw snapshots carry no trailer";
  const std::vector<uint8_t> stored = save(false);
  const EditContainer s = split_container(stored.data(), stored.size());
  // The trailer is a tag and a CRC-32 over everything before it, header included.
  ASSERT_EQ(s.tail.size(), 8u);
  EXPECT_EQ(rd32(s.tail.data()), BOOT_STATE_TRAILER_TAG);
  EXPECT_EQ(rd32(s.tail.data() + 4), crc32_compute(stored.data(), stored.size() - 8));
}

// A container edited section by section: what the load must make of it.
struct EditCase {
  const char* name;
  std::function<void(EditContainer&)> edit;
  // 1 when the load must succeed; 0 when it must fail and leave the machine as it was.
  int loads;
};

TEST_F(BootStateMachine, EditedContainers) {
  // A raw save, because it has no checksum: in a compressed one an edit would be refused for its
  // checksum before the section checks are reached.
  const std::vector<uint8_t> raw = save(true);
  // Sections with an older, shorter form take exact lengths: interrupts 8 or 12 bytes, the clock 8
  // or 24. So 10 and 16 fall between two valid forms and are refused.
  const EditCase cases[] = {
      {"unchanged", [](EditContainer&) {}, 1},
      {"unknown types are skipped",
       [](EditContainer& c) {
         for (uint32_t t : {0u, 17u, 31u, 40u}) c.sections.push_back({t, 0, std::vector<uint8_t>(5, 1)});
       },
       1},
      {"the icache section is optional",
       [](EditContainer& c) { std::erase_if(c.sections, [](auto& s) { return s.type == 16; }); }, 1},
      {"bytes after the last section are ignored", [](EditContainer& c) { c.tail.assign(13, 0xEE); }, 1},
      {"the timers section missing",
       [](EditContainer& c) { std::erase_if(c.sections, [](auto& s) { return s.type == 5; }); }, 0},
      {"the MDEC section missing",
       [](EditContainer& c) { std::erase_if(c.sections, [](auto& s) { return s.type == 15; }); }, 0},
      {"RAM one byte short", [](EditContainer& c) { c.find(2)->payload.pop_back(); }, 0},
      {"interrupts of 10 bytes", [](EditContainer& c) { c.find(4)->payload.resize(10); }, 0},
      {"a clock of 16 bytes", [](EditContainer& c) { c.find(6)->payload.resize(16); }, 0},
      {"devices synced past the clock",
       [](EditContainer& c) {
         // The second 64-bit value is the cycle the devices have reached. One past the clock would
         // put them ahead of the CPU.
         auto& p = c.find(6)->payload;
         const uint64_t clock = rd64(p.data());
         for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t((clock + 1) >> (8 * i));
       },
       0},
      {"a dirty map of 63 bytes", [](EditContainer& c) { c.find(14)->payload.resize(63); }, 0},
      {"an unknown encoding", [](EditContainer& c) { c.find(3)->encoding = 2; }, 0},
      {"a compressed section that does not inflate",
       [](EditContainer& c) {
         // The length word is 0x400, the 1024 bytes a scratchpad section has, so only the three
         // bytes of stream after it are wrong.
         auto& p = c.find(3)->payload;
         c.find(3)->encoding = 1;
         p.assign({0, 4, 0, 0, 1, 2, 3});
       },
       0},
      // Applied after RAM, clock and CPU: the undo copy must put them back.
      {"the GPU refuses its section", [](EditContainer& c) { c.find(7)->payload.resize(5); }, 0},
      {"the serial port refuses its section", [](EditContainer& c) { c.find(13)->payload.resize(3); }, 0},
      // Bounded like every device section: a line the controller does not
      // have, a timer mode past its bits, a leftover past the divider.
      {"an interrupt line past the eleven", [](EditContainer& c) { c.find(4)->payload[1] |= 0x08; }, 0},
      {"a timer mode past its bits", [](EditContainer& c) { c.find(5)->payload[6 + 1] |= 0x20; }, 0},
      {"a timer leftover past its divider",
       [](EditContainer& c) {
         auto& p = c.find(5)->payload;
         for (int i = 0; i < 4; ++i) p[36 + i] = 0xFF;  // counter 0: the system clock, divider 1
         p[6] = p[7] = 0;
       },
       0},
  };
  for (const auto& c : cases) {
    // Split anew for each case, so edits do not add up.
    EditContainer e = split_container(raw.data(), raw.size());
    c.edit(e);
    const std::vector<uint8_t> edited = join_container(e, false);
    scribble();
    // Taken after scribble(): a refused load must leave the current state, not the saved one.
    const DigestSet before = all_digests(ctx_);
    const CPUState ctx_before = ctx_;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(edited), c.loads) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.loads) continue;
    EXPECT_EQ(digest_diff(all_digests(ctx_), before), "") << c.name << ": a refused load changes nothing";
    EXPECT_EQ(std::memcmp(&ctx_, &ctx_before, PSX_CPU_SECTION_BYTES), 0) << c.name;
    // A refusal prints its reason and not the timing line, which belongs to a load that went
    // through.
    EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("load_timing"), std::string::npos) << c.name;
  }
}

TEST_F(BootStateMachine, OlderInterruptsSectionLoadsWithNoCyclesSinceVblank) {
  const std::vector<uint8_t> raw = save(true);
  EditContainer e = split_container(raw.data(), raw.size());
  // Eight bytes hold status and mask alone. scribble() sets the cycles to 1, so the 0 read below
  // comes from the load.
  e.find(4)->payload.resize(8);
  scribble();
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(join_container(e, false)), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(i_stat, 0x5u);
  EXPECT_EQ(i_mask, 0xDu);
  EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

// The devices run behind the clock up to the next service point; a state
// keeps that horizon, so the devices catch up after the load over the same
// cycles as they would have without it. The older clock section holds the
// clock alone and the devices count as synced at it.
TEST_F(BootStateMachine, ClockSectionKeepsTheDevicesHorizon) {
  psx_cycle_count = 123456789;
  // Brings the devices up to the clock, which fixes both ends of the horizon: the cycle reached
  // and the next one due.
  psx_devices_service_to_now();
  const uint64_t synced = psx_devices_synced_cycle();
  const uint64_t next = psx_next_service_cycle;
  // The gap has to exceed one cycle, or next - 1 would equal synced and the two cases could not be
  // told apart.
  ASSERT_GT(next, synced + 1);
  psx_cycle_count = next - 1;  // charged, the service not yet due
  const std::vector<uint8_t> raw = save(true);
  EditContainer older = split_container(raw.data(), raw.size());
  older.find(6)->payload.resize(8);
  struct Way {
    const char* name;
    std::vector<uint8_t> bytes;
    // What each form must give back. The clock alone sets synced to the clock, next - 1, and
    // leaves the next service at 0, a cycle already past.
    uint64_t synced, next;
  } ways[] = {{"the clock with its horizon", raw, synced, next},
              {"the clock alone", join_container(older, false), next - 1, 0}};
  for (const auto& w : ways) {
    scribble();
    // Moves the live horizon along with the changed clock, so the saved one can come only from the
    // container.
    psx_devices_service_to_now();
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(w.bytes), 1) << w.name;
    testing::internal::GetCapturedStderr();
    psx_cycles_resync_after_restore(&ctx_);
    EXPECT_EQ(psx_cycle_count, next - 1) << w.name;
    EXPECT_EQ(psx_devices_synced_cycle(), w.synced) << w.name;
    EXPECT_EQ(psx_next_service_cycle, w.next) << w.name;
  }
}

// The CPU's timing (multiplier and GTE readiness, the load-delay tracker)
// goes into the CPU section and survives the resync after the load; a value
// waiting in the interpreter's load latch is stored in its register, as the
// poll point commits it before the resume pc runs. The older 524-byte
// section loads and the resync resets the timing as before.
TEST_F(BootStateMachine, CpuSectionKeepsTheTimingAndTheLatchedLoad) {
  psx_devices_service_to_now();
  // Both units are still busy at the save: readiness lies 30 and 7 cycles ahead.
  ctx_.muldiv_ready_cycle = psx_cycle_count + 30;
  ctx_.gte_ready_cycle = psx_cycle_count + 7;
  ctx_.delay[5] = 3;
  ctx_.slot = 5;
  ctx_.prev_slot = 9;
  ctx_.pending_load_reg = 6;
  ctx_.pending_latency = 4;
  // A load of 0xCAFEF00D into register 8 that is latched but not yet stored.
  g_ld_pend_armed = true;
  g_ld_pend_age = 1;
  g_ld_pend_rt = 8;
  g_ld_pend_val = 0xCAFEF00Du;
  const std::vector<uint8_t> raw = save(true);
  // Cleared by hand, so register 8 can get the value only from the container.
  g_ld_pend_armed = false;
  g_ld_pend_age = 0;
  const CPUState want = ctx_;
  EditContainer older = split_container(raw.data(), raw.size());
  // 524 bytes end where the timing begins; the registers, with the latched value already in, lie
  // before.
  older.find(1)->payload.resize(524);
  for (const bool with_timing : {true, false}) {
    scribble();
    // scribble() does not touch the timing, so it is changed here.
    ctx_.delay[5] = 0;
    ctx_.slot = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(with_timing ? raw : join_container(older, false)), 1);
    testing::internal::GetCapturedStderr();
    psx_cycles_resync_after_restore(&ctx_);
    EXPECT_EQ(ctx_.gpr[8], 0xCAFEF00Du) << "the latched load in its register";
    EXPECT_FALSE(g_ld_pend_armed);
    if (with_timing) {
      EXPECT_EQ(ctx_.muldiv_ready_cycle, want.muldiv_ready_cycle);
      EXPECT_EQ(ctx_.gte_ready_cycle, want.gte_ready_cycle);
      EXPECT_EQ(ctx_.delay[5], 3);
      EXPECT_EQ(ctx_.slot, 5);
      EXPECT_EQ(ctx_.prev_slot, 9);
      EXPECT_EQ(ctx_.pending_load_reg, 6);
      EXPECT_EQ(ctx_.pending_latency, 4);
    } else {
      EXPECT_EQ(ctx_.muldiv_ready_cycle, psx_cycle_count);
      EXPECT_EQ(ctx_.slot, 0);
      EXPECT_EQ(ctx_.pending_load_reg, PSX_NO_REG);
    }
  }
  // A readiness far past the clock, or a tracker index past the sink, is refused.
  for (const size_t at : {size_t(524), size_t(524 + 16 + 33)}) {
    EditContainer e = split_container(raw.data(), raw.size());
    // At 524 lies the multiplier's 64-bit ready cycle; its fourth byte set to 0x7F moves it some
    // two thousand million cycles ahead. The other offset skips two 8-byte ready cycles and 33
    // bytes and reaches a tracker index, which becomes 127.
    e.find(1)->payload[at + (at == 524 ? 3 : 0)] = 0x7F;
    scribble();
    const DigestSet before = all_digests(ctx_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(join_container(e, false)), 0) << at;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CPU timing out of range"), std::string::npos) << err;
    EXPECT_EQ(digest_diff(all_digests(ctx_), before), "");
  }
}

TEST_F(BootStateMachine, HeaderOnlyContainersFailAndChangeNothing) {
  for (uint32_t count : {0u, 16u}) {
    // The header is valid, so these pass the header check and fail on their sections. With 16
    // declared, the data ends where the first should start; with 0, the first required type is
    // missing.
    const std::vector<uint8_t> h = valid_header(bios_, count);
    const DigestSet before = all_digests(ctx_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(h), 0) << count << " sections declared";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(digest_diff(all_digests(ctx_), before), "");
    if (count == 0) {
      EXPECT_NE(err.find("section 1 missing"), std::string::npos) << err;
    }
  }
}

TEST_F(BootStateMachine, HeaderRejectIsPrintedWithItsReasons) {
  std::vector<uint8_t> b = save(false);
  testing::internal::CaptureStderr();
  // The caller asks for another BIOS: the reason names the file's value first and the wanted one
  // second.
  EXPECT_EQ(boot_state_load_buffer(b.data(), b.size(), bios_ + 1, kEntry, &ctx_), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  char want[96];
  std::snprintf(want, sizeof want, "boot_state: reject — bios=%08X(want %08X)\n", bios_, bios_ + 1);
  EXPECT_EQ(err, want);
}

TEST_F(BootStateMachine, ChecksumCatchesAFlippedByteInARawSection) {
  std::vector<uint8_t> stored = save(false);
  EditContainer c = split_container(stored.data(), stored.size());
  // The interrupts section is small, hence stored raw: find its payload.
  size_t pos = BOOT_STATE_HEADER_BYTES;
  for (const auto& s : c.sections) {
    if (s.type == 4) break;
    // A section takes 16 header bytes and its payload as stored, so the sum is the offset of the
    // next.
    pos += 16 + s.payload.size();
  }
  ASSERT_EQ(c.find(4)->encoding, 0u);
  // Flips bit 16 of the status word. The section's own bounds would refuse that too; the message
  // below shows that the checksum is tested first.
  stored[pos + 16 + 2] ^= 0x01;
  scribble();
  const DigestSet before = all_digests(ctx_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(stored), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "boot_state: reject — checksum\n");
  EXPECT_EQ(digest_diff(all_digests(ctx_), before), "");
}

TEST_F(BootStateMachine, FileLoadRejects) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_load((dir / "none.pst").c_str(), bios_, kEntry, &ctx_), 0);
  EXPECT_EQ(boot_state_load(nullptr, bios_, kEntry, &ctx_), 0);
  {
    // The stream is a temporary, closed at the end of the statement, so the four bytes are in the
    // file before the load.
    std::ofstream((dir / "short.pst").string(), std::ios::binary) << "BXSP";
  }
  EXPECT_EQ(boot_state_load((dir / "short.pst").c_str(), bios_, kEntry, &ctx_), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boot_state: reject — missing " + (dir / "none.pst").string() + "\n"), std::string::npos);
  EXPECT_NE(err.find("boot_state: reject — missing (null)\n"), std::string::npos);
  EXPECT_NE(err.find("boot_state: reject — bad size 4 for "), std::string::npos);
}

TEST_F(BootStateMachine, FailedFileSaveLeavesTheOldFile) {
  TempDir dir;
  const std::string path = (dir / "slot.pst").string();
  ASSERT_EQ(boot_state_save(&ctx_, bios_, kEntry, path.c_str()), 1);
  // The old file's size shows that the failed save neither replaced nor cut it.
  const auto size = std::filesystem::file_size(path);
  std::filesystem::create_directory(path + ".tmp");  // the temporary cannot be opened
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_save(&ctx_, bios_, kEntry, path.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

// The boot capture reaches the disk before its rename, and the rename too.
TEST_F(BootStateMachine, BootCaptureIsFlushedWithItsFolder) {
  TempDir dir;
  const std::string path = (dir / "boot.pst").string();
  FlushRecord flushed;
  boot_state_set_capture(path.c_str(), bios_, kEntry);
  boot_state_trigger_capture(&ctx_);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(flushed.saw_store(path));
}

TEST_F(BootStateMachine, BootCaptureIsWrittenOnce) {
  TempDir dir;
  const std::string path = (dir / "boot.pst").string();
  boot_state_trigger_capture(&ctx_);  // disarmed: nothing
  boot_state_set_capture(path.c_str(), bios_, kEntry);
  boot_state_trigger_capture(&ctx_);
  ASSERT_TRUE(std::filesystem::exists(path));
  // Removed, so that a second capture would be noticed by the file coming back.
  std::filesystem::remove(path);
  boot_state_trigger_capture(&ctx_);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the capture is taken once";
  scribble();
  boot_state_set_capture(path.c_str(), bios_, kEntry);
  // Changed between arming and trigger: the capture takes the state at the trigger.
  ctx_.gpr[9] = 0x99;
  boot_state_trigger_capture(&ctx_);
  ctx_.gpr[9] = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_load(path.c_str(), bios_, kEntry, &ctx_), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx_.gpr[9], 0x99u);
}

// ---- The VRAM mirror ---------------------------------------------------------------

TEST_F(BootStateMachine, RawSnapshotsCopyOnlyDirtyRows) {
  gpu_vram_dirty_set_tracking(1);
  const std::vector<uint8_t> first = save(true);
  // SetUp() emptied the mirror, so the first save has to copy 512 rows although tracking is on.
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);

  // Nothing was drawn in between, so the VRAM section comes from the mirror alone.
  const std::vector<uint8_t> second = save(true);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  auto vram_of = [](const std::vector<uint8_t>& b) {
    EditContainer c = split_container(b.data(), b.size());
    return c.find(8)->payload;
  };
  EXPECT_EQ(vram_of(first), vram_of(second));

  // One pixel in each of two rows: rows are counted, not pixels.
  gr_vram_write(5, 300, 0x1234);
  gr_vram_write(6, 301, 0x4321);
  const std::vector<uint8_t> third = save(true);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 2u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  const std::vector<uint8_t> v = vram_of(third);
  // Two bytes a pixel, 1024 pixels a row, low byte first: pixel (5, 300) starts at byte 614410.
  EXPECT_EQ(v[(300 * 1024 + 5) * 2] | v[(300 * 1024 + 5) * 2 + 1] << 8, 0x1234);
  EXPECT_EQ(v[(301 * 1024 + 6) * 2] | v[(301 * 1024 + 6) * 2 + 1] << 8, 0x4321);

  boot_state_vram_mirror_reset();
  // The reset alone sets the count to 512; no save has run since.
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  save(true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "a reset mirror is copied whole";

  // A load refreshes the mirror: the next snapshot needs no row.
  testing::internal::CaptureStderr();
  // This container dates from before the two writes, so loading it changes rows 300 and 301. The
  // mirror must take them over, or the save after it would store the rows just replaced.
  ASSERT_EQ(load(first), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vram_of(save(true)), vram_of(first));
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
}

TEST_F(BootStateMachine, VerifyCatchesAWriteTheTrackerMissed) {
  ScopedEnv verify("PSX_NET_VRAM_DIRTY_VERIFY", "1");
  if (!gpu_vram_dirty_verify_enabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  gpu_vram_dirty_set_tracking(1);
  save(true);
  gpu_get_vram()[400 * 1024 + 9] = 0x2468;  // behind the tracker's back
  testing::internal::CaptureStderr();
  // With no row marked, an incremental save would leave the old pixel in the snapshot.
  const std::vector<uint8_t> b = save(true);
  // Rows and mode printed are those of the incremental attempt; the counters afterwards describe
  // the full copy that replaced it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrovan: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1 — forcing full mirror\n");
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
  EditContainer c = split_container(b.data(), b.size());
  const std::vector<uint8_t>& v = c.find(8)->payload;
  EXPECT_EQ(v[(400 * 1024 + 9) * 2] | v[(400 * 1024 + 9) * 2 + 1] << 8, 0x2468);
}

TEST_F(BootStateMachine, CompressedSavesReadTheWholeVram) {
  gpu_vram_dirty_set_tracking(1);
  save(true);
  // A second raw save here would report 0 rows; the compressed one does not draw on the mirror.
  save(false);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
}

}  // namespace
