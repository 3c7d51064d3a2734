// End to end: the BIOS built from source, run by the interpreting stand-in
// from the reset vector with the demo disc in the drive (raw .bin + .cue and
// cooked .iso), reads SYSTEM.CNF and the demo's PS-X EXE through the drive's
// registers and DMA channel 3 and jumps to the EXE's entry point, with the
// boot skip on and off. The machine (tests/support/demo_machine.h) ends the
// run when the entry is dispatched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/fntrace.h"
#include "disc/cdrom.h"
#include "support/demo_machine.h"

namespace {

using kvtest::DemoMachine;

struct BootCase {
  const char* name;
  const char* image;  // file in the demo's build directory
  int boot_skip;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class DemoDiscBoot : public ::testing::TestWithParam<BootCase> {
 protected:
  void SetUp() override {
    kvtest::DemoOptions o;
    o.image = GetParam().image;
    o.boot_skip = GetParam().boot_skip;
    ASSERT_NO_FATAL_FAILURE(m_.start(o));
  }
  void TearDown() override { m_.stop(); }

  DemoMachine m_;
};

TEST_P(DemoDiscBoot, BiosLoadsTheDemoExeFromTheDiscAndReachesItsEntry) {
  const uint32_t bursts0 = cdrom_get_burst_total();
  const uint64_t sectors0 = cdrom_timing_total();
  ASSERT_EQ(m_.boot_to_entry(), "entry") << DemoMachine::log_text();
  const std::string log = DemoMachine::log_text();
  EXPECT_EQ(log.find("BOOT ERROR"), std::string::npos) << log;

  // The EXE's text in RAM is the file's, byte for byte.
  const uint8_t* ram = memory_get_ram_ptr();
  const uint32_t at = m_.text_addr() & 0x1FFFFF;
  ASSERT_LE(size_t(at) + m_.text_size(), size_t(0x200000));
  EXPECT_EQ(std::memcmp(ram + at, m_.exe().data() + 0x800, m_.text_size()), 0)
      << "EXE text at 0x" << std::hex << m_.text_addr();

  // The drive delivered every sector it read (none unreadable), all during
  // the boot at normal speed; the game start then put the game's divisor in
  // force, once.
  EXPECT_GT(cdrom_timing_total() - sectors0, uint64_t(m_.text_size() / 2048));
  EXPECT_EQ(cdrom_drive_state().read_failures, 0u);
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
