// Frame time of the demo's scene, present included, in a 640 x 480 window:
// the software presenter, then the OpenGL renderer at internal scale 1 and
// 4. Each run boots the demo with the start-up's window set-up and times
// scene frames 50 to 250 on the wall clock (guest work, drawing and present;
// no pacing). Needs a display: run under xvfb-run.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "frontend/config_assembly.h"
#include "frontend/startup.h"
#include "frontend/startup_window.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "support/demo_machine.h"

namespace {

constexpr uint32_t kFirst = 50, kLast = 250;

void BM_DemoSceneFrame(benchmark::State& st) {
  const int backend = int(st.range(0)), scale = int(st.range(1));
  for (auto _ : st) {
    kvtest::ScopedFakeClock clock;
    kvtest::DemoMachine m;
    m.start();
    sio_set_pad_connected(0, 0);
    g_headless = 0;
    g_video_win_w = 640;
    g_video_aa = 0;
    s_frame_pacer.deadline = 0;
    gr_set_backend(backend);
    gr_set_scale(scale);
    glb_set_scale(scale);
    gl_renderer_set_cpu_auth_dual(0);
    const int dz[2] = {-1, -1};
    std::fflush(stdout);
    if (startup_init_sdl(nullptr, "kestrovan", -1, dz) != 0 || g_gl_active != (backend ? 1 : 0)) {
      st.SkipWithError("no window or no OpenGL context (run under xvfb-run)");
      return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point t0{};
    double seconds = 0;
    uint32_t first = 0, frames = 0;
    m.host_frame = [&] { sdl_vblank_present(); };
    const std::string why = m.run(
        [&](kvtest::DemoMachine& mm) {
          const demo_status s = mm.status();
          if (s.phase != DEMO_PHASE_SCENE) return false;
          if (s.frames >= kFirst && t0 == Clock::time_point{}) {
            t0 = Clock::now();
            first = s.frames;
          }
          if (t0 != Clock::time_point{} && s.frames >= first + (kLast - kFirst)) {
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            frames = s.frames - first;
            return true;
          }
          return false;
        },
        120 * kvtest::kVblanksPerSecond);
    startup_release_sdl();
    gr_set_backend(0);
    m.stop();
    if (why != "stopped" || seconds <= 0) {
      st.SkipWithError(("the scene did not run: " + why).c_str());
      return;
    }
    st.counters["ms_per_frame"] = seconds * 1000.0 / double(frames);
  }
}

BENCHMARK(BM_DemoSceneFrame)
    ->ArgNames({"opengl", "scale"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
