// The determinism digests: which part a change moves, the serial-port parts
// and their boundary checks, the SPU RAM switch and how the combined digests
// chain their parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "digest_set.h"
#include "disc/spu.h"
#include "render/gpu_render.h"
#include "state/netplay_digest.h"
#include "state_machine.h"
#include "support/bios_machine.h"
#include "support/scoped_env.h"

namespace {

using namespace kvtest;

// Checks each digest against a second computation made here: a CRC-32 over the raw snapshot
// section, over RAM, or over the words of other digests. This helper lays words out low byte
// first, so a combined digest is expected to equal the CRC of its parts' little-endian bytes in a
// fixed order. The fixture tests work on one live machine, its context in ctx_ and its devices in
// globals, while the plain tests pass in their own data. The SPU switch is held between calls, so
// tests that change its variable also ask for a reread.
uint32_t crc_of_words(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> b;
  for (uint32_t x : v)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
  return crc32_compute(b.data(), b.size());
}

TEST(NetplayDigest, CpuPartOfAZeroContextCovers408ZeroBytes) {
  const CPUState zero{};
  CoreDigestParts p;
  netplay_core_digest_parts(&zero, &p);
  // The literal pins the value itself; the comparison below uses crc32_compute on its expected
  // side too, so it alone would miss a change in that function.
  EXPECT_EQ(p.cpu, 0xCE8DA232u);
  const std::vector<uint8_t> z(408, 0);
  EXPECT_EQ(p.cpu, crc32_compute(z.data(), z.size()));
}

TEST(NetplayDigest, NullArgumentsGiveZeros) {
  CoreDigestParts p;
  // Filled with ones first, so the zeros checked below must have been written by the call.
  std::memset(&p, 0xFF, sizeof p);
  netplay_core_digest_parts(nullptr, &p);
  EXPECT_EQ(p.cpu | p.clk | p.tim | p.ram | p.dirty | p.core, 0u);
  EXPECT_EQ(netplay_core_digest(nullptr), 0u);
  EXPECT_EQ(netplay_master_digest(nullptr), 0u);
  EXPECT_EQ(netplay_sio_digest_parts(nullptr), uint32_t(sio_snapshot_bytes())) << "the section size instead";
}

using DigestMachine = StateMachineTest;

// One change to the machine and the parts it must move; every other part
// must stay.
struct ChangeCase {
  const char* name;
  std::function<void(CPUState&)> change;
  // Listed in the order digest_diff reports them, because the names are joined with commas and
  // compared as one string. An empty list means no digest may move.
  std::vector<std::string> moved;
};

TEST_F(DigestMachine, EachChangeMovesOnlyItsParts) {
  // The changes pile up on one machine and are not undone. The RAM case flips 0x1FFFFF, the last
  // byte of the 2 MiB, so a digest that stopped short would fail. The CD-ROM case adds 1 and keeps
  // two bits, so the index written differs from the one read: 3 becomes 0.
  const ChangeCase cases[] = {
      {"one RAM byte", [](CPUState&) { memory_get_ram_ptr()[0x1FFFFF] ^= 1; }, {"ram", "core", "master"}},
      {"pc", [](CPUState& c) { c.pc += 4; }, {"cpu", "core", "master"}},
      {"status register", [](CPUState& c) { c.cop0[12] ^= 0x100; }, {"cpu", "core", "master"}},
      {"a cop0 register outside 12..14", [](CPUState& c) { c.cop0[8] ^= 1; }, {}},
      {"a GTE control register", [](CPUState& c) { c.gte_ctrl[31] ^= 1; }, {"cpu", "core", "master"}},
      {"the clock", [](CPUState&) { psx_cycle_count += 1; }, {"clk", "core", "master"}},
      {"i_mask", [](CPUState&) { i_mask ^= 4; }, {"clk", "core", "master"}},
      {"an icache tag", [](CPUState&) { g_psx_icache_tv[77] ^= 0x10; }, {"clk", "core", "master"}},
      {"a timer target", [](CPUState&) { timers_write(0x1F801108, 0x1234); }, {"tim", "core", "master"}},
      {"the dirty map",
       [](CPUState&) {
         // Value 8 in word 3 is bit 3 of that word, which is bit 99 of the 512 in the map.
         uint32_t w[16] = {};
         w[3] = 8;
         dirty_ram_set_bitmap_words(w, 16);
       },
       {"dirty", "core", "master"}},
      {"the scratchpad", [](CPUState&) { memory_get_scratchpad_ptr()[1000] ^= 1; }, {"spad", "baseline_ext"}},
      {"a VRAM pixel", [](CPUState&) { gr_vram_write(1, 2, 0x7FFF); }, {"av"}},
      {"SPU RAM", [](CPUState&) { spu_get_ram_ptr()[12345] ^= 1; }, {"spu", "aux", "baseline_ext"}},
      {"the CD-ROM index register", [](CPUState&) { cdrom_write(0x1F801800, (cdrom_read(0x1F801800) + 1) & 3); },
       {"cdrom", "baseline_ext", "master"}},
  };
  for (const auto& c : cases) {
    // Taken afresh for each case, since the earlier changes are still in the machine.
    const DigestSet before = all_digests(ctx_);
    EXPECT_EQ(digest_diff(all_digests(ctx_), before), "") << "two calls on an unchanged machine agree";
    c.change(ctx_);
    std::string want;
    for (const auto& m : c.moved) want += (want.empty() ? "" : ",") + m;
    EXPECT_EQ(digest_diff(before, all_digests(ctx_)), want) << c.name;
  }
}

TEST_F(DigestMachine, CombinedDigestsChainTheirParts) {
  CoreDigestParts p;
  netplay_core_digest_parts(&ctx_, &p);
  EXPECT_EQ(p.core, crc_of_words({p.cpu, p.clk, p.tim, p.ram, p.dirty}));
  EXPECT_EQ(netplay_core_digest(&ctx_), p.core);
  EXPECT_EQ(p.ram, crc32_compute(memory_get_ram_ptr(), 2u << 20));
  // Only the drive joins the core here, which is why the scratchpad, VRAM and SPU cases above
  // leave the master digest alone.
  EXPECT_EQ(netplay_master_digest(&ctx_), crc_of_words({p.core, netplay_cdrom_digest()}));
  EXPECT_EQ(netplay_aux_digest(), crc_of_words({netplay_spu_digest(), netplay_mdec_digest()}));
  // The first word is itself a chain, so a change in SPU RAM travels from spu through aux to this
  // digest.
  EXPECT_EQ(netplay_baseline_ext_digest(),
            crc_of_words({netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(),
                          netplay_sio_digest()}));
  std::vector<uint8_t> cd(cdrom_snapshot_bytes());
  cdrom_snapshot_write(cd.data());
  EXPECT_EQ(netplay_cdrom_digest(), crc32_compute(cd.data(), cd.size())) << "the drive's section";
  std::vector<uint8_t> mdec(mdec_snapshot_bytes());
  mdec_snapshot_write(mdec.data());
  EXPECT_EQ(netplay_mdec_digest(), crc32_compute(mdec.data(), mdec.size())) << "the decoder's section";

  std::vector<uint8_t> spu(spu_snapshot_bytes());
  spu_snapshot_write(spu.data());
  EXPECT_EQ(netplay_spu_regs_digest(), crc32_compute(spu.data(), spu.size()));
  std::vector<uint8_t> chain;
  const uint32_t regs = netplay_spu_regs_digest();
  for (int i = 0; i < 4; ++i) chain.push_back(uint8_t(regs >> (8 * i)));
  // The SPU digest is one CRC over the four bytes of the register digest followed by the whole SPU
  // RAM, not a CRC of two CRCs.
  chain.insert(chain.end(), spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
  netplay_spu_regs_only_reread();
  ScopedEnv env("PSX_RB_SPU_DIG_REGS_ONLY", nullptr);
  EXPECT_EQ(netplay_spu_digest(), crc32_compute(chain.data(), chain.size()));
}

TEST_F(DigestMachine, SioDigestStopsBeforeTheTail) {
  std::vector<uint8_t> sec(sio_snapshot_bytes());
  sio_snapshot_write(sec.data());
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  // The ends are running offsets from the start of the section, so the last one must equal its
  // size. Part k covers ends[k-1] up to ends[k].
  ASSERT_EQ(ends[4], sec.size());
  EXPECT_EQ(netplay_sio_digest(), crc32_compute(sec.data(), ends[3]));
  SioDigestParts p;
  const uint32_t tail = netplay_sio_digest_parts(&p);
  EXPECT_EQ(p.r, crc32_compute(sec.data(), ends[0]));
  EXPECT_EQ(p.p, crc32_compute(sec.data() + ends[0], ends[1] - ends[0]));
  EXPECT_EQ(p.m, crc32_compute(sec.data() + ends[1], ends[2] - ends[1]));
  EXPECT_EQ(p.t, crc32_compute(sec.data() + ends[2], ends[3] - ends[2]));
  EXPECT_EQ(p.tail, crc32_compute(sec.data() + ends[3], sec.size() - ends[3]));
  // Given a place for the parts, the call returns the tail's CRC; given null it returns the
  // section size.
  EXPECT_EQ(tail, p.tail);
}

struct EndsCase {
  const char* name;
  uint32_t ends[5];
  bool zero;
};

TEST(NetplayDigest, InconsistentSioEndsGiveFiveZeros) {
  std::vector<uint8_t> sec(100);
  for (size_t i = 0; i < sec.size(); ++i) sec[i] = uint8_t(i * 13 + 1);
  // The ends 10, 30, 60, 90, 100 give parts of 10, 20, 30, 30 and 10 bytes. In the second case
  // only m has bytes, all 100, and an empty part's CRC is 0, so m alone keeps the result from
  // being all zero. In the decreasing case m would have length 20 - 30, which wraps in unsigned
  // arithmetic.
  const EndsCase cases[] = {
      {"consistent", {10, 30, 60, 90, 100}, false},
      {"empty parts are fine", {0, 0, 100, 100, 100}, false},
      {"total differs from the size", {10, 30, 60, 90, 99}, true},
      {"decreasing", {10, 30, 20, 90, 100}, true},
      {"T ends beyond the section", {10, 30, 60, 101, 100}, true},
  };
  for (const auto& c : cases) {
    SioDigestParts p;
    // A nonzero fill, so a call that returned early without clearing the parts would fail the zero
    // cases.
    std::memset(&p, 0xAB, sizeof p);
    netplay_sio_parts_of(sec.data(), sec.size(), c.ends, &p);
    const bool all_zero = (p.r | p.p | p.m | p.t | p.tail) == 0;
    EXPECT_EQ(all_zero, c.zero) << c.name;
    if (!c.zero) {
      EXPECT_EQ(p.m, crc32_compute(sec.data() + c.ends[1], c.ends[2] - c.ends[1])) << c.name;
    }
  }
}

TEST(NetplayDigest, SpuSwitchTakesExactlyOne) {
  // "11" begins with the accepted value, so a check of the first character alone would fail here.
  const std::pair<const char*, int> cases[] = {{"1", 1}, {"11", 0}, {"true", 0}, {"0", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& [v, want] : cases) EXPECT_EQ(netplay_spu_regs_only_parse(v), want) << (v ? v : "(unset)");
}

TEST_F(DigestMachine, RegsOnlyLeavesSpuRamOutOfSpuAndAux) {
  struct Case {
    const char* value;
    bool ram_counts;
  };
  for (const Case c : {Case{"1", false}, Case{"11", true}, Case{"true", true}}) {
    ScopedEnv env("PSX_RB_SPU_DIG_REGS_ONLY", c.value);
    netplay_spu_regs_only_reread();
    testing::internal::CaptureStderr();
    const uint32_t spu = netplay_spu_digest(), aux = netplay_aux_digest();
    spu_get_ram_ptr()[4096] ^= 0x40;
    // Both flags need spu and aux to agree; if only one of the two moved, both flags are false and
    // the case fails either way.
    const bool moved = netplay_spu_digest() != spu && netplay_aux_digest() != aux;
    const bool stayed = netplay_spu_digest() == spu && netplay_aux_digest() == aux;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.ram_counts ? moved : stayed) << c.value;
    const std::string notice =
        "kestrovan: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n";
    // Exact equality over several digest calls also proves the notice is not repeated.
    if (!c.ram_counts) {
      EXPECT_EQ(err, notice) << "printed once";
    }
  }
  // The loop's ScopedEnv is gone by now, so this keeps the last case's setting from carrying over
  // into later tests.
  netplay_spu_regs_only_reread();
}

}  // namespace
