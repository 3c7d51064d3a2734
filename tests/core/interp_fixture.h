// The interpreter tests' fixture: RAM cleared, the latch, the unsupported
// record and the executed-code maps emptied, with helpers that run one
// instruction or a whole program as the mixed dispatcher drives it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fnv1a.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "dispatch_fixture.h"
#include "support/mips_asm.h"
#include "support/temp_dir.h"

namespace kvtest::interp {

using namespace mips;

constexpr uint32_t kGame = 0x80010000;    // game code: loads are visible at once
constexpr uint32_t kKernel = 0x80001000;  // kernel area: loads are delayed
constexpr uint32_t kData = 0x80020000;    // data area for loads and stores

class InterpTest : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    std::memset(g_psx_ram, 0, 0x30000);
    dirty_ram_ld_delay_discard();
    g_unsupported_seen = 0;
    g_unsupported_reason = nullptr;
    g_dirty_ram_aborts = 0;
    g_dirty_ram_insns_run = 0;
    g_precise_mode = 0;
    dirty_ram_reset_for_boot();  // no dirty pages, empty executed-code maps
  }
  void TearDown() override {
    g_precise_mode = 0;
    post_exception_cooldown_until = 0;
    DispatchTest::TearDown();
  }

  // One instruction at pc; returns exec_one_fetched's result.
  int exec(uint32_t pc, uint32_t insn, uint32_t* next = nullptr) {
    uint32_t n = 0;
    const int r = exec_one_fetched(&ctx, pc, insn, &n);
    if (next) *next = n;
    return r;
  }

  // Stores p in RAM and drives it like the mixed dispatcher does, from its
  // origin until pc reaches stop, an instruction stops on an unsupported
  // word, or max instructions ran. Returns the pc where it stopped.
  uint32_t run(const Program& p, uint32_t stop, int max = 1000) {
    p.store_to(g_psx_ram);
    uint32_t pc = p.origin;
    for (int i = 0; i < max && pc != stop; ++i) {
      uint32_t next = 0;
      const int r = exec_one_fetched(&ctx, pc, fetch_word(pc & 0x1FFFFCu), &next);
      if (!r) {
        pc = next;
        continue;
      }
      if (g_unsupported_seen) return pc;
      pc = ctx.pc;
    }
    return pc;
  }

  uint32_t& R(Reg r) { return ctx.gpr[r]; }
  static void poke(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFCu), &v, 4); }
  static uint32_t peek(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (addr & 0x1FFFFCu), 4);
    return v;
  }
};

}  // namespace kvtest::interp
