// The per-call half of the dispatch loop's "would only run the module again"
// test (see psx_dispatch_continue_here in core/psx_dispatch.h): the inputs that
// may differ between two calls at the same target (an unwind or exception
// return pending, the level's return address, the function trace's stack and
// unwind watch). Inline, for the stand-in's chained branches.
#pragma once
#include <cstdint>

#include "core/fntrace.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "mods/text_xlate.h"
#include "state/parity_trace.h"

inline int psx_dispatch_continue_now(const PsxDispatchLevel& level, const CPUState* ctx, uint32_t target) {
  if (g_psx_call_bail || (g_rfe_escape_pending && in_exception)) return 0;
  if (level.ret != 0 && ((target ^ level.ret) & 0x1FFFFFFFu) == 0) return 0;
  return fntrace_dispatch_quiet_now(ctx);
}

// The switches psx_dispatch_continue_here tests first: a module, and no
// diagnostic, parity trace or text translation armed.
inline int psx_dispatch_continue_unarmed(const PsxDispatchLevel& level) {
  return level.module && !g_psx_diag_armed && !parity_trace_is_armed() && !text_xlate_dispatch_armed();
}
