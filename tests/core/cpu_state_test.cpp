// The CPU context's layout, which translated code and save states rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "core/cpu_state.h"

// The expected offsets are literals, so a member that moves, grows or is inserted fails here under
// its own name. The last gte_ctrl word ends at 396 + 32 * 4 = 524; the next four bytes are padding
// that puts read32 on an 8-byte boundary at 528.
TEST(CpuState, FieldOffsets) {
  struct Field {
    const char* name;
    size_t offset, expected;
  } fields[] = {
      {"gpr", offsetof(CPUState, gpr), 0},
      {"pc", offsetof(CPUState, pc), 128},
      {"hi", offsetof(CPUState, hi), 132},
      {"lo", offsetof(CPUState, lo), 136},
      {"cop0", offsetof(CPUState, cop0), 140},
      {"gte_data", offsetof(CPUState, gte_data), 268},
      {"gte_ctrl", offsetof(CPUState, gte_ctrl), 396},
      {"read32", offsetof(CPUState, read32), 528},
      {"write32", offsetof(CPUState, write32), 536},
      {"read16", offsetof(CPUState, read16), 544},
      {"write16", offsetof(CPUState, write16), 552},
      {"read8", offsetof(CPUState, read8), 560},
      {"write8", offsetof(CPUState, write8), 568},
      {"muldiv_ready_cycle", offsetof(CPUState, muldiv_ready_cycle), 576},
      {"gte_ready_cycle", offsetof(CPUState, gte_ready_cycle), 584},
      {"delay", offsetof(CPUState, delay), 592},
      {"slot", offsetof(CPUState, slot), 625},
      {"prev_slot", offsetof(CPUState, prev_slot), 626},
      {"pending_load_reg", offsetof(CPUState, pending_load_reg), 627},
      {"pending_latency", offsetof(CPUState, pending_latency), 628},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
  EXPECT_EQ(sizeof(CPUState), 632u);
  // delay fills bytes 592 to 624, so slot follows at 625 with no padding.
  EXPECT_EQ(sizeof(CPUState::delay), 33u);
}

TEST(CpuState, CpuSectionIsTheFirst131WordsInOrder) {
  EXPECT_EQ(PSX_CPU_SECTION_BYTES, 524u);
  CPUState c{};
  c.gpr[31] = 0x11111111;
  c.pc = 0x22222222;
  c.lo = 0x33333333;
  c.cop0[PSX_COP0_SR] = 0x44444444;
  c.gte_ctrl[31] = 0x55555555;
  // Seen as words, a member's index is its byte offset divided by 4: cop0 at 140 starts at word
  // 35, and its entry 12 is word 47.
  const uint32_t* w = reinterpret_cast<const uint32_t*>(&c);
  EXPECT_EQ(w[31], 0x11111111u);
  EXPECT_EQ(w[32], 0x22222222u);
  EXPECT_EQ(w[34], 0x33333333u);
  EXPECT_EQ(w[35 + 12], 0x44444444u);
  // gte_ctrl starts at word 396 / 4 = 99, so its entry 31 is word 130, the last of the section.
  EXPECT_EQ(w[PSX_CPU_SECTION_WORDS - 1], 0x55555555u);
}
