// End to end: the BIOS built from source, run by the interpreting stand-in
// from the reset vector with the demo disc in the drive (raw .bin + .cue and
// cooked .iso), reads SYSTEM.CNF and the demo's PS-X EXE through the drive's
// registers and DMA channel 3 and jumps to the EXE's entry point, with the
// boot skip on and off. A watching hook in front of BIOS HLE ends the run by
// throwing when the entry is dispatched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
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

namespace {

const std::string kBiosPath = std::string(KV_BUILD_DIR) + "/guest/bios/openbios.bin";
const std::string kDemoDir = std::string(KV_BUILD_DIR) + "/guest/demo/";

struct RunEnd {
  const char* why;
};

struct Watch {
  uint32_t entry_phys = 0;
  uint64_t calls = 0;
  uint64_t budget = 0;
};
Watch* s_watch = nullptr;

int watch_hook(CPUState* ctx, uint32_t phys) {
  Watch& w = *s_watch;
  if (phys == w.entry_phys) throw RunEnd{"entry"};
  // The game start is marked by the entry's own dispatch, not before.
  if (fntrace_is_game_started()) throw RunEnd{"game start before the entry"};
  if (++w.calls > w.budget) throw RunEnd{"budget"};
  return bios_hle_dispatch(ctx, phys);
}

// The BIOS's log ring (its printf output), oldest first.
std::string log_text() {
  const uint32_t head = psx_read_word_raw(0x9008);
  std::string out;
  const uint32_t n = head < 4096 ? head : 4096;
  for (uint32_t i = head - n; i != head; ++i) out += char(psx_read_byte_raw(0x9010 + (i % 4096)));
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

struct BootCase {
  const char* name;
  const char* image;  // file in the demo's build directory
  int boot_skip;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class DemoDiscBoot : public ::testing::TestWithParam<BootCase> {
 protected:
  void SetUp() override {
    exe_ = read_file(kDemoDir + "demo.exe");
    ASSERT_GT(exe_.size(), 0x800u);
    ASSERT_EQ(std::memcmp(exe_.data(), "PS-X EXE", 8), 0);
    entry_ = le32(exe_, 0x10);
    t_addr_ = le32(exe_, 0x18);
    t_size_ = le32(exe_, 0x1C);
    ASSERT_LE(size_t(t_size_) + 0x800, exe_.size());

    const PsxBiosBackend* b = psx_bios_bundled();
    ASSERT_EQ(b, &psx_standin_bios_backend);
    memory_init(kBiosPath.c_str());
    ASSERT_EQ(psx_bios_activate(b), 1);
    startup_init_cpu_context(&ctx_);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    gpu_init();
    cdrom_set_game_speed(2);
    ASSERT_EQ(cdrom_init((kDemoDir + GetParam().image).c_str()), 1);
    fntrace_set_game_range(entry_, 0);
    psx_standin_set_game_text(t_addr_, t_addr_ + t_size_);
    psx_bios_hle_configure(0, GetParam().boot_skip);
    watch_.entry_phys = entry_ & 0x1FFFFFFFu;
    s_watch = &watch_;
  }
  void TearDown() override {
    g_psx_bios_hle_hook = nullptr;
    psx_bios_hle_configure(0, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    interrupts_init();
    cdrom_shutdown();
    cdrom_set_game_speed(1);
    cdrom_set_speed(1);
    psx_standin_set_game_text(0, 0);
    fntrace_set_game_range(0, 0);
    s_watch = nullptr;
  }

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

  std::vector<uint8_t> exe_;
  uint32_t entry_ = 0, t_addr_ = 0, t_size_ = 0;
  CPUState ctx_{};
  Watch watch_;
};

TEST_P(DemoDiscBoot, BiosLoadsTheDemoExeFromTheDiscAndReachesItsEntry) {
  watch_.budget = 600'000'000;
  const uint32_t bursts0 = cdrom_get_burst_total();
  const uint64_t sectors0 = cdrom_timing_total();
  ASSERT_EQ(boot(), "entry") << log_text();
  const std::string log = log_text();
  EXPECT_EQ(log.find("BOOT ERROR"), std::string::npos) << log;

  // The EXE's text in RAM is the file's, byte for byte.
  const uint8_t* ram = memory_get_ram_ptr();
  const uint32_t at = t_addr_ & 0x1FFFFF;
  ASSERT_LE(size_t(at) + t_size_, size_t(0x200000));
  EXPECT_EQ(std::memcmp(ram + at, exe_.data() + 0x800, t_size_), 0) << "EXE text at 0x" << std::hex << t_addr_;

  // The drive delivered every sector it read (none unreadable), all during
  // the boot at normal speed; the game start then put the game's divisor in
  // force, once.
  EXPECT_GT(cdrom_timing_total() - sectors0, uint64_t(t_size_ / 2048));
  EXPECT_EQ(cdrom_debug_snapshot().read_failures, 0u);
  CdReadBurst b[128];
  const int n = cdrom_get_bursts(b, int(cdrom_get_burst_total() - bursts0));
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(b[i].divisor, 1u) << "burst " << i;
  EXPECT_EQ(fntrace_is_game_started(), 1);
  EXPECT_EQ(g_disc_speed_divisor, 2);
}

const BootCase kCases[] = {
    {"cue_boot_skip", "demo_disc.cue", 1},
    {"cue_full_boot", "demo_disc.cue", 0},
    {"iso_boot_skip", "demo_disc.iso", 1},
    {"iso_full_boot", "demo_disc.iso", 0},
};
INSTANTIATE_TEST_SUITE_P(Images, DemoDiscBoot, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
