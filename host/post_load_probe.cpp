/*
 * Reports, for a limited run of vblanks after arming, how far a large set of emulator counters
 * moved in each one. Arming takes a first sample and starts a countdown; each vblank call then
 * takes a new sample, prints its differences from the stored one and stores the new one in its
 * place. Vblanks in which the GP0 count did not move form a stall, whose guest addresses are
 * tallied until drawing resumes or the run ends. The state is plain file-level data without a
 * lock, so arming and the vblank calls must come from one thread.
 */
#include "host/post_load_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/interrupts.h"
#include "core/load_accel.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_hooks.h"
#include "core/psx_scheduler.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/host_time.h"
#include "overlay/overlay_loader.h"
#include "render/gpu_gl_renderer.h"

namespace {

using ull = unsigned long long;

// Every cumulative counter the per-vblank line shows as a difference.
struct Counters {
  // The slot order is the argument order of the call that fills the array and also the index order
  // of the printed line, so a slot can only be moved in all three places together.
  uint64_t chk[6];  // entries, fast-skip, no-function, mid-function, evaluations, deliveries
  uint64_t ci[6];   // in unit, suppressed, nothing pending, masked, not needed, entered
  uint64_t hz[2];   // horizon hits, cycles
  uint64_t gp0;
  uint64_t vb[3];  // raised, delivered, acknowledged
  uint64_t dirty_blocks, dirty_insns, dirty_pumps, stores;
  uint64_t idle_n, idle_cycles;
  uint64_t cycles;
  // Raw host performance-counter ticks; they become milliseconds only when the line is printed.
  uint64_t host;
};

// Counts up to eight distinct addresses in the order they were first seen. A ninth distinct
// address is dropped, while those already held go on counting, so the counts may add up to less
// than the number of stalled vblanks.
struct PcTally {
  uint32_t pc[8];
  uint32_t count[8];
  int used;
  void clear() { *this = PcTally{}; }
  void add(uint32_t at) {
    for (int i = 0; i < used; ++i) {
      if (pc[i] == at) {
        ++count[i];
        return;
      }
    }
    if (used < 8) {
      pc[used] = at;
      count[used++] = 1;
    }
  }
};

int32_t s_post_load_probe_enabled = -1;  // -1 until PSX_POST_LOAD_PROBE is read
// Vblanks still to report; zero means stopped, and the vblank call tests it before doing any work.
int32_t s_post_load_probe_left = 0;
int32_t s_post_load_probe_i = 0;
// Totals over the whole run for the closing line. The baseline moves at every vblank, so they
// cannot be derived from it at the end.
uint64_t s_post_load_probe_swaps = 0, s_post_load_probe_skips = 0, s_post_load_probe_marks = 0,
         s_post_load_probe_gp0 = 0;
Counters s_post_load_probe_base = {};
// Both are fed at the same stalled vblanks: the first with the interrupt-check address, the second
// with the pc held in the CPU state.
PcTally s_post_load_probe_stall_pcs = {}, s_post_load_probe_live_pcs = {};
bool s_post_load_probe_stalled = false;
int32_t s_post_load_probe_stall_vblanks = 0;

// Runs at arming and after a stall has been reported, so each pair of tables describes a single
// stall.
void clear_stall() {
  s_post_load_probe_stall_pcs.clear();
  s_post_load_probe_live_pcs.clear();
  s_post_load_probe_stalled = false;
  s_post_load_probe_stall_vblanks = 0;
}

// Has to fill every field, because the whole struct later becomes the baseline; a field left at
// zero would make the next difference show the full running total.
void read_counters(Counters* c) {
  psx_interrupt_check_path_diag(&c->chk[0], &c->chk[1], &c->chk[2], &c->chk[3], &c->chk[4], &c->chk[5]);
  overlay_loader_get_ci_skip_diag(&c->ci[0], &c->ci[1], &c->ci[2], &c->ci[3], &c->ci[4], &c->ci[5]);
  psx_vsync_query_hle_horizon_totals(&c->hz[0], &c->hz[1]);
  c->gp0 = gpu_get_gp0_count();
  c->vb[0] = g_vblank_raise_count;
  c->vb[1] = g_vblank_deliver_count;
  c->vb[2] = g_vblank_ack_count;
  c->dirty_blocks = g_dirty_ram_blocks_run;
  c->dirty_insns = g_dirty_ram_insns_run;
  c->dirty_pumps = g_dirty_pump_count;
  c->stores = g_guest_store_count;
  c->idle_n = g_idle_skip_count;
  c->idle_cycles = g_idle_skip_cycles;
  c->cycles = psx_get_cycle_count();
  c->host = psx_host_perf_counter();
}

// These four are zeroed after every line instead of being subtracted, since a maximum cannot be
// recovered from two running values. They are therefore printed directly.
void zero_advance_counters() {
  g_plp_adv_calls = 0;
  g_plp_adv_sum = 0;
  g_plp_adv_max_chunk = 0;
  g_plp_svc_calls = 0;
}

// A guest word at gp + offset when it lies in RAM, else 0.
int32_t gp_word(const CPUState* ctx, uint32_t offset) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ctx || !ram) return 0;
  const uint32_t a = ctx->gpr[28] + offset;
  // Drops the MIPS segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
  const uint32_t phys = a & 0x1FFFFFFFu;
  // Accepts aligned words in the first 8 MiB. The mask in the copy below then folds that range
  // onto 2 MiB, so 0x00200010 reads the same word as 0x00000010.
  if (phys >= 0x00800000u || (a & 3u)) return 0;
  int32_t v = 0;
  std::memcpy(&v, ram + (phys & 0x1FFFFCu), sizeof v);
  return v;
}

void print_table(const char* name, const char* tag, const PcTally& t) {
  std::fprintf(stderr, "post_load_probe %s (%s):", name, tag);
  for (int i = 0; i < t.used; ++i) std::fprintf(stderr, " 0x%08X\xC3\x97%u", t.pc[i], t.count[i]);
  std::fprintf(stderr, "\n");
}

void print_tables(const char* tag) {
  print_table("stall_pcs", tag, s_post_load_probe_stall_pcs);
  print_table("live_pcs", tag, s_post_load_probe_live_pcs);
}

}  // namespace

void post_load_probe_arm() {
  if (s_post_load_probe_enabled < 0) {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    // Only the first character counts: "1" and "10" switch the probe on, while an unset or empty
    // variable or "yes" leaves it off.
    s_post_load_probe_enabled = (v && v[0] == '1') ? 1 : 0;
  }
  if (!s_post_load_probe_enabled) {
    s_post_load_probe_left = 0;
    g_plp_cycle_diag = 0;
    return;
  }
  // The baseline is taken before the countdown starts, so line #0 covers the time since arming and
  // not since program start.
  read_counters(&s_post_load_probe_base);
  s_post_load_probe_swaps = s_post_load_probe_skips = s_post_load_probe_marks = s_post_load_probe_gp0 = 0;
  zero_advance_counters();
  clear_stall();
  s_post_load_probe_i = 0;
  gl_renderer_present_probe_reset();
  // Arming during a run starts again with the full count; the interrupted run gets no DONE line.
  s_post_load_probe_left = kPostLoadProbeVblanks;
  // Raised only while the probe runs; the last vblank, a disabled arm and the test reset lower it
  // again.
  g_plp_cycle_diag = 1;
  std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void post_load_probe_on_vblank(int turbo, int reached) {
  if (s_post_load_probe_left <= 0) return;
  // Counting down first lets the last vblank print its own line and then, seeing zero, the closing
  // one in the same call.
  --s_post_load_probe_left;
  uint64_t skip = 0, swap = 0, marks = 0;
  int forced = 0;
  // These come back as amounts for this vblank: they are printed without subtraction and added to
  // the run's totals.
  gl_renderer_present_probe_take(&skip, &swap, &marks, &forced);
  s_post_load_probe_skips += skip;
  s_post_load_probe_swaps += swap;
  s_post_load_probe_marks += marks;

  Counters now = {};
  read_counters(&now);
  const Counters& b = s_post_load_probe_base;
  const uint64_t gp0 = now.gp0 - b.gp0;
  s_post_load_probe_gp0 += gp0;

  // May be null; the values derived from it then print as 0.
  const CPUState* ctx = debug_cpu_ptr;
  const uint32_t live = ctx ? ctx->pc : 0;
  const uint32_t ra = ctx ? ctx->gpr[31] : 0;
  const uint32_t irq_pc = psx_last_irq_check_pc();
  const uint32_t resume = psx_compiled_irq_resume_pc();
  const uint32_t func = g_debug_current_func_addr;
  const int unit = overlay_loader_call_unit_depth();
  const int disp = g_psx_dispatch_depth;
  const int i = s_post_load_probe_i;

  // With no GP0 movement at #10, #11 and #12 and some at #13, the first three are tallied and #13
  // prints STALL_END after 3 vblanks.
  if (gp0 == 0) {
    s_post_load_probe_stalled = true;
    ++s_post_load_probe_stall_vblanks;
    s_post_load_probe_stall_pcs.add(irq_pc ? irq_pc : resume);
    s_post_load_probe_live_pcs.add(live);
  } else if (s_post_load_probe_stalled) {
    std::fprintf(stderr,
                 "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                 "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                 i, s_post_load_probe_stall_vblanks, irq_pc, resume, func, live, ra, unit, disp);
    // Must precede the clearing, which empties both tables.
    print_tables("end");
    clear_stall();
  }

  GpuDisplayInfo di = {};
  gpu_get_display_info(&di);
  CdromDebugSnapshot cd = {};
  cdrom_debug_snapshot(&cd);
  uint32_t in_exception = 0, cooldown = 0;
  psx_get_freeze_diag(nullptr, nullptr, &in_exception, &cooldown, nullptr, nullptr);
  const uint32_t sr = memory_get_sr();
  const uint32_t cause = ctx ? ctx->cop0[13] : 0;
  const uint32_t tcb = ctx ? psx_sched_current_tcb(const_cast<CPUState*>(ctx)) : 0;
  const uint64_t freq = psx_host_perf_frequency();
  // A zero frequency gives 0.0 instead of a division by zero. At 1,000,000 ticks per second,
  // 16,680 ticks print as 16.68 ms.
  const double host_ms = freq ? double(now.host - b.host) * 1000.0 / double(freq) : 0.0;
  // Conversions and arguments pair up purely by position, so both lists must change together. The
  // 64-bit values are cast because uint64_t is not the same type as unsigned long long on every
  // platform.
  std::fprintf(
      stderr,
      "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
      "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
      "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
      "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
      "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X cyc=%llu "
      "host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu none=%llu "
      "sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu cyc=%llu) "
      "hz(n=%llu cyc=%llu)\n",
      i, live, ra, irq_pc, resume, func, g_debug_last_store_pc, g_idle_skip_last_pc, unit, disp, turbo, reached,
      ull(swap), ull(skip), ull(marks), forced,
      gl_renderer_present_rect_dirty(di.display_x, di.display_y, di.width, di.height), unsigned(di.width),
      unsigned(di.height), unsigned(di.display_x), unsigned(di.display_y), di.disabled, di.depth24, ull(gp0),
      cd.pending_active, unsigned(cd.pending_cmd), cd.pending_delay, cd.reading, cd.read_delay,
      cdrom_xa_stream_active(), cdrom_savestate_cd_wait_active(), cdrom_savestate_boost_vblanks_remaining(),
      int(in_exception), int(cooldown), i_stat, i_mask, ull(now.vb[0] - b.vb[0]), ull(now.vb[1] - b.vb[1]),
      ull(now.vb[2] - b.vb[2]), tcb, gp_word(ctx, 0x9F8), gp_word(ctx, 0xA48), ull(now.dirty_blocks - b.dirty_blocks),
      ull(now.dirty_insns - b.dirty_insns), ull(now.dirty_pumps - b.dirty_pumps), ull(now.stores - b.stores), sr,
      int(sr & 1u), int((sr >> 10) & 1u), cause, ull(now.cycles - b.cycles), host_ms, ull(now.chk[0] - b.chk[0]),
      ull(now.chk[1] - b.chk[1]), ull(now.chk[2] - b.chk[2]), ull(now.chk[3] - b.chk[3]), ull(now.chk[4] - b.chk[4]),
      ull(now.chk[5] - b.chk[5]), ull(now.ci[0] - b.ci[0]), ull(now.ci[1] - b.ci[1]), ull(now.ci[2] - b.ci[2]),
      ull(now.ci[3] - b.ci[3]), ull(now.ci[4] - b.ci[4]), ull(now.ci[5] - b.ci[5]), ull(g_plp_adv_calls),
      ull(g_plp_adv_sum), g_plp_adv_max_chunk, ull(g_plp_svc_calls), ull(now.idle_n - b.idle_n),
      ull(now.idle_cycles - b.idle_cycles), ull(now.hz[0] - b.hz[0]), ull(now.hz[1] - b.hz[1]));
  // This sample was taken before the printing above, so the time spent printing counts towards
  // host_ms of the next line.
  s_post_load_probe_base = now;
  zero_advance_counters();
  s_post_load_probe_i = i + 1;

  if (s_post_load_probe_left == 0) {
    // A stall that ended earlier has already printed its tables, so only one still open is shown
    // here.
    if (s_post_load_probe_stalled) print_tables("done-still-stalled");
    g_plp_cycle_diag = 0;
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 s_post_load_probe_i, ull(s_post_load_probe_swaps), ull(s_post_load_probe_skips),
                 ull(s_post_load_probe_marks), ull(s_post_load_probe_gp0));
  }
}

int post_load_probe_left() { return s_post_load_probe_left; }

// Baseline, totals and tallies can stay as they are, because arming rewrites them before it sets
// the countdown.
void post_load_probe_reset_for_test() {
  s_post_load_probe_enabled = -1;
  s_post_load_probe_left = 0;
  g_plp_cycle_diag = 0;
}
