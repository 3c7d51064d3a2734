// Least forms of the loader's neighbours: the diagnostics switches (see
// overlay/overlay_loader.h).
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_dispatch.h"
#include "overlay/overlay_loader.h"

namespace {
int s_native_exec = 1;
// Only the first s_native_block_n slots are live.
uint32_t s_native_block[64];
int s_native_block_n = 0;
}  // namespace

int overlay_fp_enabled() { return 0; }

void overlay_regs_snap(OverlayRegsSnapshot* snapshot, const CPUState* ctx) {
  for (int i = 0; i < 32; ++i) snapshot->gpr[i] = ctx->gpr[i];
  snapshot->hi = ctx->hi;
  snapshot->lo = ctx->lo;
}

void overlay_fp_log(uint32_t, const OverlayRegsSnapshot*, const CPUState*, int) {}

int overlay_loader_set_native_exec(int flag) { return s_native_exec = flag ? 1 : 0; }
int overlay_loader_get_native_exec() { return s_native_exec; }

int overlay_loader_native_block_add(uint32_t addr) {
  // Dropping the segment bits makes 0x80012340 and 0xA0012340 the same entry, so the second add
  // changes nothing and returns the present count.
  addr &= 0x1FFFFFFFu;
  for (int i = 0; i < s_native_block_n; ++i)
    if (s_native_block[i] == addr) return s_native_block_n;
  // A listed address still gets the count when the list is full; only a new one gets -1.
  if (s_native_block_n >= 64) return -1;
  s_native_block[s_native_block_n++] = addr;
  return s_native_block_n;
}

void overlay_loader_native_block_clear() { s_native_block_n = 0; }

int overlay_loader_native_block_list(uint32_t* out, int n) {
  // Copies at most n addresses but returns the full count, so a null out works as a size query.
  for (int i = 0; out && i < n && i < s_native_block_n; ++i) out[i] = s_native_block[i];
  return s_native_block_n;
}
