// The vblank tick and the deferred present.
#include "gpu_fixture.h"
#include "gpu/gpu_hooks.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

using namespace gputest;

namespace {

int s_presents = 0;
void count_present() { ++s_presents; }

// A first present that re-enters the flush, as a present reaching a poll
// point does; release says whether it first drops the guard, as a state
// load inside a present does.
bool s_release = false;
int s_after_inner = 0;
void reentrant_present() {
  if (++s_presents > 1) return;
  if (s_release) gpu_vblank_release_present_flush_guard();
  gpu_vblank_arm_deferred_present();
  gpu_vblank_flush_present();
  s_after_inner = s_presents;
}

class Vblank : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    s_presents = 0;
  }
};

TEST_F(Vblank, RaisesInterruptZeroWithOrWithoutACallback) {
  gpu_vblank_tick();
  EXPECT_EQ(i_stat, 1u);
  i_stat = 0;
  gpu_set_vblank_callback(count_present);
  for (int i = 1; i <= 3; ++i) {
    gpu_vblank_tick();
    EXPECT_EQ(s_presents, i);  // called synchronously, once per tick
    EXPECT_EQ(i_stat, 1u);
  }
  // With netplay inactive nothing is ever deferred.
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_vblank_flush_present();
  EXPECT_EQ(s_presents, 3);
}

// A vblank plugin of the committed plan, recording whether IRQ 0 was
// already raised when it ran.
std::vector<uint32_t> s_irq_at_plugin;
void vblank_plugin() { s_irq_at_plugin.push_back(i_stat); }

TEST_F(Vblank, PlanVblankPluginsRunBeforeTheInterrupt) {
  KestrovanV4::mod_register_vblank_plugin("test.vblank", vblank_plugin);
  mod_runtime_install_console_hooks();
  KestrovanV4::RuntimeMods& rt = KestrovanV4::state();
  rt.initialized = true;
  rt.plan.ok = true;
  rt.plan.plugins.push_back({"test.vblank", "pkg", "main"});
  s_irq_at_plugin.clear();
  for (int i = 0; i < 2; ++i) {
    i_stat = 0;
    gpu_vblank_tick();
    EXPECT_EQ(i_stat, 1u);
  }
  EXPECT_EQ(s_irq_at_plugin, (std::vector<uint32_t>{0, 0}));
  rt.plan = KestrovanV4::ModResolution{};
  rt.initialized = false;
  g_gpu_hooks.on_vblank = nullptr;
}

TEST_F(Vblank, FieldBitsToggle) {
  struct Case {
    const char* what;
    uint32_t mode;
  };
  for (const Case c : {Case{"interlace off", 0x00}, Case{"interlace on", 0x20}}) {
    SCOPED_TRACE(c.what);
    gpu_write_gp1(0x08000000u | c.mode);
    lcf = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t before = lcf;
      gpu_vblank_tick();
      EXPECT_EQ(lcf, before ^ 1);
      EXPECT_EQ(interlace_field, c.mode ? before : 0u);
    }
  }
}

TEST_F(Vblank, ClosesTheDrawOffsetStatistics) {
  gpu_vblank_tick();
  gpu_write_gp0(0xE5000000u | 20u << 11);
  gpu_write_gp0(0xE5000000u | (static_cast<uint32_t>(-4) & 0x7FF) << 11);
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 2);
  EXPECT_EQ(g_doff_min_last, -4);
  EXPECT_EQ(g_doff_max_last, 20);
  EXPECT_EQ(g_doff_min_this, 0x7FFFFFFF);
  EXPECT_EQ(g_doff_max_this, static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(g_doff_cnt_this, 0);
  gpu_vblank_tick();  // a frame without GP0(E5h) keeps the last figures
  EXPECT_EQ(g_doff_cnt_last, 2);
  EXPECT_EQ(g_doff_min_last, -4);
}

TEST_F(Vblank, AgesTheSplitScreenTrace) {
  split_recent_display_w = 320;
  split_recent_display_h = 240;
  split_trace_this = SplitTraceRecord{1, 0, 320, 240};
  gpu_vblank_tick();
  EXPECT_EQ(split_recent_left_age, 0);
  EXPECT_EQ(split_recent_right_age, 255);
  EXPECT_EQ(split_trace_last.left_seen, 1);
  EXPECT_EQ(split_trace_this.display_w, 0);  // cleared for the next frame
  for (int i = 0; i < 254; ++i) gpu_vblank_tick();
  EXPECT_EQ(split_recent_left_age, 254);
  gpu_vblank_tick();
  gpu_vblank_tick();
  EXPECT_EQ(split_recent_left_age, 255);  // saturates
  split_trace_this = SplitTraceRecord{0, 1, 320, 240};
  gpu_vblank_tick();
  split_trace_this = SplitTraceRecord{1, 0, 320, 240};
  gpu_vblank_tick();
  EXPECT_EQ(split_recent_left_age, 0);
  EXPECT_EQ(split_recent_right_age, 1);
  // A new display size restarts both ages before this frame's sightings.
  split_trace_this = SplitTraceRecord{0, 1, 256, 240};
  gpu_vblank_tick();
  EXPECT_EQ(split_recent_left_age, 255);
  EXPECT_EQ(split_recent_right_age, 0);
  EXPECT_EQ(split_recent_display_w, 256);
}

TEST_F(Vblank, ResetsTheGpustatPollCount) {
  for (int i = 0; i < 10; ++i) gpu_read_gpustat();
  EXPECT_EQ(gpustat_poll_count, 10u);
  gpu_vblank_tick();
  EXPECT_EQ(gpustat_poll_count, 0u);
}

TEST_F(Vblank, DeferredPresentsRunOnceAtTheFlush) {
  gpu_set_vblank_callback(count_present);
  EXPECT_EQ(gpu_vblank_arm_deferred_present(), 0);
  EXPECT_EQ(gpu_vblank_arm_deferred_present(), 1);  // still one present
  EXPECT_EQ(gpu_vblank_present_pending(), 1);
  gpu_vblank_flush_present();
  EXPECT_EQ(s_presents, 1);
  EXPECT_EQ(gpu_vblank_present_pending(), 0);

  gpu_vblank_arm_deferred_present();
  gpu_vblank_clear_deferred_present();  // a state load drops it
  gpu_vblank_flush_present();
  EXPECT_EQ(s_presents, 1);

  gpu_set_vblank_callback(nullptr);  // without a callback a pending present is dropped
  gpu_vblank_arm_deferred_present();
  gpu_vblank_flush_present();
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

TEST_F(Vblank, TheFlushGuardStopsReentryUntilReleased) {
  struct Case {
    bool release;
    int presents_inside;  // presents done before the inner flush returns
  };
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.release);
    s_presents = 0;
    s_release = c.release;
    gpu_set_vblank_callback(reentrant_present);
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(s_after_inner, c.presents_inside);
    // Refused inside, the armed present still runs on the outer loop.
    EXPECT_EQ(s_presents, 2);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
  }
  s_release = false;
}

}  // namespace
