// Guest system calls and the scheduler's meeting points. Least form: see
// core/psx_scheduler.h.
#include "core/psx_scheduler.h"

#include "core/cpu_state.h"

PsxSchedEscape g_sched_escape = {0, 0, 0};
std::jmp_buf g_scheduler_jmpbuf;

namespace {
constexpr uint32_t kProcessBlockWord = 0x80000108u;
constexpr uint32_t kExceptionSentinel = 0x80000048u;
}  // namespace

int psx_syscall(CPUState*, uint32_t) { return 0; }

int psx_hle_scheduler_enabled() { return 1; }

int psx_scheduler_top_level_resume_active() { return 0; }

uint32_t psx_sched_current_tcb(CPUState* ctx) {
  uint32_t w = ctx->read32(kProcessBlockWord);
  return w ? ctx->read32(w) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb) {
  uint32_t w = ctx->read32(kProcessBlockWord);
  if (w) ctx->write32(w, tcb);
}

void psx_sched_save_context(CPUState*, uint32_t, uint32_t) {}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != kExceptionSentinel; }
