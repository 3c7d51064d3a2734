// The BIOS built from source, booted by the core with the interpreting
// stand-in from the reset vector: it copies its kernel, reaches the shell at
// 0x30000, and with the boot skip goes on without it. A watching hook in
// front of BIOS HLE sees every dispatched address and ends a run by throwing
// (no frame between the dispatch loop and the hook owns a resource). Without
// the boot skip the shell runs its intro on vblank interrupts and returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "support/bios_machine.h"

namespace {

constexpr uint32_t kShellEntry = 0x30000;
constexpr uint32_t kKernelRom = 0x1E4D4;
constexpr uint32_t kKernelRam = 0x500;

using kvtest::bios_log_text;
using kvtest::kBuiltBiosPath;

struct RunEnd {
  const char* why;
};

// What the hook watches for.
struct Watch {
  uint64_t calls = 0;
  uint64_t budget = 0;                  // hook calls before giving up
  bool stop_at_shell = false;           // end the run when the shell entry is dispatched
  std::function<bool()> done;           // checked every 1024 calls
  bool shell_seen = false;
  std::vector<uint8_t> kernel_at_shell;  // RAM 0x500.. when the shell was first dispatched
};
Watch* s_watch = nullptr;
CPUState* s_ctx = nullptr;

int watch_hook(CPUState* ctx, uint32_t phys) {
  Watch& w = *s_watch;
  ++w.calls;
  if (phys == kShellEntry && !w.shell_seen) {
    w.shell_seen = true;
    const uint8_t* ram = memory_get_ram_ptr();
    w.kernel_at_shell.assign(ram + kKernelRam, ram + kKernelRam + psx_standin_bios_image.kbless_ram_hi - kKernelRam);
    if (w.stop_at_shell) throw RunEnd{"shell entry"};
  }
  if ((w.calls & 1023) == 0 && w.done && w.done()) throw RunEnd{"done"};
  if (w.calls > w.budget) throw RunEnd{"budget"};
  return bios_hle_dispatch(ctx, phys);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

class BiosBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_ = read_file(kBuiltBiosPath);
    ASSERT_EQ(rom_.size(), 0x80000u) << kBuiltBiosPath;
    ASSERT_NO_FATAL_FAILURE(kvtest::bios_power_on(&ctx_));
    cdrom_init(nullptr);
    fntrace_set_game_range(0x80010000, 0);
    psx_standin_set_game_text(0, 0);
    s_watch = &watch_;
    s_ctx = &ctx_;
  }
  void TearDown() override {
    kvtest::bios_after_run();
    s_watch = nullptr;
  }

  // Boots from the reset vector until the watch ends the run; returns why.
  std::string boot() {
    g_psx_bios_hle_hook = watch_hook;
    ctx_.pc = 0xBFC00000;
    try {
      psx_dispatch(&ctx_, 0xBFC00000);
    } catch (const RunEnd& e) {
      return e.why;
    }
    return "returned";
  }

  // The ring records made since seq0 that match.
  std::vector<PsxHleRingRecord> records_since(uint64_t seq0, std::function<bool(const PsxHleRingRecord&)> f) {
    std::vector<PsxHleRingRecord> out;
    for (uint64_t s = seq0; s < psx_hle_ring_seq(); ++s)
      if (const PsxHleRingRecord* r = psx_hle_ring_entry(s); r && f(*r)) out.push_back(*r);
    return out;
  }

  std::vector<uint8_t> rom_;
  CPUState ctx_{};
  Watch watch_;
};

TEST_F(BiosBoot, RunsFromResetCopiesTheKernelAndReachesTheShell) {
  watch_.budget = 20'000'000;
  watch_.stop_at_shell = true;
  const uint64_t blocks0 = g_standin_blocks_run;
  const uint64_t seq0 = psx_hle_ring_seq();
  EXPECT_EQ(boot(), "shell entry");
  ASSERT_TRUE(watch_.shell_seen);
  EXPECT_GT(g_standin_blocks_run, blocks0);

  // The kernel image in RAM is the ROM's copy source.
  const std::vector<uint8_t> want(rom_.begin() + kKernelRom, rom_.begin() + kKernelRom + watch_.kernel_at_shell.size());
  const uint32_t image_end = psx_read_word_raw(kKernelRam + 0x70) & 0x1FFFFF;  // end of the copied image
  ASSERT_GT(image_end, kKernelRam);
  const size_t copied = image_end - kKernelRam;
  ASSERT_LE(copied, want.size());
  // The call tables differ where the kernel entered its ROM part's
  // functions, which run from ROM.
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  for (uint32_t hdr : {0x58u, 0x60u, 0x68u}) {
    const uint32_t base = psx_read_word_raw(kKernelRam + hdr) & 0x1FFFFF;
    tables.push_back({base, base + 4 * psx_read_word_raw(kKernelRam + hdr + 4)});
  }
  size_t differing = 0;
  for (uint32_t a = kKernelRam; a < image_end; a += 4) {
    const size_t off = a - kKernelRam;
    if (std::equal(want.begin() + off, want.begin() + off + 4, watch_.kernel_at_shell.begin() + off)) continue;
    bool in_table = false;
    for (const auto& [lo, hi] : tables) in_table |= a >= lo && a < hi;
    EXPECT_TRUE(in_table) << "RAM 0x" << std::hex << a << " differs from its ROM copy";
    const uint32_t fn = psx_read_word_raw(a);
    EXPECT_GE(fn, 0x9FC24000u) << std::hex << a;
    EXPECT_LT(fn, 0x9FC44000u) << std::hex << a;
    ++differing;
  }
  EXPECT_GT(differing, 0u) << "the ROM part's functions are in the tables";
  EXPECT_NE(bios_log_text().find("BIOS: kernel ready"), std::string::npos) << bios_log_text();
  // The kernel was entered through its call vectors on the way.
  EXPECT_FALSE(records_since(seq0, [](const PsxHleRingRecord& r) { return r.vector == 0xA0; }).empty());
}

TEST_F(BiosBoot, BootSkipSkipsTheShellOnceAndTheBootGoesOn) {
  psx_bios_hle_configure(0, 1);
  ASSERT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
  watch_.budget = 40'000'000;
  watch_.done = [] { return bios_log_text().find("BOOT") != std::string::npos; };
  const uint64_t seq0 = psx_hle_ring_seq();
  EXPECT_EQ(boot(), "done") << bios_log_text();
  const auto skips = records_since(seq0, [](const PsxHleRingRecord& r) { return r.tag == PSX_HLE_TAG_SHELL_SKIPPED; });
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0].vector, kShellEntry);
  EXPECT_EQ(skips[0].count, 1u);
  const std::string log = bios_log_text();
  EXPECT_EQ(log.find("shell: intro"), std::string::npos) << log;
  EXPECT_NE(log.find("BIOS: kernel ready"), std::string::npos) << log;
  EXPECT_NE(log.find("BOOT ERROR: no disc"), std::string::npos) << "the loader went on to the drive: " << log;
}

TEST_F(BiosBoot, TheShellsPollingCallsFoldIntoOneRecord) {
  // Both shortcuts off: the hook records the kernel calls and runs the shell.
  watch_.budget = 60'000'000;
  const uint64_t seq0 = psx_hle_ring_seq();
  auto polls = [this, seq0] {
    return records_since(seq0, [](const PsxHleRingRecord& r) {
      return r.vector == 0xB0 && r.function == 0x0B && r.tag == PSX_HLE_TAG_RECORDED;
    });
  };
  watch_.done = [&] {
    for (const PsxHleRingRecord& r : polls())
      if (r.count >= 50) return true;
    return false;
  };
  EXPECT_EQ(boot(), "done") << bios_log_text();
  EXPECT_TRUE(watch_.shell_seen);
  EXPECT_NE(bios_log_text().find("shell: intro"), std::string::npos) << bios_log_text();
  const auto tests = polls();
  ASSERT_FALSE(tests.empty());
  const PsxHleRingRecord& r = tests.back();
  EXPECT_GE(r.count, 50u) << "TestEvent polled in a loop is one record";
  EXPECT_GT(r.last_cycle, r.first_cycle);
  EXPECT_LT(tests.size(), 10u) << "not a record per poll";
}

TEST_F(BiosBoot, TheShellRunsItsIntroOnVblankInterruptsAndTheBootGoesOn) {
  watch_.budget = 400'000'000;
  watch_.done = [] { return bios_log_text().find("BOOT ERROR") != std::string::npos; };
  const uint64_t vblanks = g_vblank_deliver_count;
  EXPECT_EQ(boot(), "done") << bios_log_text();
  EXPECT_GT(g_vblank_deliver_count, vblanks) << "vblank interrupts were delivered into the kernel";
  const std::string log = bios_log_text();
  EXPECT_LT(log.find("shell: intro"), log.find("shell: done")) << log;
  EXPECT_LT(log.find("shell: done"), log.find("BOOT ERROR: no disc")) << log;
}

}  // namespace
