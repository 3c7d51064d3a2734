// The benches' CPU-bound guest loop: a checksum over a 256-byte buffer with
// a store back (arithmetic, loads, stores, branches), 64 passes, then either
// restarted forever or returned from to the caller.
#pragma once
#include <cstdint>

#include "tests/support/mips_asm.h"

namespace bench {

enum class LoopEnd { kRestart, kReturn };

inline mips::Program guest_loop(uint32_t origin, uint32_t data, LoopEnd end) {
  using namespace mips;
  Program p(origin);
  const uint32_t start = p.here();
  p.li(a0, data);
  p << addiu(t0, zero, 64) << move(t2, zero);
  const uint32_t loop = p.here();
  p << lw(t1, 0, a0)     // load
    << addu(t2, t2, t1)  // arithmetic
    << sll(t3, t2, 3)
    << xor_(t4, t3, t0)
    << sw(t4, 4, a0)  // store
    << lhu(t5, 6, a0)
    << sltu(t6, t5, t2)
    << addu(t2, t2, t6)
    << addiu(a0, a0, 4)
    << andi(t7, a0, 0xFF)
    << bne(t7, zero, 2)   // wrap the pointer every 256 bytes
    << addiu(t0, t0, -1)  // delay slot
    << addiu(a0, a0, -256);
  p << bne(t0, zero, p.to(loop)) << nop();
  if (end == LoopEnd::kRestart)
    p << j(start) << nop();
  else
    p << jr(ra) << nop();
  return p;
}

}  // namespace bench
