// Creation of the guest CPU context by the start-up.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "frontend/startup_cpu.h"

TEST(StartupCpuContext, ZeroedWithNoPendingLoadAndTheBusCallbacks) {
  CPUState c;
  // Filled with 0xA5 first, so a field the call leaves alone shows up as nonzero instead of
  // passing by luck.
  std::memset(&c, 0xA5, sizeof c);
  startup_init_cpu_context(&c);

  CPUState zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, offsetof(CPUState, read32)), 0) << "registers start at 0";
  EXPECT_EQ(c.muldiv_ready_cycle, 0u);
  EXPECT_EQ(c.gte_ready_cycle, 0u);
  for (uint8_t d : c.delay) EXPECT_EQ(d, 0);
  EXPECT_EQ(c.slot, 0);
  EXPECT_EQ(c.prev_slot, 0);
  // Registers are numbered 0 to 31, so 32 matches none of them and stands for no load in flight.
  EXPECT_EQ(c.pending_load_reg, 32);
  EXPECT_EQ(c.pending_latency, 0);

  EXPECT_EQ(c.read32, &psx_read_word);
  EXPECT_EQ(c.write32, &psx_write_word);
  EXPECT_EQ(c.read16, &psx_read_half);
  EXPECT_EQ(c.write16, &psx_write_half);
  EXPECT_EQ(c.read8, &psx_read_byte);
  EXPECT_EQ(c.write8, &psx_write_byte);

  EXPECT_EQ(debug_cpu_ptr, &c);
  c.cop0[PSX_COP0_SR] = 0x10000401;
  EXPECT_EQ(memory_get_sr(), 0x10000401u) << "the memory bus reads this context's SR";

  // Both globals point at this stack object, so they are cleared before it goes out of scope.
  memory_set_sr_ptr(nullptr);
  debug_server_set_cpu(nullptr);
}
