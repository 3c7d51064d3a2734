// The dispatch loop runs a translated kernel function only while kernel
// bless finds its RAM body equal to the ROM bytes it was copied from.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "dispatch_fixture.h"
#include "support/temp_dir.h"

namespace kvtest {
namespace {

constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kAddiuT0 = 0x24080001;  // addiu t0, zero, 1

class KernelBlessDispatch : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // ROM: the kernel window's copy source holds "jr ra; nop" for the body
    // at RAM 0x1000.
    std::vector<uint8_t> rom(524288, 0);
    const uint32_t off = kModel.kernel_rom_lo - 0x1FC00000 + (0x1000 - kModel.kernel_ram_lo);
    for (int i = 0; i < 4; ++i) rom[off + i] = uint8_t(kJrRa >> (8 * i));
    const auto path = dir_ / "bios.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), long(rom.size()));
    memory_init(path.c_str());
    ctx.write32(0x80001000, kJrRa);

    add_probes({0x1000});
    actions[0x1000] = [](CPUState* c) { c->pc = c->gpr[PSX_REG_RA]; };
    bodies_ = {{0x1000, 0x1000, 0x1008}};
    psx_bios_kernel_bodies = bodies_.data();
    psx_bios_kernel_body_count = 1;
    psx_kernel_bless_reset_for_boot();
  }

  // Calls the kernel function; true when its translated row ran.
  bool call_ran_translated() {
    probe_log.clear();
    ctx.gpr[PSX_REG_RA] = kRet;
    psx_dispatch_call(&ctx, 0x80001000, kRet);
    return probe_log == std::vector<uint32_t>{0x1000};
  }

  TempDir dir_;
  std::vector<PsxKernelBody> bodies_;
};

TEST_F(KernelBlessDispatch, ModifiedKernelBodyIsNotRunTranslatedUntilRestored) {
  EXPECT_TRUE(call_ran_translated());
  ctx.write32(0x80001004, kAddiuT0);
  EXPECT_FALSE(call_ran_translated()) << "RAM differs from ROM: refused";
  EXPECT_FALSE(call_ran_translated());
  ctx.write32(0x80001004, 0);
  EXPECT_TRUE(call_ran_translated()) << "the bytes are back: compared again and accepted";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

}  // namespace
}  // namespace kvtest
