// Traps and unknown dispatch. Least form: see core/traps.h.
#include "core/traps.h"

#include <cstdio>
#include <cstdlib>

#include "core/cpu_state.h"
#include "debug/debug_server.h"

namespace {

[[noreturn]] void fatal(const char* msg) {
  std::fprintf(stderr, "kestrovan: FATAL: %s\n", msg);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

void psx_break(CPUState*, uint32_t code, uint32_t pc) {
  char msg[64];
  std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  fatal(msg);
}

void psx_arith_overflow(CPUState* ctx) {
  char msg[64];
  std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", ctx->pc);
  fatal(msg);
}

void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X", addr, pc, ctx->gpr[PSX_REG_RA]);
  fatal(msg);
}

void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t key) {
  psx_unknown_dispatch_record(addr, key, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_A0], ctx->gpr[PSX_REG_A1]);
  ctx->pc = 0;
}
