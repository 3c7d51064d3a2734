/*
 * Accumulates host time around each vblank and prints two kinds of report to stdout: a cadence
 * line at a set interval and a single benchmark line for a window of frames. The vblank begin call
 * reads the settings on first use, books the time since the last vblank end as guest work and
 * advances the benchmark; the tick prints the cadence line; the end call stamps the time for the
 * next begin. Other work is timed with mark and add pairs. Both reports subtract two snapshots
 * made by the same function.
 */
#include "host/runtime_perf.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "disc/audio_trace.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/host_time.h"
#include "host/latency_ring.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_shadow_diff.h"
#include "render/gpu_gl_renderer.h"

RuntimePerf g_runtime_perf = {};

namespace {

using ull = unsigned long long;

// What the previous cadence line measured from.
struct CadenceBase {
  // False until the first tick, which then only records a baseline and prints nothing.
  bool set;
  RuntimePerfSnapshot snap;
  uint64_t spu_frames;
  uint64_t underruns, overflows;
  GlUploadDiag gl;
  uint64_t load_total_us, load_max_us, load_last_us;  // the loader's module load times
};
CadenceBase s_base = {};

// Off when unset, empty or starting with '0'; other text, even "false", counts as on.
bool env_on(const char* v) { return v && v[0] != '\0' && v[0] != '0'; }

// A decimal integer with nothing after it.
bool parse_int(const char* s, long long* out) {
  // strtoll would skip leading white space, so it is refused here.
  if (!s || !*s || std::isspace(static_cast<unsigned char>(*s))) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  // Refuses text without digits and text with a tail, such as "500ms".
  if (end == s || *end != '\0') return false;
  *out = v;  // out of range saturates, which the clamp takes care of
  return true;
}

// Digits only, no overflow.
bool parse_unsigned(const char* s, const char* stop, uint64_t* out) {
  if (s == stop) return false;
  uint64_t v = 0;
  for (const char* p = s; p != stop; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = uint64_t(*p - '0');
    // Tests before multiplying, because v * 10 + d would otherwise wrap around unnoticed.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits at the first colon, so "100:400" gives 100 and 400, and a second colon fails the digit
// test. On failure the outputs may already hold a parsed value, so they count only when the result
// is true.
bool parse_window(const char* s, uint64_t* start, uint64_t* end) {
  const char* colon = s;
  while (*colon && *colon != ':') ++colon;
  if (*colon != ':') return false;
  const char* tail = colon + 1;
  while (*tail) ++tail;
  return parse_unsigned(s, colon, start) && parse_unsigned(colon + 1, tail, end) && *start >= 1 && *end > *start;
}

void read_environment() {
  RuntimePerf& p = g_runtime_perf;
  // Set before the enabled test, so the environment is read once even when the diagnostics are
  // off.
  p.initialised = 1;
  p.interval_ms = 5000;
  p.enabled = env_on(std::getenv("PSX_RUNTIME_PERF_DIAG")) ? 1 : 0;
  if (!p.enabled) return;
  latency_ring_count_presents(true);
  const uint64_t f = psx_host_perf_frequency();
  // A zero frequency becomes 1, since the code below divides by it.
  p.frequency = f ? f : 1;
  if (const char* ms = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
    long long v = 0;
    if (parse_int(ms, &v)) {
      // Keeps the interval between 250 ms and ten minutes: "100" becomes 250, and a number too
      // large for strtoll ends at the upper limit.
      p.interval_ms = uint32_t(v < 250 ? 250 : v > 600000 ? 600000 : v);
    } else {
      std::fprintf(stderr, "kestrovan: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
    }
  }
  if (const char* w = std::getenv("PSX_BENCH_WINDOW")) {
    if (parse_window(w, &p.bench_start, &p.bench_end)) {
      p.bench_set = 1;
    } else {
      std::fprintf(stderr,
                   "kestrovan: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   w);
    }
  }
  std::printf("kestrovan: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
  if (p.bench_set) std::printf(", bench=%llu:%llu", ull(p.bench_start), ull(p.bench_end));
  std::printf("\n");
  std::fflush(stdout);
}

double ticks_ms(uint64_t ticks, uint64_t freq) { return double(ticks) * 1000.0 / double(freq ? freq : 1); }

// Moves through waiting, started and done, one step at most per vblank.
void bench_step() {
  RuntimePerf& p = g_runtime_perf;
  if (!p.bench_set || p.bench_done) return;
  if (!p.bench_started) {
    // The window opens at the first vblank at or past the start. If that frame is already behind,
    // it opens late, and the printed frame count shows the real length.
    if (s_frame_count >= p.bench_start) {
      runtime_perf_snapshot(&p.bench_baseline, psx_host_perf_counter());
      p.bench_started = 1;
    }
    // Returns on the opening vblank too, so the end is first tested one vblank later.
    return;
  }
  if (s_frame_count < p.bench_end) return;
  RuntimePerfSnapshot e;
  runtime_perf_snapshot(&e, psx_host_perf_counter());
  const RuntimePerfSnapshot& b = p.bench_baseline;
  const uint64_t f = p.frequency;
  // Most values are end minus baseline, but the last dispatch delta is printed as it stands in the
  // end snapshot.
  std::printf(
      "[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f autocapture_main_ms=%.3f "
      "provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu overlay_native=+%llu overlay_interp=+%llu "
      "overlay_loads=+%u overlay_invalidations=+%u overlay_unregistered=+%u overlay_stale=+%llu "
      "overlay_revalidations=+%u capture_triggers=+%u capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
      ull(p.bench_start), ull(p.bench_end), ull(e.frame - b.frame), ticks_ms(e.now - b.now, f),
      ticks_ms(e.guest_work - b.guest_work, f), ticks_ms(e.pacer - b.pacer, f),
      ticks_ms(e.autocapture - b.autocapture, f), ticks_ms(e.provider_poll - b.provider_poll, f),
      ull(e.dirty_insns - b.dirty_insns), ull(e.dirty_dispatches - b.dirty_dispatches),
      ull(e.overlay_native - b.overlay_native), ull(e.overlay_interp - b.overlay_interp),
      e.overlay_loads - b.overlay_loads, e.overlay_invalidations - b.overlay_invalidations,
      e.overlay_unregistered - b.overlay_unregistered, ull(e.overlay_stale - b.overlay_stale),
      e.overlay_revalidations - b.overlay_revalidations, e.capture_triggers - b.capture_triggers,
      e.capture_overlays - b.capture_overlays, ull(e.capture_last_dispatch_delta));
  std::fflush(stdout);
  // Stops further vblanks past the end from printing the line again.
  p.bench_done = 1;
}

}  // namespace

void runtime_perf_snapshot(RuntimePerfSnapshot* out, uint64_t now) {
  if (!out) return;
  const RuntimePerf& p = g_runtime_perf;
  // Filled locally and copied out at the end, so the caller's struct is written once, with the
  // fields not set here at zero.
  RuntimePerfSnapshot s = {};
  s.now = now;
  s.frame = s_frame_count;
  s.guest_work = p.guest_work;
  s.pacer = p.pacer;
  s.autocapture = p.autocapture;
  s.provider_poll = p.provider_poll;
  s.dirty_insns = g_dirty_ram_insns_run;
  s.dirty_dispatches = g_dirty_window_dispatches;
  // The loader's dispatch and load counters, its hottest native function
  // since the last snapshot and the shadow comparison's totals.
  const OverlayLoaderReportCounters c = overlay_loader_report_counters();
  // The outputs are told apart only by position; the two wanted here are the unregistered and the
  // load counts.
  overlay_loader_get_counters(nullptr, nullptr, &s.overlay_unregistered, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &s.overlay_loads, nullptr);
  uint32_t hot_count = 0;
  overlay_loader_take_hot_native(&s.hot_native_addr, &hot_count);
  s.hot_native_count = hot_count;
  overlay_loader_get_shadow_summary(&s.shadow_runs, &s.shadow_divergences, &s.shadow_first_div);
  s.overlay_native = c.disp_native;
  s.overlay_interp = c.disp_interp;
  s.overlay_stale = c.stale_passed;
  s.overlay_invalidations = c.invalidations;
  s.overlay_revalidations = c.revalidations;
  overlay_autocapture_get_status(nullptr, &s.capture_triggers, &s.capture_last_dispatch_delta);
  s.capture_overlays = overlay_capture_count();
  *out = s;
}

void runtime_perf_vblank_begin() {
  // Has to come before the enabled test, because this call is what sets that flag.
  if (!g_runtime_perf.initialised) read_environment();
  RuntimePerf& p = g_runtime_perf;
  if (!p.enabled) return;
  const uint64_t now = psx_host_perf_counter();
  // Time from the end of the last vblank callback to the start of this one. The first call has no
  // end stamp and adds nothing, and the comparison keeps the unsigned difference from wrapping.
  if (p.last_vblank_end != 0 && now > p.last_vblank_end) p.guest_work += now - p.last_vblank_end;
  // Comes after the addition so that a benchmark snapshot includes the stretch of guest work that
  // has just ended.
  bench_step();
}

void runtime_perf_diag_tick() {
  RuntimePerf& p = g_runtime_perf;
  if (!p.enabled) return;
  const uint64_t now = psx_host_perf_counter();
  // 5000 ms at 10,000,000 ticks per second is 50,000,000 ticks. The line appears at the first tick
  // past that, so the real period is usually a little longer.
  if (s_base.set && now - s_base.snap.now < uint64_t(p.interval_ms) * p.frequency / 1000) return;

  CadenceBase cur = {};
  cur.set = true;
  runtime_perf_snapshot(&cur.snap, now);
  AudioTraceStats at;
  audio_trace_get_stats(&at);
  cur.spu_frames = at.taps[0].frames;
  double fill_ms = 0.0, target_ms = 0.0, corr = 0.0;
  int legacy = 0, rate = 0;
  psx_audio_out_stats(&fill_ms, &target_ms, &cur.underruns, &cur.overflows, &corr, &legacy, &rate);
  gl_renderer_runtime_diag(&cur.gl);
  overlay_loader_get_load_timing(&cur.load_total_us, &cur.load_max_us, &cur.load_last_us);
  uint64_t presents = 0, longest_gap = 0;
  // Collected before the baseline test, so the first tick fetches these values as well and drops
  // them.
  latency_ring_take_presents(now, &presents, &longest_gap);
  if (!s_base.set) {
    s_base = cur;
    return;
  }

  const RuntimePerfSnapshot& a = s_base.snap;
  const RuntimePerfSnapshot& b = cur.snap;
  const uint64_t f = p.frequency;
  const double secs = double(b.now - a.now) / double(f);
  // Rates use the measured time and not the configured interval; a zero span gives rates of 0.
  const double inv = secs > 0.0 ? 1.0 / secs : 0.0;
  // The renderer's upload times are in SDL's performance-counter ticks.
  const uint64_t glf = SDL_GetPerformanceFrequency();
  const GlUploadDiag& ga = s_base.gl;
  const GlUploadDiag& gb = cur.gl;
  // Figures per second are differences times inv, while those with a plus sign are mostly plain
  // differences over the period. Fill, correction, and the longest and last load times are current
  // values. A rate in ms/s shows the share of real time: 2500 ms of guest work in 5 s prints as
  // 500.
  std::printf(
      "kestrovan: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
      "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f draw=%.1f "
      "ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f insn/s %.0f "
      "dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu div=+%llu "
      "first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; capture "
      "triggers=+%u overlays=+%d last_dispatch_delta=%llu; presents=+%llu in %.3f s, longest_present_gap=%.2f ms\n",
      double(b.frame - a.frame) * inv, double(cur.spu_frames - s_base.spu_frames) * inv, fill_ms,
      ull(cur.underruns - s_base.underruns), ull(cur.overflows - s_base.overflows), corr,
      double(gb.flushes - ga.flushes) * inv, double(gb.rects - ga.rects) * inv,
      double(gb.pixels - ga.pixels) * inv / 1e6, ticks_ms(gb.convert_ticks - ga.convert_ticks, glf) * inv,
      ticks_ms(gb.upload_ticks - ga.upload_ticks, glf) * inv, ticks_ms(gb.blit_ticks - ga.blit_ticks, glf) * inv,
      ticks_ms(b.guest_work - a.guest_work, f) * inv, ticks_ms(b.pacer - a.pacer, f) * inv,
      ticks_ms(b.autocapture - a.autocapture, f) * inv, ticks_ms(b.provider_poll - a.provider_poll, f) * inv,
      double(b.dirty_insns - a.dirty_insns) * inv, double(b.dirty_dispatches - a.dirty_dispatches) * inv,
      ull(b.overlay_native - a.overlay_native), ull(b.overlay_interp - a.overlay_interp), b.hot_native_addr,
      ull(b.hot_native_count), ull(b.shadow_runs - a.shadow_runs), ull(b.shadow_divergences - a.shadow_divergences),
      b.shadow_first_div, b.overlay_loads - a.overlay_loads, b.overlay_revalidations - a.overlay_revalidations,
      double(cur.load_total_us - s_base.load_total_us) / 1000.0, double(cur.load_max_us) / 1000.0,
      double(cur.load_last_us) / 1000.0,
      b.capture_triggers - a.capture_triggers, b.capture_overlays - a.capture_overlays,
      ull(b.capture_last_dispatch_delta), ull(presents), secs, ticks_ms(longest_gap, f));
  std::fflush(stdout);
  // The sample dates from before the printing, so the time that took falls into the next period.
  s_base = cur;
}

// Time between begin and end is not guest work, so this has to be stamped when the vblank callback
// finishes.
void runtime_perf_vblank_end() {
  if (g_runtime_perf.enabled) g_runtime_perf.last_vblank_end = psx_host_perf_counter();
}

// Returns 0 when the diagnostics are off, which runtime_perf_add takes as no measurement, so
// callers need not test the flag themselves.
uint64_t runtime_perf_mark() { return g_runtime_perf.enabled ? psx_host_perf_counter() : 0; }

void runtime_perf_add(uint64_t* total, uint64_t start) {
  if (!start || !total) return;
  // The clock is read only for a real start mark, and a reading not later than the mark adds
  // nothing.
  const uint64_t now = psx_host_perf_counter();
  if (now > start) *total += now - start;
}

// Clearing the whole struct also clears the initialised flag, so the next vblank begin reads the
// environment again, and the emptied cadence base makes the next tick record instead of print.
void runtime_perf_reset_for_test() {
  g_runtime_perf = RuntimePerf{};
  s_base = CadenceBase{};
  latency_ring_count_presents(false);
}
