// End to end: the BIOS built from source boots the demo disc through the
// interpreting stand-in with the host loop as the GPU's vblank callback, and
// the demo runs into its scene. Headless, nothing is presented, and a
// screenshot taken from the GPU's display of a fixed scene frame matches a
// pinned hash; with a window (SDL's dummy video driver), the same frames are
// presented through the SDL path and a screenshot request is written as a
// PNG of the window's picture.
#include <SDL.h>
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fnv1a.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "frontend/startup.h"
#include "frontend/startup_cpu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "host/fake_clock.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/png_writer.h"
#include "support/temp_dir.h"

namespace {

const std::string kBiosPath = std::string(KV_BUILD_DIR) + "/guest/bios/openbios.bin";
const std::string kDemoDir = std::string(KV_BUILD_DIR) + "/guest/demo/";

constexpr uint32_t kStatus = 0x1F0000;  // the demo's status block (physical)
constexpr uint32_t kPhaseScene = 2;
// The scene frame the screenshot is taken at.
constexpr uint32_t kShotFrame = 200;
// FNV-1a-64 of the RGB pixels of the display at that frame.
constexpr uint64_t kPinnedSceneHash = 0xb84e1d0baf0367dbull;

struct RunEnd {
  const char* why;
};

struct DemoRun {
  uint64_t calls = 0;
  uint64_t budget = 0;
  bool done = false;
  bool request_shot = false;  // windowed: ask for a screenshot one frame before
  uint32_t shot_seq = 0;
  int shot_w = 0, shot_h = 0;
  std::vector<uint8_t> display_rgb;  // the display at kShotFrame
};
DemoRun* s_run = nullptr;

uint32_t status_word(uint32_t off) { return psx_read_word_raw(kStatus + off); }

void capture_display(DemoRun& r) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  r.shot_w = info.width;
  r.shot_h = info.height;
  r.display_rgb.assign(static_cast<size_t>(info.width) * info.height * 3, 0);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) {
      uint8_t* p = &r.display_rgb[(static_cast<size_t>(y) * info.width + x) * 3];
      gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
    }
}

// The host loop's callback, then the test's look at the frame.
void vblank() {
  DemoRun& r = *s_run;
  const bool scene = status_word(0x08) == kPhaseScene;
  const uint32_t frames = status_word(0x0C);
  if (r.request_shot && scene && frames + 1 == kShotFrame && !r.shot_seq) {
    r.shot_seq = present_shot_seq() + 1;
    ASSERT_EQ(present_shot_request("scene.png"), 1);
  }
  sdl_vblank_present();
  if (scene && frames >= kShotFrame && !r.done) {
    capture_display(r);
    r.done = true;
  }
}

int watch_hook(CPUState* ctx, uint32_t phys) {
  DemoRun& r = *s_run;
  if (r.done) throw RunEnd{"done"};
  if (++r.calls > r.budget) throw RunEnd{"budget"};
  return bios_hle_dispatch(ctx, phys);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

class DemoFirstFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::vector<uint8_t> exe = read_file(kDemoDir + "demo.exe");
    ASSERT_GT(exe.size(), 0x800u);
    const uint32_t entry = le32(exe, 0x10), t_addr = le32(exe, 0x18), t_size = le32(exe, 0x1C);
    const PsxBiosBackend* b = psx_bios_bundled();
    ASSERT_EQ(b, &psx_standin_bios_backend);
    memory_init(kBiosPath.c_str());
    ASSERT_EQ(psx_bios_activate(b), 1);
    startup_init_cpu_context(&ctx_);
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    dma_init();
    gpu_init();
    sio_init();
    spu_init();
    ASSERT_EQ(cdrom_init((kDemoDir + "demo_disc.cue").c_str()), 1);
    fntrace_set_game_range(entry, 0);
    psx_standin_set_game_text(t_addr, t_addr + t_size);
    psx_bios_hle_configure(0, 1);
    saved_headless_ = g_headless;
    s_frame_pacer.deadline = 0;
    gpu_set_vblank_callback(vblank);
    s_run = &run_;
    run_.budget = 4'000'000'000ull;
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    g_psx_bios_hle_hook = nullptr;
    psx_bios_hle_configure(0, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_cyc_bb_defer = 0;
    interrupts_init();
    cdrom_shutdown();
    psx_standin_set_game_text(0, 0);
    fntrace_set_game_range(0, 0);
    present_release_sdl();
    if (sdl_window) SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    if (sdl_started_) SDL_Quit();
    present_shot_set_dir({});
    g_headless = saved_headless_;
    s_run = nullptr;
  }

  void run_windowed();

  std::string boot() {
    g_psx_bios_hle_hook = watch_hook;
    ctx_.pc = 0xBFC00000;
    try {
      psx_dispatch(&ctx_, 0xBFC00000);
    } catch (const RunEnd& e) {
      return e.why;
    }
    return "returned";
  }

  kvtest::ScopedFakeClock fake_;
  kvtest::TempDir dir_;
  CPUState ctx_{};
  DemoRun run_;
  int saved_headless_ = 0;
  bool sdl_started_ = false;
};

uint64_t rgb_hash(const std::vector<uint8_t>& rgb) { return psx_fnv1a64(rgb.data(), rgb.size()); }

size_t colour_count(const std::vector<uint8_t>& rgb) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return colours.size();
}

TEST_F(DemoFirstFrame, HeadlessRunReachesThePinnedScene) {
  g_headless = 1;
  const uint64_t presents = host_present_count();
  ASSERT_EQ(boot(), "done") << "phase " << status_word(0x08) << " frames " << status_word(0x0C);
  EXPECT_EQ(host_present_count(), presents) << "headless never presents";
  EXPECT_EQ(status_word(0x00), 0x4D44564Bu) << "the demo runs";
  ASSERT_EQ(run_.shot_w, 320);
  ASSERT_EQ(run_.shot_h, 240);
  EXPECT_GT(colour_count(run_.display_rgb), 8u) << "a drawn scene, not a blank screen";
  const auto shot = dir_ / "scene.png";
  ASSERT_EQ(png_write_file(shot, run_.display_rgb.data(), run_.shot_w, run_.shot_h), 1);
  EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash)
      << std::hex << "scene hash 0x" << rgb_hash(run_.display_rgb);
}

void DemoFirstFrame::run_windowed() {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  sdl_started_ = true;
  g_headless = 0;
  sdl_window = SDL_CreateWindow("kestrovan", 0, 0, 640, 480, 0);
  ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
  present_shot_set_dir(dir_.path());
  run_.request_shot = true;
  const uint64_t presents = host_present_count();
  ASSERT_EQ(boot(), "done") << "phase " << status_word(0x08) << " frames " << status_word(0x0C);
  EXPECT_GT(host_present_count() - presents, uint64_t{kShotFrame}) << "every vblank presented";
  ASSERT_NE(sdl_renderer, nullptr);
  ASSERT_NE(run_.shot_seq, 0u);
  EXPECT_GE(present_shot_seq(), run_.shot_seq);
  EXPECT_EQ(present_shot_ok(), 1);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((dir_ / "scene.png").string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  std::vector<uint8_t> rgb(px, px + static_cast<size_t>(w) * h * 3);
  stbi_image_free(px);
  EXPECT_GT(colour_count(rgb), 8u) << "the window shows the scene";
  // Presenting changes nothing the guest sees: the display at the shot frame
  // is the headless run's.
  EXPECT_EQ(rgb_hash(run_.display_rgb), kPinnedSceneHash)
      << std::hex << "scene hash 0x" << rgb_hash(run_.display_rgb);
}

TEST_F(DemoFirstFrame, WindowedRunPresentsTheSceneThroughSdl) { run_windowed(); }

// The same on a real X display (run under xvfb-run by its own CTest entry):
// SDL's OpenGL 2D renderer on Mesa instead of its software one.
TEST_F(DemoFirstFrame, WindowedRunOnAnXDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display (the xvfb-run entry runs this)";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  run_windowed();
}

}  // namespace
