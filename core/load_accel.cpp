// VSync-query acceleration. See core/load_accel.h.
#include "core/load_accel.h"

#include <cstdio>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "disc/cdrom_speed.h"

int (*g_vsync_query_cd_loading)() = cdrom_load_in_progress;

namespace {

constexpr uint32_t kGpuStatReg = 0x1F801814u;
constexpr uint32_t kTimer1ValueReg = 0x1F801110u;
constexpr uint32_t kMaxSites = 48;
constexpr uint32_t kHorizonMin = 65;
constexpr uint32_t kHorizonMax = 1200000;

uint32_t s_cfg_func = 0;
uint32_t s_cfg_counter = 0;
uint32_t s_cfg_gpustat_ptr = 0;
uint32_t s_cfg_timer1_ptr = 0;
uint32_t s_cfg_timer1_cache = 0;

int s_enabled = 1;
int s_horizon_enabled = 1;
int s_extra_horizon_enabled = 1;
int s_horizon_any = 0;

uint32_t s_horizon_sites[kMaxSites];
uint32_t s_horizon_site_count = 0;
uint32_t s_extra_horizon_sites[kMaxSites];
uint32_t s_extra_horizon_site_count = 0;

uint64_t s_calls = 0;
uint64_t s_handled = 0;
uint64_t s_fallback_mode = 0;
uint64_t s_fallback_diagnostic = 0;
uint64_t s_fallback_layout = 0;
uint64_t s_horizon_hits = 0;
uint64_t s_horizon_cycles = 0;
uint64_t s_extra_horizon_hits = 0;
uint64_t s_extra_horizon_cycles = 0;

enum : uint32_t { v0 = 2, v1 = 3, a0 = 4, s0 = 16, s1 = 17, sp = 29, ra = 31 };
constexpr uint32_t R(uint32_t r) { return 1u << r; }

bool in_list(const uint32_t* list, uint32_t n, uint32_t site) {
  for (uint32_t i = 0; i < n; ++i)
    if (list[i] == site) return true;
  return false;
}

void add_site(uint32_t* list, uint32_t& n, uint32_t site) {
  if (site == 0 || n >= kMaxSites || in_list(list, n, site)) return;
  list[n++] = site;
}

// The timed word load of the routine's LW instructions.
uint32_t load(CPUState* c, uint32_t addr, uint32_t dest, uint32_t base) {
  return psx_cyc_load_word(c, addr, int(dest), R(base));
}

void store(CPUState* c, uint32_t pc, uint32_t addr, uint32_t value) {
  g_debug_last_store_pc = pc;
  c->write32(addr, value);
}

// The routine's path for a negative argument, instruction by instruction.
void rerun(CPUState* c, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
           uint32_t timer1_cache) {
  uint32_t* const r = c->gpr;
  psx_icache_fetch(c, f);
  psx_cyc_step(c, R(v0));  // lui   v0, 0x8009
  r[v0] = 0x80090000u;
  r[v0] = load(c, gpustat_ptr, v0, v0);  // lw v0, gpustat_ptr(v0)
  psx_cyc_step(c, R(v1));  // lui   v1, 0x8009
  r[v1] = 0x80090000u;
  r[v1] = load(c, timer1_ptr, v1, v1);  // lw v1, timer1_ptr(v1)
  psx_icache_fetch(c, f + 0x10);
  psx_cyc_step(c, R(sp));  // addiu sp, sp, -32
  r[sp] -= 32;
  psx_cyc_step(c, R(ra) | R(sp));  // sw ra, 24(sp)
  store(c, f + 0x14, r[sp] + 24, r[ra]);
  psx_cyc_step(c, R(s1) | R(sp));  // sw s1, 20(sp)
  store(c, f + 0x18, r[sp] + 20, r[s1]);
  psx_cyc_step(c, R(s0) | R(sp));  // sw s0, 16(sp)
  store(c, f + 0x1C, r[sp] + 16, r[s0]);
  psx_icache_fetch(c, f + 0x20);
  // lw s0, 0(v0) and lw v0, 0(v1): the GPU status and root counter 1 are
  // timed but not read; their values are not used on this path.
  psx_cyc_load_word_timing_only(c, kGpuStatReg, int(s0), R(v0));
  r[s0] = 0;
  psx_cyc_load_word_timing_only(c, kTimer1ValueReg, int(v0), R(v1));
  r[v0] = 0;
  psx_cyc_step(c, R(v1));  // lui   v1, 0x8009
  r[v1] = 0x80090000u;
  r[v1] = load(c, timer1_cache, v1, v1);  // lw v1, timer1_cache(v1)
  psx_icache_fetch(c, f + 0x30);
  psx_cyc_step(c, 0);             // nop
  psx_cyc_step(c, R(v0) | R(v1));  // subu v0, v0, v1
  r[v0] -= r[v1];
  psx_cyc_step(c, R(a0));  // bgez a0, ... (not taken for a negative a0)
  psx_cyc_step(c, R(v0) | R(s1));  // andi s1, v0, 0xFFFF (delay slot)
  r[s1] = r[v0] & 0xFFFFu;
  psx_check_interrupts_at(c, f + 0x40);
  psx_icache_fetch(c, f + 0x40);
  psx_cyc_step(c, R(v0));  // lui   v0, 0x8009
  r[v0] = 0x80090000u;
  r[v0] = load(c, counter, v0, v0);  // lw v0, counter(v0)
  psx_cyc_step(c, 0);  // j     f + 0x130
  psx_cyc_step(c, 0);  // nop (delay slot)
  psx_check_interrupts_at(c, f + 0x130);
  psx_icache_fetch(c, f + 0x130);
  r[ra] = load(c, r[sp] + 24, ra, sp);  // lw ra, 24(sp)
  r[s1] = load(c, r[sp] + 20, s1, sp);  // lw s1, 20(sp)
  r[s0] = load(c, r[sp] + 16, s0, sp);  // lw s0, 16(sp)
  psx_cyc_step(c, R(sp));  // addiu sp, sp, 32
  r[sp] += 32;
  psx_icache_fetch(c, f + 0x140);
  const uint32_t target = r[ra];
  psx_cyc_step(c, R(ra));  // jr ra
  psx_cyc_step(c, 0);      // nop (delay slot)
  psx_check_interrupts_at(c, target);
  c->pc = target;
}

// Step 7 of the call protocol: the jump to the next device event.
void event_horizon(uint32_t kind) {
  if (!s_horizon_enabled || !g_vsync_query_cd_loading()) return;
  if (!(s_horizon_any || kind == 1 || (kind == 2 && s_extra_horizon_enabled))) return;
  uint32_t e = cycles_to_next_event();
  if (e <= 64) e = g_psx_devices.cdrom_cycles_to_irq(0xFFFFFFFFu);
  if (e < kHorizonMin || e > kHorizonMax) return;
  psx_advance_cycles(e);
  if (kind == 2) {
    ++s_extra_horizon_hits;
    s_extra_horizon_cycles += e;
  } else {
    ++s_horizon_hits;
    s_horizon_cycles += e;
  }
}

}  // namespace

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr) {
  s_cfg_func = func;
  s_cfg_counter = counter_addr;
  s_cfg_gpustat_ptr = gpustat_ptr_addr;
  s_cfg_timer1_ptr = timer1_ptr_addr;
  s_cfg_timer1_cache = timer1_cache_addr;
}

int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr) {
  if (s_cfg_func == 0 || addr != s_cfg_func) [[likely]]
    return 0;
  return psx_vsync_query_hle_enter(ctx, s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr, s_cfg_timer1_ptr,
                                   s_cfg_timer1_cache);
}

int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                              uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr) {
  ++s_calls;
  if (!s_enabled || ctx->gpr[a0] != 0xFFFFFFFFu) {
    ++s_fallback_mode;
    return 0;
  }
  if (g_precise_mode) {
    ++s_fallback_diagnostic;
    return 0;
  }
  if (ctx->read32(gpustat_ptr_addr) != kGpuStatReg || ctx->read32(timer1_ptr_addr) != kTimer1ValueReg) {
    ++s_fallback_layout;
    return 0;
  }
  ++s_handled;
  const uint32_t site = ctx->gpr[ra];
  const uint32_t kind = in_list(s_horizon_sites, s_horizon_site_count, site)               ? 1
                        : in_list(s_extra_horizon_sites, s_extra_horizon_site_count, site) ? 2
                                                                                           : 0;
  event_horizon(kind);
  rerun(ctx, func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr);
  return 1;
}

int psx_vsync_query_hle_set_enabled(int on) { return s_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_horizon_enabled(int on) { return s_horizon_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int on) { return s_extra_horizon_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_horizon_any(int on) { return s_horizon_any = on ? 1 : 0; }

void psx_vsync_query_hle_add_event_horizon_site(uint32_t return_address) {
  add_site(s_horizon_sites, s_horizon_site_count, return_address);
}

void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t return_address) {
  add_site(s_extra_horizon_sites, s_extra_horizon_site_count, return_address);
}

int psx_vsync_query_hle_stats_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  using ull = unsigned long long;
  const int n = std::snprintf(
      buf, size_t(size),
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
      "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
      "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
      "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
      s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any, ull(s_calls), ull(s_handled),
      ull(s_fallback_mode), ull(s_fallback_diagnostic), ull(s_fallback_layout), s_horizon_site_count,
      ull(s_horizon_hits), ull(s_horizon_cycles), s_extra_horizon_site_count, ull(s_extra_horizon_hits),
      ull(s_extra_horizon_cycles));
  // A cut text is as long as the buffer allows, not as the formatter wanted.
  if (n < 0) return 0;
  return n < size ? n : size - 1;
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles) {
  if (hits) *hits = s_horizon_hits + s_extra_horizon_hits;
  if (cycles) *cycles = s_horizon_cycles + s_extra_horizon_cycles;
}
