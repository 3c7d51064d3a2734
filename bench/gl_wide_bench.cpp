// Frame time of the wide test program (guest/tests/wide) on the OpenGL
// renderer in an 854 x 480 window: widescreen off (the 4:3 projection),
// on (mode 2, every primitive redrawn into the wide target) and on in fast
// mode (the visible band copied from the main image), at internal scale 1
// and 4. Each run boots the program with the start-up's window set-up, sets
// the projection once the program is done, lets 10 frames settle and times
// the next 200 on the wall clock (guest work, drawing and present; no
// pacing). Needs a display: run under xvfb-run.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_loader.h"
#include "core/memory.h"
#include "frontend/config_assembly.h"
#include "frontend/startup.h"
#include "frontend/startup_window.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/e2e/wide_projection.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "support/demo_machine.h"

extern "C" {
#include "guest/lib/result.h"
}

namespace {

const std::string kDir = std::string(KV_BUILD_DIR) + "/guest/tests/";
constexpr uint32_t kSettle = 10, kTimed = 200;

void BM_WideProgramFrame(benchmark::State& st) {
  const int mode = int(st.range(0)), scale = int(st.range(1));
  for (auto _ : st) {
    const auto cfg = KestrovanV4::load_game_config(kDir + "test_wide.toml");
    gpu_ws_set_full_2d(cfg.full_2d);
    gpu_ws_set_auto_ui_squash(cfg.auto_ui_squash);
    gpu_ws_set_nw_backdrop(cfg.nw_backdrop);
    g_ws_native_wide = cfg.native_wide ? 1 : 0;
    kvtest::wide_reset_projection();
    kvtest::ScopedFakeClock clock;
    kvtest::DemoMachine m;
    kvtest::DemoOptions o;
    o.dir = kDir;
    o.exe = "test_wide.exe";
    o.image = "test_wide_disc.cue";
    m.start(o);
    g_headless = 0;
    g_video_win_w = 854;
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    g_video_aa = 0;
    s_frame_pacer.deadline = 0;
    gr_set_backend(1);
    gr_set_scale(scale);
    glb_set_scale(scale);
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_set_wide_fast(mode == 2 ? 1 : 0);
    const int dz[2] = {-1, -1};
    std::fflush(stdout);
    if (startup_init_sdl(nullptr, "kestrovan", -1, dz) != 0 || g_gl_active != 1) {
      st.SkipWithError("no window or no OpenGL context (run under xvfb-run)");
      return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point t0{};
    double seconds = 0;
    uint32_t done_at = 0;
    m.host_frame = [&] { sdl_vblank_present(); };
    const std::string why = m.run(
        [&](kvtest::DemoMachine& mm) {
          const auto* res = reinterpret_cast<const result_block*>(memory_get_ram_ptr() + RESULT_BLOCK_PHYS);
          if (res->magic != RESULT_MAGIC || res->state != RESULT_DONE) return false;
          const uint32_t v = mm.vblanks_after_entry();
          if (!done_at) {
            done_at = v;
            kvtest::wide_engage_16_9();
            gpu_ws_configure(16, 9, 0, 0, mode ? 2 : 0);
            return false;
          }
          if (v - done_at == kSettle) t0 = Clock::now();
          if (v - done_at < kSettle + kTimed) return false;
          seconds = std::chrono::duration<double>(Clock::now() - t0).count();
          return true;
        },
        120 * kvtest::kVblanksPerSecond);
    startup_release_sdl();
    gr_set_backend(0);
    gl_renderer_set_wide_fast(1);
    m.stop();
    kvtest::wide_reset_projection();
    if (why != "stopped" || seconds <= 0) {
      st.SkipWithError(("the program did not run: " + why).c_str());
      return;
    }
    st.counters["ms_per_frame"] = seconds * 1000.0 / double(kTimed);
  }
}

BENCHMARK(BM_WideProgramFrame)
    ->ArgNames({"widescreen", "scale"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({2, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
