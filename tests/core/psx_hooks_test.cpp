// The console's calls into the services with no service installed: each one
// answers as the idle service would, and the hot-path flags still gate them.
#include "core/psx_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cpu_state.h"

namespace {

class PsxHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_psx_hooks;
    g_psx_hooks = PsxCoreHooks{};
    saved_parity_ = g_parity_trace_armed;
    saved_device_ = g_device_trace_armed;
    saved_watch_ = g_psx_mod_dispatch_watch;
  }
  void TearDown() override {
    g_psx_hooks = saved_;
    g_parity_trace_armed = saved_parity_;
    g_device_trace_armed = saved_device_;
    g_psx_mod_dispatch_watch = saved_watch_;
  }
  PsxCoreHooks saved_{};
  bool saved_parity_ = false;
  bool saved_device_ = false;
  uint32_t saved_watch_ = 0xFFFFFFFFu;
};

struct NoteRecorder {
  static inline int calls = 0;
  static inline uint32_t last = 0;
  static void note(uint32_t address, uint32_t, uint32_t) {
    ++calls;
    last = address;
  }
};

TEST_F(PsxHooks, AbsentServicesAnswerAsIdle) {
  CPUState ctx{};
  uint32_t pc = 0x1234;
  // The polls and notes do nothing and must not crash.
  psx_hook_debug_poll();
  psx_hook_debug_wait_if_paused();
  psx_hook_log_thread_event(1, &ctx, 0, 0, 0);
  psx_hook_savestate_poll(&ctx, 0);
  psx_hook_rewind_poll(&ctx, 0);
  psx_hook_ds_note_write(0, 4);
  psx_hook_overlay_note_code_write();
  psx_hook_mod_function_entry(ctx.gpr, 0x80010000);
  // The queries answer "off", "none" or "not handled".
  EXPECT_EQ(psx_hook_netplay_active(), 0);
  EXPECT_EQ(psx_hook_selfcheck_enabled(), 0);
  EXPECT_EQ(psx_hook_overlay_dispatch(&ctx, 0x80010000), 0);
  EXPECT_EQ(psx_hook_overlay_call_native(&ctx, 0x80010000), 0);
  EXPECT_EQ(psx_hook_overlay_is_candidate(0x10000), 0);
  EXPECT_EQ(psx_hook_overlay_thread_switch_bail(), 0);
  EXPECT_EQ(psx_hook_overlay_native_inprogress(), 0u);
  EXPECT_EQ(psx_hook_mod_watches_dispatch(0x80010000), 0);
  // The entry watch waits for no address (0 would match a dispatch of 0).
  EXPECT_EQ(psx_hook_mod_dispatch_watch(), 0xFFFFFFFFu);
  EXPECT_EQ(psx_hook_netplay_recover_null_pc(&ctx, &pc), 0);
  EXPECT_EQ(pc, 0x1234u);
  EXPECT_EQ(psx_hook_dispatch_ring_seq(), 0u);
}

TEST_F(PsxHooks, ArmedFlagWithoutServiceIsHarmless) {
  g_parity_trace_armed = true;
  g_device_trace_armed = true;
  psx_hook_parity_note_write(0x100, 4, 0x80010000);
  psx_hook_device_trace_note(2, 1);
  EXPECT_EQ(psx_hook_parity_armed(), 1);
}

TEST_F(PsxHooks, InstalledNoteRunsOnlyWhileArmed) {
  NoteRecorder::calls = 0;
  g_psx_hooks.parity_trace_note_write = NoteRecorder::note;
  g_parity_trace_armed = false;
  psx_hook_parity_note_write(0x100, 4, 0);
  EXPECT_EQ(NoteRecorder::calls, 0);
  g_parity_trace_armed = true;
  psx_hook_parity_note_write(0x200, 4, 0);
  EXPECT_EQ(NoteRecorder::calls, 1);
  EXPECT_EQ(NoteRecorder::last, 0x200u);
}

struct DispatchRecorder {
  static inline std::vector<uint32_t> seen;
  static int on_dispatch(uint32_t addr) {
    seen.push_back(addr);
    return 1;
  }
};

TEST_F(PsxHooks, ModRuntimeSeesOnlyTheDispatchOfItsWatchedAddress) {
  DispatchRecorder::seen.clear();
  g_psx_hooks.mod_on_dispatch = DispatchRecorder::on_dispatch;
  struct Case {
    uint32_t watch, addr;
    int called;
  };
  const Case cases[] = {
      {0x00010000u, 0x80010000u, 1},  // KSEG0 alias
      {0x00010000u, 0xA0010000u, 1},  // KSEG1 alias
      {0x00010000u, 0x00010000u, 1},
      {0x00010000u, 0x80010004u, 0},
      {0x00000000u, 0x80000000u, 1},  // a watch of 0 matches address 0
      {0xFFFFFFFFu, 0x00000000u, 0},  // waiting for none matches nothing ...
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0},  // ... not even the top of KSEG2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.watch << " " << c.addr);
    DispatchRecorder::seen.clear();
    g_psx_mod_dispatch_watch = c.watch;
    EXPECT_EQ(psx_hook_mod_watches_dispatch(c.addr), c.called);
    EXPECT_EQ(psx_hook_mod_on_dispatch(c.addr), c.called);
    EXPECT_EQ(DispatchRecorder::seen.size(), size_t(c.called));
  }
  // Watched, with no mod runtime installed: nothing to call.
  g_psx_hooks.mod_on_dispatch = nullptr;
  g_psx_mod_dispatch_watch = 0x00010000u;
  EXPECT_EQ(psx_hook_mod_on_dispatch(0x80010000u), 0);
}

using PsxHooksDeathTest = PsxHooks;

TEST_F(PsxHooksDeathTest, FatalHaltWithoutCrashServiceExitsWithItsMessage) {
  EXPECT_EXIT(psx_hook_fatal_halt("guard tripped"), ::testing::ExitedWithCode(1), "kestrovan: ERROR: guard tripped");
  EXPECT_EXIT(psx_hook_fatal_halt(nullptr), ::testing::ExitedWithCode(1), "kestrovan: ERROR: \\(fatal\\)");
}

}  // namespace
