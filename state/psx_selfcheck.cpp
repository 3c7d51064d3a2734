/*
 * Tests that replaying the same frames from one snapshot gives the same machine state each time,
 * and reports on stderr. psx_selfcheck_finish_frame drives it at frame boundaries: it opens a
 * window, records pads and digests, and judges the replays, while psx_selfcheck_poll takes the
 * snapshot and psx_selfcheck_flush_load rewinds to it. One recording is followed by optional
 * warm-up replays and three counted ones, of which the third against the second decides pass or
 * fail. The guest is reached through the function table in s_m, and psx_selfcheck_init must run
 * first to supply the CPU context.
 */
#include "state/psx_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/frame_counter.h"
#include "core/idle_skip.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "overlay/overlay_loader.h"
#include "state/boot_state.h"
#include "state/freeze_watchdog.h"
#include "state/savestate.h"
#include "state/state_hooks.h"

namespace {

// ---- The program's machine ----------------------------------------------------

int m_dispatchable(uint32_t pc) { return psx_is_dispatchable(pc); }
// psx_selfcheck_init stores this pair, and m_snapshot and m_restore hand the same values to the
// boot-state code, so a blob is loaded under the identity it was saved with.
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;

int m_snapshot(const CPUState* ctx, uint8_t** out, size_t* len) {
  return boot_state_save_buffer_raw(ctx, s_bios_checksum, s_entry_pc, out, len) == 1 ? 1 : 0;
}

// The replays set the guest clock and the frame counter back: the freeze
// watchdog hears of it first.
int m_restore(const uint8_t* blob, size_t len, CPUState* ctx) {
  freeze_heartbeat_note_rewind();
  // The resyncs work from restored state, so they follow the load, and a failed load skips them.
  if (boot_state_load_buffer(blob, len, s_bios_checksum, s_entry_pc, ctx) != 1) return 0;
  psx_cycles_resync_after_restore(ctx);
  interrupts_resync_after_restore();
  return 1;
}

void m_digests(const CPUState* ctx, SelfCheckFrame* f) {
  netplay_core_digest_parts(ctx, &f->core);
  f->av = netplay_av_digest();
  f->aux = netplay_aux_digest();
  f->cd = netplay_cdrom_digest();
  f->spad = netplay_spad_digest();
  f->dma = netplay_dma_digest();
  netplay_sio_digest_parts(&f->sio);
}

void m_apply_pad(int port, const PsxNetPad& p) {
  if (port < 2 && sio_pad_on_multitap(port)) sio_set_pad_config_capable(port, 0);
  sio_set_pad_state_slot(port, p.buttons);
  sio_set_pad_sticks(port, p.sticks[0], p.sticks[1], p.sticks[2], p.sticks[3]);
  sio_request_pad_type(port, p.analog);
}

uint64_t m_get_host_frame() { return s_frame_count; }
void m_set_host_frame(uint64_t f) {
  freeze_heartbeat_note_rewind();
  s_frame_count = f;
}

// The CD-audio ring comes back with the SPU section; emptying it here would
// drop audio the live run went on to play.
void m_after_reload() {
  overlay_loader_clear_lazy_miss();
  if (g_state_hooks.rb_snap_loaded) g_state_hooks.rb_snap_loaded();
  gpu_vblank_release_present_flush_guard();
  gpu_vblank_clear_deferred_present();
}

void m_resume(uint32_t pc) { psx_scheduler_resume_at(pc); }
int m_idle_skip() { return g_idle_skip_enabled; }
void m_idle_skip_off() { g_idle_skip_enabled = 0; }

// Members without a line here, such as fast_m and stores, keep the value the empty initialiser
// gives them and are still printed by reload. psx_get_freeze_diag fills six outputs, of which the
// check count is kept.
void m_ambient(SelfCheckAmbient* a) {
  *a = SelfCheckAmbient{};
  a->dirty_resume = g_dirty_safe_resume_pc;
  a->irq_resume = psx_compiled_irq_resume_pc();
  a->irq_chk_pc = psx_last_irq_check_pc();
  a->irq_chk_cyc = psx_last_irq_check_cycle();
  uint32_t dispatch = 0, in_exc = 0, cooldown = 0;
  uint64_t entries = 0, reentry = 0;
  psx_get_freeze_diag(&a->tot_chk, &dispatch, &in_exc, &cooldown, &entries, &reentry);
  a->code_gen = g_dirty_ram_code_gen;
  a->idle_skip = g_idle_skip_enabled;
  a->ovl = overlay_loader_registered_count();
  a->freeze = overlay_loader_load_frozen();
}

// Filled by position, so the entries must follow the member order of SelfCheckMachine. Several
// share a signature: psx_netplay_active and m_idle_skip swapped would still compile.
const SelfCheckMachine kProgramMachine = {
    psx_hle_scheduler_enabled,
    psx_netplay_active,
    fntrace_is_game_started,
    gpu_display_is_depth24,
    savestate_pending,
    m_dispatchable,
    psx_last_irq_check_pc,
    psx_compiled_irq_resume_pc,
    m_snapshot,
    m_restore,
    m_digests,
    m_apply_pad,
    interrupts_get_cycles_since_vblank,
    interrupts_set_cycles_since_vblank,
    m_get_host_frame,
    m_set_host_frame,
    psx_get_cycle_count,
    overlay_loader_set_load_freeze,
    m_after_reload,
    m_resume,
    psx_scheduler_top_level_resume_clear,
    interrupts_log_last_vblank_irqctx,
    m_idle_skip,
    m_idle_skip_off,
    m_ambient,
};

const SelfCheckMachine* s_m = &kProgramMachine;

// ---- Configuration and run state ---------------------------------------------

constexpr uint32_t kMaxSpan = 120;
constexpr uint32_t kFirstWindow = 900;

uint32_t s_interval = 600;
uint32_t s_span = 32;
int s_fault = 0;
uint32_t s_prime = 1;
int s_mash = 0;
uint32_t s_mash_rate = 75;
uint32_t s_mash_rng = 12648430u;
CPUState* s_cpu = nullptr;

// 0 off, 1 waiting for the next window, 2 armed for a snapshot, 3 recording, 4 armed for a reload,
// 5 replaying. The query functions at the end compare it as a range, so the numeric order matters.
int s_phase = 0;
// Counts psx_selfcheck_finish_frame calls while the check is on, replayed frames included. It is
// not rewound with the guest, so deadlines and window starts keep moving forward.
uint32_t s_boundary = 0;
uint32_t s_next_window = kFirstWindow;
uint32_t s_arm_deadline = 0;
uint32_t s_window_no = 0;
// Owned here and released with std::free, so the machine's snapshot function must hand over memory
// from malloc. The same blob serves every replay of a window.
uint8_t* s_blob = nullptr;
size_t s_blob_len = 0;
uint32_t s_snap_boundary = 0;
uint32_t s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
int s_load_after_present = 0;
// Number of the counted replay, 1 to 3; post_load raises it after each counted reload, and warm-up
// replays leave it alone.
int s_pass = 0;
uint32_t s_prime_left = 0;
int s_warming = 0;
uint32_t s_replay_idx = 0;
uint32_t s_drift = 0, s_drift_first_idx = 0;
char s_drift_parts[128];
uint32_t s_cold_mismatches = 0, s_cold_first_idx = 0;
uint32_t s_mismatches = 0, s_first_bad_idx = 0;
uint32_t s_windows_pass = 0, s_windows_fail = 0;

// s_rec is the live run, s_r1 the reference for the next replay: pass 1 fills it and pass 2
// overwrites it, so during pass 3 it holds pass 2. The s_r1_ arrays beside it follow the same rule
// and are indexed by frame within the window.
SelfCheckFrame s_rec[kMaxSpan];
SelfCheckFrame s_r1[kMaxSpan];
uint32_t s_r1_gpr[kMaxSpan][32];
uint64_t s_r1_cyc[kMaxSpan];
uint32_t s_r1_csv[kMaxSpan];
uint32_t s_r1_pc[kMaxSpan];
PsxNetPad s_staged[8];
SelfCheckFrame s_post_load_r1;
uint32_t s_post_load_r1_gpr[32];
uint32_t s_post_load_r1_pc = 0;
uint64_t s_post_load_r1_cyc = 0;
uint64_t s_post_load_r1_host_frame = 0;
int s_post_load_r1_valid = 0;

uint16_t s_mash_word = 0xFFFF;
uint32_t s_mash_hold = 0;
// Boundary of the last mash decision; signed 64-bit so that -1 differs from every 32-bit boundary.
int64_t s_mash_latched = -1;
uint32_t s_mash_edges = 0;

constexpr uint16_t kMashTable[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                     0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

// ---- Helpers --------------------------------------------------------------------

void clear_staged() { std::memset(s_staged, 0, sizeof s_staged); }

void drop_blob() {
  std::free(s_blob);
  s_blob = nullptr;
  s_blob_len = 0;
}

// A window that ends has to lift the overlay load freeze set when it was armed. The next attempt
// is a full interval away: an abort at boundary 911 with interval 600 waits until 1511.
void abort_window(const char* reason) {
  std::fprintf(stderr, "kestrovan: selfcheck win#%u aborted (%s)\n", s_window_no, reason);
  drop_blob();
  s_m->load_freeze(0);
  s_load_after_present = 0;
  s_warming = 0;
  s_phase = 1;
  s_next_window = s_boundary + s_interval;
}

// The digests of the machine now, the CPU copied with pc 0 so that frame
// boundaries reached at different pcs compare alike.
void take_digests(SelfCheckFrame* f) {
  CPUState copy = *s_cpu;
  copy.pc = 0;
  s_m->digests(&copy, f);
}

// The fourteen compared parts, in the order a difference list names them.
int diff_parts(const SelfCheckFrame& a, const SelfCheckFrame& b, char* out, size_t size) {
  // core.core and sio.tail are left out of the table, so a difference in them alone does not
  // count.
  const struct {
    const char* name;
    uint32_t x, y;
  } parts[] = {
      {"cpu", a.core.cpu, b.core.cpu},   {"clk", a.core.clk, b.core.clk}, {"tim", a.core.tim, b.core.tim},
      {"ram", a.core.ram, b.core.ram},   {"dirty", a.core.dirty, b.core.dirty}, {"av", a.av, b.av},
      {"aux", a.aux, b.aux},             {"cd", a.cd, b.cd},              {"spad", a.spad, b.spad},
      {"dma", a.dma, b.dma},             {"sioR", a.sio.r, b.sio.r},      {"sioP", a.sio.p, b.sio.p},
      {"sioM", a.sio.m, b.sio.m},        {"sioT", a.sio.t, b.sio.t},
  };
  int n = 0;
  size_t pos = 0;
  if (size) out[0] = '\0';
  for (const auto& p : parts) {
    if (p.x == p.y) continue;
    const int w = std::snprintf(out + pos, size > pos ? size - pos : 0, "%s%s", n ? "," : "", p.name);
    // pos moves only when the name fitted whole, so a short buffer loses names but the returned
    // count stays right. All fourteen with commas take 60 characters, well within the callers' 128
    // bytes.
    if (w > 0 && pos + static_cast<size_t>(w) < size) pos += static_cast<size_t>(w);
    ++n;
  }
  return n;
}

void gpr_dump(const char* tag, const uint32_t* stored, const uint32_t* now) {
  char list[512];
  size_t pos = 0;
  int n = 0;
  bool more = false;
  list[0] = '\0';
  for (int i = 0; i < 32; ++i) {
    if (stored[i] == now[i]) continue;
    if (n == 12) {
      more = true;
      break;
    }
    // An entry takes at most 22 characters: a space, r31=, and two 8-digit values with a slash.
    // Twelve entries need at most 264 of the 512 bytes, so pos cannot run past the end.
    pos += static_cast<size_t>(std::snprintf(list + pos, sizeof list - pos, "%sr%d=%08x/%08x", n ? " " : "", i,
                                             stored[i], now[i]));
    ++n;
  }
  std::fprintf(stderr, "kestrovan: selfcheck %s gpr_diff n=%d %s%s\n", tag, n, n ? list : "(none)", more ? " ..." : "");
}

bool gpr_differ(const uint32_t* a, const uint32_t* b) { return std::memcmp(a, b, 32 * sizeof(uint32_t)) != 0; }

// The reload is left to psx_selfcheck_flush_load; if that does not come within ten boundaries, the
// finish-frame step gives the window up.
void arm_reload() {
  s_phase = 4;
  s_load_after_present = 1;
  s_arm_deadline = s_boundary + 10;
}

void reset_window_counters() {
  s_drift = s_drift_first_idx = 0;
  s_drift_parts[0] = '\0';
  s_cold_mismatches = s_cold_first_idx = 0;
  s_mismatches = s_first_bad_idx = 0;
  s_post_load_r1_valid = 0;
}

// Missing or empty gives def, but text without a number reads as 0: an interval of abc becomes 0
// and init then clamps it to 120. Negative values give 0, and values above 32 bits give
// 0xFFFFFFFF.
uint32_t env_u32(const char* name, uint32_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  const long long x = std::strtoll(v, nullptr, 10);
  if (x < 0) return 0;
  return x > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

bool snap_pc_ok(uint32_t pc) {
  if (pc == 0 || (pc & 3u) || !s_m->dispatchable(pc)) return false;
  if (pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u) return false;
  // The mask drops the segment bits, so 0x80012340 and 0xA0012340 both test as 0x00012340 and pass
  // the second range. 0x80000500 becomes 0x500, below 0x1000, and is refused.
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return (phys >= 0x1FC00000u && phys < 0x1FD00000u) || (phys >= 0x1000u && phys <= 0x1FFFFFu);
}

// The snapshot resumes at the poll's own resume pc, where the live machine
// goes on: another candidate (the return address, an older check's pc)
// would replay from a point the live run never passes with this state, and
// every replay would drift from the recording. Without an acceptable hint
// the next poll point, a few instructions on, is waited for.
void take_snapshot(CPUState* ctx, uint32_t hint) {
  const uint32_t pick = snap_pc_ok(hint) ? hint : 0;
  if (!pick) return;  // the next poll point may have one
  CPUState copy = *ctx;
  copy.pc = pick;
  drop_blob();
  if (!s_m->snapshot(&copy, &s_blob, &s_blob_len) || !s_blob) {
    drop_blob();
    abort_window("snap save failed");
    return;
  }
  s_snap_boundary = s_boundary;
  // These two are kept beside the blob because reload sets them back by separate calls after the
  // restore.
  s_snap_csv = s_m->get_csv();
  s_snap_host_frame = s_m->get_host_frame();
  s_phase = 3;
  clear_staged();
  std::fprintf(stderr, "kestrovan: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
               s_window_no, s_snap_boundary, pick, s_blob_len, s_span, s_snap_csv,
               static_cast<unsigned long long>(s_snap_host_frame), pick != hint ? " (picked)" : "");
}

void post_load(const char* via) {
  // A warm-up replay is reported but neither counted nor digested here, so the first counted one
  // still finds s_pass at 0 and clears the counters.
  if (s_warming) {
    std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s_window_no,
                 s_cpu->pc, s_span, via);
    return;
  }
  if (s_pass == 0) reset_window_counters();
  SelfCheckFrame f{};
  take_digests(&f);
  const int pass = ++s_pass;
  SelfCheckAmbient a{};
  s_m->ambient(&a);
  const uint64_t cyc = s_m->guest_clock();
  const uint64_t host_f = s_m->get_host_frame();
  // The state right after the first counted reload becomes the reference; later reloads of the
  // same blob are compared with it, which separates a restore that varies from a replay that
  // varies.
  if (pass == 1) {
    s_post_load_r1 = f;
    std::memcpy(s_post_load_r1_gpr, s_cpu->gpr, sizeof s_post_load_r1_gpr);
    s_post_load_r1_pc = s_cpu->pc;
    s_post_load_r1_cyc = cyc;
    s_post_load_r1_host_frame = host_f;
    s_post_load_r1_valid = 1;
    std::fprintf(stderr,
                 "kestrovan: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x "
                 "clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                 s_window_no, s_cpu->pc, s_span, f.core.core, f.core.ram, f.core.cpu, f.core.clk,
                 static_cast<unsigned long long>(cyc), static_cast<unsigned long long>(host_f), a.ovl, a.freeze);
    return;
  }
  if (!s_post_load_r1_valid) return;
  char parts[128];
  const int n = diff_parts(s_post_load_r1, f, parts, sizeof parts);
  const SelfCheckFrame& r = s_post_load_r1;
  std::fprintf(stderr,
               "kestrovan: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
               "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
               s_window_no, pass, s_cpu->pc, s_span, n ? "MISMATCH" : "MATCH", n ? parts : "-", r.core.core,
               f.core.core, r.core.ram, f.core.ram, r.core.cpu, f.core.cpu, r.core.clk, f.core.clk,
               static_cast<unsigned long long>(s_post_load_r1_cyc), static_cast<unsigned long long>(cyc),
               static_cast<unsigned long long>(s_post_load_r1_host_frame), static_cast<unsigned long long>(host_f),
               a.ovl, a.freeze);
  char tag[48];
  if (n) {
    std::snprintf(tag, sizeof tag, "win#%u post_load", s_window_no);
    gpr_dump(tag, s_post_load_r1_gpr, s_cpu->gpr);
  } else if (gpr_differ(s_post_load_r1_gpr, s_cpu->gpr)) {
    std::snprintf(tag, sizeof tag, "win#%u post_load_gpr", s_window_no);
    gpr_dump(tag, s_post_load_r1_gpr, s_cpu->gpr);
  }
  if (s_cpu->pc != s_post_load_r1_pc)
    std::fprintf(stderr, "kestrovan: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no, s_cpu->pc,
                 s_post_load_r1_pc);
}

// Rewinds to the snapshot and resumes the guest there (the program's
// machine does not return).
void reload(const char* via) {
  if (!s_blob) {
    abort_window("no snap blob");
    return;
  }
  if (!s_cpu) {
    abort_window("load with null cpu");
    return;
  }
  SelfCheckAmbient a{};
  s_m->ambient(&a);
  std::fprintf(stderr,
               "kestrovan: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
               "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d "
               "ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
               s_window_no, s_warming ? 0 : s_pass + 1, via, a.dirty_resume, a.irq_resume, a.irq_chk_pc,
               static_cast<unsigned long long>(a.irq_chk_cyc), static_cast<unsigned long long>(a.tot_chk), a.fast_m,
               a.code_gen, static_cast<unsigned long long>(a.stores), static_cast<unsigned long long>(a.irqctx),
               a.ls_sup, a.ls_mode, a.idle_skip, a.ovl, a.txt_div, static_cast<unsigned long long>(a.kb_clean),
               static_cast<unsigned long long>(a.kb_mism));
  if (!s_m->restore(s_blob, s_blob_len, s_cpu)) {
    abort_window("snap load failed");
    return;
  }
  s_m->set_csv(s_snap_csv);
  s_m->set_host_frame(s_snap_host_frame);
  s_m->after_reload();
  // All bookkeeping has to be done before resume, since with the program's machine nothing after
  // that call runs.
  s_replay_idx = 0;
  s_phase = 5;
  post_load(via);
  s_m->resume(s_cpu->pc);
}

void verdict() {
  char drift[200];
  if (s_drift)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_drift, s_span,
                  s_drift_first_idx, s_drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", s_span);
  // Only the third replay against the second decides. Drift from the live run and the cold count
  // are printed for information, so a window with both above zero can still pass.
  if (s_mismatches) {
    ++s_windows_fail;
    std::fprintf(stderr,
                 "kestrovan: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
                 "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                 s_window_no, s_mismatches, s_span, s_first_bad_idx, s_cold_mismatches, s_span, s_cold_first_idx,
                 drift, s_windows_pass, s_windows_fail);
  } else {
    ++s_windows_pass;
    std::fprintf(stderr,
                 "kestrovan: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                 "(pass=%u fail=%u)",
                 s_window_no, s_span, s_span, s_cold_mismatches, s_span, drift, s_windows_pass, s_windows_fail);
  }
  if (s_mash) std::fprintf(stderr, " mash_edges=%u", s_mash_edges);
  std::fputc('\n', stderr);
  s_m->load_freeze(0);
  drop_blob();
  s_phase = 1;
  s_next_window = s_boundary + s_interval;
}

void store_r1(uint32_t idx, const SelfCheckFrame& f) {
  s_r1[idx] = f;
  std::memcpy(s_r1_gpr[idx], s_cpu->gpr, sizeof s_r1_gpr[idx]);
  s_r1_cyc[idx] = s_m->guest_clock();
  s_r1_csv[idx] = s_m->get_csv();
  s_r1_pc[idx] = s_cpu->pc;
}

void replay_frame() {
  if (s_replay_idx >= s_span) return;
  const uint32_t idx = s_replay_idx;
  SelfCheckFrame f{};
  std::memcpy(f.pads, s_rec[idx].pads, sizeof f.pads);
  // Pads are set before the digests are taken, so frame idx is digested with the recorded input
  // for idx already in place.
  for (int port = 0; port < 8; ++port)
    if (f.pads[port].valid) s_m->apply_pad(port, f.pads[port]);
  take_digests(&f);
  char parts[128];
  char tag[48];
  if (s_warming) {
    // Warm-up frames run with the recorded pads but are not compared. With s_prime 1, one such
    // pass ends with s_prime_left at 0, and the next reload is counted replay 1.
    if (++s_replay_idx < s_span) return;
    if (s_prime_left) --s_prime_left;
    if (s_prime_left) {
      std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime pass done (%u left)\n", s_window_no, s_prime_left);
    } else {
      std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime done \xE2\x80\x94 starting counted resims\n",
                   s_window_no);
      s_warming = 0;
      s_pass = 0;
    }
    arm_reload();
    return;
  }
  if (s_pass == 1) {
    store_r1(idx, f);
    // Each differing frame counts, but only the first keeps its index and part names, because the
    // increment returns 0 once.
    if (diff_parts(s_rec[idx], f, parts, sizeof parts) && s_drift++ == 0) {
      s_drift_first_idx = idx;
      std::snprintf(s_drift_parts, sizeof s_drift_parts, "%s", parts);
    }
  } else if (s_pass == 2) {
    if (diff_parts(s_r1[idx], f, parts, sizeof parts) && s_cold_mismatches++ == 0) {
      s_cold_first_idx = idx;
      std::fprintf(stderr, "kestrovan: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_window_no, idx,
                   parts, s_r1_pc[idx], s_cpu->pc);
      std::snprintf(tag, sizeof tag, "win#%u cold idx=%u", s_window_no, idx);
      gpr_dump(tag, s_r1_gpr[idx], s_cpu->gpr);
      s_m->log_vblank_ctx(tag);
    }
    // Stored after the comparison; any earlier, the frame would be compared with itself.
    store_r1(idx, f);
  } else if (s_pass == 3) {
    if (diff_parts(s_r1[idx], f, parts, sizeof parts)) {
      const SelfCheckFrame& r = s_r1[idx];
      const uint64_t cyc = s_m->guest_clock();
      std::fprintf(stderr,
                   "kestrovan: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
                   "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u "
                   "host_f=%llu raw_pc=%08x/%08x\n",
                   s_window_no, idx, parts, r.core.core, f.core.core, r.core.ram, f.core.ram, r.core.cpu, f.core.cpu,
                   r.core.clk, f.core.clk, r.av, f.av, r.cd, f.cd, r.sio.t, f.sio.t,
                   static_cast<unsigned long long>(s_r1_cyc[idx]), static_cast<unsigned long long>(cyc),
                   static_cast<long long>(cyc - s_r1_cyc[idx]), s_r1_csv[idx], s_m->get_csv(),
                   static_cast<unsigned long long>(s_m->get_host_frame()), s_r1_pc[idx], s_cpu->pc);
      if (s_mismatches++ == 0) {
        s_first_bad_idx = idx;
        std::snprintf(tag, sizeof tag, "win#%u idx=%u", s_window_no, idx);
        gpr_dump(tag, s_r1_gpr[idx], s_cpu->gpr);
        s_m->log_vblank_ctx(tag);
      }
    }
  }
  if (++s_replay_idx < s_span) return;
  if (s_pass == 1 && s_fault) {
    const uint32_t at = s_span / 2;
    // With the default span 32 this flips the lowest RAM digest bit of frame 16. Pass 2 compares
    // against the altered entry before replacing it, so the change appears in the cold count.
    s_r1[at].core.ram ^= 1u;
    std::fprintf(stderr, "kestrovan: selfcheck win#%u fault injected idx=%u\n", s_window_no, at);
  }
  if (s_pass < 3)
    arm_reload();
  else
    verdict();
}

}  // namespace

// The pointer is kept, not copied, so the table must outlive its use. psx_selfcheck_init already
// asks the machine about the scheduler and idle skipping, so a replacement belongs before it.
void psx_selfcheck_set_machine(const SelfCheckMachine* machine) { s_m = machine ? machine : &kProgramMachine; }
const SelfCheckMachine& psx_selfcheck_program_machine() { return kProgramMachine; }

// Shifts by 13, 17 and 5: state 1 becomes 0x2001, is unchanged by the second step, and ends as
// 0x42021 (270369). A state of 0 would stay 0 forever and is replaced by 0xA5A5A5A5; other states
// never reach 0.
uint32_t psx_selfcheck_xorshift(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  if (x == 0) x = 0xA5A5A5A5u;
  *state = x;
  return x;
}

// Everything is reset, and s_cpu stored, before the switch is looked at, so a run with the check
// off has phase 0 and psx_selfcheck_print_frame_digests still works.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc) {
  drop_blob();
  s_phase = 0;
  s_boundary = 0;
  s_window_no = 0;
  s_windows_pass = s_windows_fail = 0;
  s_load_after_present = 0;
  s_warming = 0;
  s_pass = 0;
  reset_window_counters();
  clear_staged();
  s_cpu = ctx;
  s_bios_checksum = bios_checksum;
  s_entry_pc = entry_pc;
  const char* on = std::getenv("PSX_RB_SELFCHECK");
  if (!on || !*on || on[0] == '0') return;
  if (!s_m->hle_scheduler()) {
    std::fprintf(stderr, "kestrovan: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  // Out-of-range settings are moved to the nearest limit, not refused: a span of 500 becomes 120,
  // the length of the recording arrays.
  s_interval = clamp_u32(env_u32("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
  s_span = clamp_u32(env_u32("PSX_RB_SELFCHECK_SPAN", 32), 4, kMaxSpan);
  s_fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
  s_prime = clamp_u32(env_u32("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
  s_mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
  s_mash_rate = clamp_u32(env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
  s_mash_rng = env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430u);
  if (s_mash_rng == 0) s_mash_rng = 1;
  s_mash_word = 0xFFFF;
  s_mash_hold = 0;
  s_mash_latched = -1;
  s_mash_edges = 0;
  s_phase = 1;
  s_next_window = kFirstWindow;
  if (s_m->idle_skip()) {
    s_m->idle_skip_off();
    std::fprintf(stderr, "kestrovan: selfcheck \xE2\x80\x94 idle_skip forced off\n");
  }
  std::fprintf(stderr, "kestrovan: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
               s_interval, s_span, s_fault, s_prime, s_mash, s_mash_rate, s_mash_rng);
}

void psx_selfcheck_finish_frame(int hold) {
  if (s_phase == 0) return;
  // A netplay session ends the check for good; only another init leaves phase 0.
  if (s_m->netplay_active()) {
    std::fprintf(stderr, "kestrovan: selfcheck off (netplay active)\n");
    drop_blob();
    s_m->load_freeze(0);
    s_load_after_present = 0;
    s_phase = 0;
    return;
  }
  if (s_phase == 5) s_m->top_level_resume_clear();
  ++s_boundary;
  switch (s_phase) {
    case 1:
      // A window opens only on a boundary without hold, with the game started and no movie or
      // pending save. If one of these fails, the test is repeated at the next boundary, as
      // s_next_window does not move.
      if (s_boundary >= s_next_window && !hold && s_m->game_started() && !s_m->movie_playing() &&
          !s_m->save_pending()) {
        ++s_window_no;
        clear_staged();
        s_m->load_freeze(1);
        s_phase = 2;
        s_arm_deadline = s_boundary + 10;
      }
      break;
    case 2:
      clear_staged();
      // Armed at boundary 900, the deadline is 910 and the window is given up at 911.
      if (s_boundary > s_arm_deadline) abort_window("no BB-edge save opportunity");
      break;
    case 3: {
      if (s_m->save_pending()) {
        abort_window("user savestate during record");
        break;
      }
      // The snapshot falls between two boundaries, so the first one after it has i = 1 and fills
      // s_rec[0]. Taken at boundary 905 with span 32, recording runs from 906 to 937, where the
      // reload is armed.
      const uint32_t i = s_boundary - s_snap_boundary;
      if (i >= 1 && i <= s_span) {
        SelfCheckFrame& f = s_rec[i - 1];
        f = SelfCheckFrame{};
        std::memcpy(f.pads, s_staged, sizeof f.pads);
        take_digests(&f);
        clear_staged();
      }
      if (i >= s_span) {
        s_pass = 0;
        s_prime_left = s_prime;
        s_warming = s_prime != 0;
        arm_reload();
      }
      break;
    }
    case 4:
      if (s_boundary > s_arm_deadline) abort_window("no BB-edge load opportunity");
      break;
    case 5:
      if (s_m->save_pending()) {
        abort_window("user savestate during replay");
        break;
      }
      replay_frame();
      break;
    default:
      break;
  }
}

void psx_selfcheck_poll(CPUState* ctx, uint32_t pc) {
  if (!ctx) return;
  if (s_phase == 2 && !s_m->netplay_active()) {
    take_snapshot(ctx, pc);
  } else if (s_phase == 4 && !s_load_after_present) {
    reload("poll");
  }
}

void psx_selfcheck_flush_load() {
  if (s_phase != 4 || !s_load_after_present) return;
  // Cleared before the call, because with the program's machine reload does not come back here.
  s_load_after_present = 0;
  reload("present");
}

void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry, int analog) {
  // Pads are taken only while armed or recording; during replays the recorded ones count. A second
  // sample for a slot in the same frame replaces the first.
  if ((s_phase != 2 && s_phase != 3) || slot < 0 || slot >= 8) return;
  s_staged[slot] = PsxNetPad{buttons, {lx, ly, rx, ry}, static_cast<uint8_t>(analog ? 1 : 0), 1};
}

int psx_selfcheck_mash_override(uint16_t* pad_word) {
  if (!s_mash || s_phase < 1 || s_phase > 3 || !pad_word) return 0;
  // One decision per boundary: more polls within the frame get the same word and use up no random
  // numbers, so the sequence depends on the seed and the boundaries.
  if (s_mash_latched != static_cast<int64_t>(s_boundary)) {
    s_mash_latched = s_boundary;
    const uint16_t before = s_mash_word;
    if (s_mash_hold) {
      --s_mash_hold;
    } else if (psx_selfcheck_xorshift(&s_mash_rng) % 100 >= s_mash_rate) {
      s_mash_word = 0xFFFF;
      s_mash_hold = psx_selfcheck_xorshift(&s_mash_rng) % 3;
    } else {
      const uint32_t extra = psx_selfcheck_xorshift(&s_mash_rng) % 3;
      uint16_t buttons = kMashTable[psx_selfcheck_xorshift(&s_mash_rng) % 12];
      for (uint32_t k = 0; k < extra; ++k) buttons |= kMashTable[psx_selfcheck_xorshift(&s_mash_rng) % 12];
      if (psx_selfcheck_xorshift(&s_mash_rng) % 100 < 8) buttons |= 0x0008;
      s_mash_word = static_cast<uint16_t>(~buttons);
      // The press lasts this frame plus one to three more. With 0x0010 and 0x4000 drawn, buttons
      // is 0x4010 and the active-low word 0xBFEF; repeated draws of one bit leave fewer buttons
      // down.
      s_mash_hold = psx_selfcheck_xorshift(&s_mash_rng) % 3 + 1;
    }
    if (s_mash_word != before) ++s_mash_edges;
  }
  *pad_word = s_mash_word;
  return 1;
}

int psx_selfcheck_enabled() { return s_phase != 0; }
int psx_selfcheck_defer_present() { return s_phase >= 2 && s_phase <= 5; }
int psx_selfcheck_resim_active() { return s_phase >= 3 && s_phase <= 5; }
int psx_selfcheck_replay_input() { return s_phase == 4 || s_phase == 5; }
int psx_selfcheck_input_locked() { return s_phase >= 3 && s_phase <= 5; }
int psx_selfcheck_phase() { return s_phase; }

void psx_selfcheck_print_frame_digests(uint64_t frame) {
  // The variable is read once, on the first call; later changes to it have no effect.
  static const int on = [] {
    const char* v = std::getenv("PSX_FRAME_DIGESTS");
    return v && *v && v[0] != '0' ? 1 : 0;
  }();
  if (!on || !s_cpu) return;
  CPUState copy = *s_cpu;
  copy.pc = 0;
  SelfCheckFrame f;
  s_m->digests(&copy, &f);
  std::fprintf(stderr,
               "kestrovan: frame-digests frame=%llu cpu=%08X clk=%08X tim=%08X ram=%08X dirty=%08X av=%08X spu=%08X "
               "mdec=%08X cd=%08X spad=%08X dma=%08X sio_r=%08X sio_p=%08X sio_m=%08X sio_t=%08X sio_tail=%08X\n",
               (unsigned long long)frame, f.core.cpu, f.core.clk, f.core.tim, f.core.ram, f.core.dirty, f.av,
               netplay_spu_digest(), netplay_mdec_digest(), f.cd, f.spad, f.dma, f.sio.r, f.sio.p, f.sio.m, f.sio.t,
               f.sio.tail);
}
