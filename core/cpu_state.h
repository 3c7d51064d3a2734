// The guest CPU context (an R3000A) shared by translated code, the interpreter,
// the poll point and the diagnostics, and the globals of the compiled-code
// contract.
//
// Translated functions follow a continuation-passing model: a function runs
// until its next transfer of control, stores the next guest address in `pc`
// and returns to the dispatch loop (core/psx_dispatch.h). A nonzero `pc` on
// entry names the resume point to continue at; the dispatch loop clears `pc`
// before every call, so a plain call starts the function at its first
// instruction.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/relaxed_atomic.h"

struct CPUState {
  uint32_t gpr[32];       // r0-r31; r0 always reads 0
  uint32_t pc;            // next guest address / resume address; 0 = none
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];      // coprocessor 0 by register number
  uint32_t gte_data[32];  // GTE data registers
  uint32_t gte_ctrl[32];  // GTE control registers

  // Memory access, set to the memory bus's psx_read_word ... psx_write_byte.
  // Half and byte reads return the value in the low bits (callers truncate);
  // stores take the value in the low bits.
  uint32_t (*read32)(uint32_t addr);
  void (*write32)(uint32_t addr, uint32_t value);
  uint32_t (*read16)(uint32_t addr);
  void (*write16)(uint32_t addr, uint32_t value);
  uint32_t (*read8)(uint32_t addr);
  void (*write8)(uint32_t addr, uint32_t value);

  uint64_t muldiv_ready_cycle;  // cycle at which the last MULT/DIV result is ready
  uint64_t gte_ready_cycle;     // cycle at which the last GTE command finishes

  // Load-delay tracker: remaining shadow cycles per register; entry 32 is a
  // sink that stands for no register.
  uint8_t delay[33];
  uint8_t slot;              // index into delay the next step may consume
  uint8_t prev_slot;         // register whose pending load the last step committed (32 = none)
  uint8_t pending_load_reg;  // destination of a load not yet committed (32 = none)
  int32_t pending_latency;   // extra latency of that load; its low byte goes into delay
};

// Coprocessor-0 register numbers used by the runtime.
enum : uint32_t {
  PSX_COP0_BADVADDR = 8,
  PSX_COP0_SR = 12,
  PSX_COP0_CAUSE = 13,
  PSX_COP0_EPC = 14,
};

// Register numbers with a fixed role in the calling convention.
enum : uint32_t {
  PSX_REG_V0 = 2,
  PSX_REG_A0 = 4,
  PSX_REG_A1 = 5,
  PSX_REG_T0 = 8,
  PSX_REG_T1 = 9,
  PSX_REG_T9 = 25,
  PSX_REG_K0 = 26,
  PSX_REG_SP = 29,
  PSX_REG_RA = 31,
};

// The load-delay tracker's "no register" index.
constexpr uint8_t PSX_NO_REG = 32;

// `gpr` through `gte_ctrl` are 131 consecutive words, stored verbatim as the
// CPU section of save states and boot states.
constexpr size_t PSX_CPU_SECTION_WORDS = 131;
constexpr size_t PSX_CPU_SECTION_BYTES = PSX_CPU_SECTION_WORDS * 4;
static_assert(offsetof(CPUState, pc) == 128, "pc follows the 32 general registers");
static_assert(offsetof(CPUState, gte_ctrl) + sizeof(CPUState::gte_ctrl) == PSX_CPU_SECTION_BYTES,
              "the CPU section has no gaps");

// The last translated function entered: in the BIOS module its dispatch key,
// in the game module its KSEG0 address. Written by translated code; sampled
// by the debug server's phase sampler thread, hence relaxed atomic.
extern PsxRelaxed<uint32_t> g_psx_last_fn_entry;
// Guest address of the store instruction being executed; written by
// translated code before every store, read by the memory bus's workarounds.
extern uint32_t g_debug_last_store_pc;
// 1 once a linked module that uses the continuation-passing model has run its
// start-up constructor; 0 before.
extern int32_t g_psx_cps_mode;
