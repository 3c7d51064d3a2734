/*
 * Covers general start-up helpers: the launcher's warning box, text trimming, the netplay start,
 * the idle-skip setting and the installation of hook records. The code under test works largely
 * through globals, so the tests put them into a known state, call one start-up function and then
 * restore them. Dialogs go to a recorder and a scripted interface stands in for the netplay
 * session, so neither a real window nor a connection is needed. Console output is captured and
 * compared, which makes the exact wording part of what is tested.
 */
#include "frontend/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/idle_skip.h"
#include "devices/device_hooks.h"
#include "disc/disc_hooks.h"
#include "gpu/gpu_hooks.h"
#include "gpu/gpu_ws_native_wide.h"
#include "frontend/startup_hooks.h"
#include "host/netplay_admission.h"
#include "host/pad_sampling.h"
#include "host/ws_projection.h"
#include "state/diagnostic_hooks.h"
#include "state/state_hooks.h"
#include "platform/dialog.h"

namespace {

struct Box {
  platform::MessageKind kind;
  std::string title, text;
};

// Collects message boxes in a vector instead of showing them. The recorder captures this fixture
// by pointer, so TearDown must remove it before the object is destroyed; it also turns headless
// mode off again for later tests.
class LauncherWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::dialog_set_recorder([this](platform::MessageKind k, const std::string& title,
                                         const std::string& text) {
      boxes.push_back({k, title, text});
    });
  }
  void TearDown() override {
    platform::dialog_set_recorder({});
    g_headless = 0;
  }
  std::vector<Box> boxes;
};

}  // namespace

TEST_F(LauncherWarning, WritesTheLineAndShowsOneBoxUnlessHeadless) {
  // The stderr line is written in both modes, while the box depends on headless being 0.
  for (int headless : {0, 1}) {
    SCOPED_TRACE(headless ? "headless" : "windowed");
    boxes.clear();
    g_headless = headless;
    testing::internal::CaptureStderr();
    launcher_warning("Cap", "Text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cap: Text\n");
    if (headless) {
      EXPECT_TRUE(boxes.empty());
    } else {
      // Stops here when the count is wrong, since the checks below index boxes[0].
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].kind, platform::MessageKind::warning);
      EXPECT_EQ(boxes[0].title, "Cap");
      EXPECT_EQ(boxes[0].text, "Text");
    }
  }
}

TEST(StartupText, TrimAndUppercase) {
  struct Case {
    std::string in, trimmed, upper;
  };
  // Trimming removes all six ASCII blanks at both ends but keeps those inside. Uppercasing changes
  // only a to z: the byte 0xE9 stays as it is, whatever letter a code page would make of it.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f"},
      {"  keyboard \r\n", "keyboard", "  KEYBOARD \r\n"},
      {"a b", "a b", "A B"},
      {"\tGame.Cue", "Game.Cue", "\tGAME.CUE"},
      {"x", "x", "X"},
      {std::string("\xE9t\xE9 "), std::string("\xE9t\xE9"), std::string("\xE9T\xE9 ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_copy(c.in), c.trimmed);
    EXPECT_EQ(uppercase_ascii(c.in), c.upper);
  }
}

TEST(StartupNetplay, NeverStartsAndSaysSo) {
  NetplayConfig cfg;
  psx_netplay_config_defaults(&cfg);

  testing::internal::CaptureStderr();
  // With the defaults netplay is not enabled, so 0 means that start-up may go on, and nothing is
  // written to stderr.
  EXPECT_EQ(startup_start_netplay(cfg), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  cfg.enabled = 1;
  cfg.slot = 1;
  psx_netplay_copy_address(cfg.peer, "10.0.0.2:7777");
  testing::internal::CaptureStderr();
  // A failed start returns 1, and the line repeats the slot and both addresses; the bind address
  // shown is the one from the defaults.
  EXPECT_EQ(startup_start_netplay(cfg), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrovan: netplay start failed (-1) — built without veyl-net, or bind/peer invalid "
            "(slot=1 bind=0.0.0.0:7777 peer=10.0.0.2:7777)\n");

  // An empty bind is refused before any start is tried.
  cfg.bind[0] = '\0';
  cfg.session_id = 7;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(startup_start_netplay(cfg), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "kestrovan: netplay refused — empty bind (bind='' peer='10.0.0.2:7777' session=7)\n");
}

// A netplay interface whose start succeeds: the session it was handed, the
// local slot and the transport it reports.
NetplayConfig s_started;
int s_starts = 0;
const char* s_transport = "lan";
int start_ok(const NetplayConfig* cfg) {
  s_started = *cfg;
  ++s_starts;
  return 0;
}
int local_slot_one() { return 1; }
const char* transport() { return s_transport; }

// The start that succeeds: the input player follows the configured sources,
// the split screen gets the session's local slot and its aspect, and the
// session line names the peer, or "(ice)" where the ice transport finds it.
TEST(StartupNetplay, AStartedSessionSetsTheViewportAndSaysHowItRuns) {
  startup_install_host_hooks();  // the aspect setters the viewport calls
  // The script is a local object that is installed by address, so it must be uninstalled before
  // this test returns.
  PsxNetplayScript script{};
  script.start = start_ok;
  script.local_slot = local_slot_one;
  script.transport_name = transport;
  psx_netplay_set_script_for_test(&script);
  const bool saved_viewport = g_netplay_local_viewport;
  const int32_t saved_aspect = g_netplay_local_viewport_aspect;
  const int32_t num = g_video_aspect_num, den = g_video_aspect_den;
  const uint32_t kind0 = g_players[0].kind, kind1 = g_players[1].kind;
  g_netplay_local_viewport = true;
  g_netplay_local_viewport_aspect = 2;  // 21:9
  // Player 0 has no source and player 1 has the keyboard, so the first player with a source is 1.
  // That is the input_player expected below.
  g_players[0].kind = PLAYER_KIND_NONE;
  g_players[1].kind = PLAYER_KIND_KEYBOARD;

  struct Case {
    const char* transport;
    const char* line;
  };
  const Case cases[] = {
      {"lan",
       "kestrovan: netplay transport=lan slot=1 input_player=1 delay=4 force_turn=0 bind=0.0.0.0:7777 "
       "peer=10.0.0.2:7777 session=9\n"},
      {"ice",
       "kestrovan: netplay transport=ice slot=1 input_player=1 delay=4 force_turn=0 bind=0.0.0.0:7777 peer=(ice) "
       "session=9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    NetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    cfg.enabled = 1;
    cfg.slot = 1;
    cfg.delay = 4;
    cfg.session_id = 9;
    cfg.input_player = 5;  // out of range: the first player with a source
    psx_netplay_copy_address(cfg.peer, "10.0.0.2:7777");
    s_transport = c.transport;
    s_starts = 0;
    ws_local_viewport_cfg = 0;
    ws_local_viewport_slot = 0;
    // Set back to 4:3 for each row, so the second row cannot pass on the 21:9 left by the first.
    g_video_aspect_num = 4, g_video_aspect_den = 3;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(startup_start_netplay(cfg), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    // The output holds the aspect line as well as the session line, so each is searched for and
    // not compared with the whole.
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: mod selected fixed display aspect 21:9\n"), std::string::npos) << out;
    ASSERT_EQ(s_starts, 1);
    // The out-of-range 5 must already be replaced in what the session receives, not only in the
    // printed line.
    EXPECT_EQ(s_started.input_player, 1);
    EXPECT_EQ(s_started.slots, 2);
    EXPECT_EQ(ws_local_viewport_cfg, 1);
    EXPECT_EQ(ws_local_viewport_slot, 1);
    EXPECT_EQ(g_video_aspect_num, 21);
    EXPECT_EQ(g_video_aspect_den, 9);
  }

  psx_netplay_set_script_for_test(nullptr);
  g_netplay_local_viewport = saved_viewport;
  g_netplay_local_viewport_aspect = saved_aspect;
  g_video_aspect_num = num, g_video_aspect_den = den;
  g_players[0].kind = kind0, g_players[1].kind = kind1;
  // The successful start switched the local viewport on, so it is switched off again for later
  // tests.
  gpu_ws_set_netplay_local_viewport(0, 0);
}

TEST(StartupIdleSkip, EnvironmentOverridesTheRuntimeBlock) {
  struct Case {
    const char* env;  // null: unset
    bool runtime;
    int enabled;
  };
  // Once the variable is set it wins, even when empty: the leading number decides, so "1x" turns
  // skipping on while "" and "yes" count as 0. Only an unset variable lets the runtime value
  // through.
  const Case cases[] = {
      {nullptr, false, 0}, {nullptr, true, 1}, {"1", false, 1}, {"0", true, 0},
      {"", true, 0},       {"yes", true, 0},   {"1x", false, 1},
  };
  const char* old = std::getenv("PSX_IDLE_SKIP");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  const std::string saved = old ? old : "";
  const int saved_enabled = g_idle_skip_enabled;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? c.env : "(unset)") << " runtime " << c.runtime);
    if (c.env)
      setenv("PSX_IDLE_SKIP", c.env, 1);
    else
      unsetenv("PSX_IDLE_SKIP");
    // Neither expected result is -1, so a call that does not write the setting fails the row.
    g_idle_skip_enabled = -1;
    startup_apply_idle_skip(c.runtime);
    EXPECT_EQ(g_idle_skip_enabled, c.enabled);
  }
  if (old)
    setenv("PSX_IDLE_SKIP", saved.c_str(), 1);
  else
    unsetenv("PSX_IDLE_SKIP");
  g_idle_skip_enabled = saved_enabled;
}

// A hook the start-up forgets to install fails silently (no crash
// report, no mod patch, no capture), so every member must be set.
TEST(StartupHooks, InstallsEveryCallOfTheConsoleAndTheStateService) {
  // The real records are copied and then emptied, so a hook installed by an earlier test cannot
  // hide one that this call forgets.
  const GpuHooks gpu = g_gpu_hooks;
  const DeviceHooks devices = g_device_hooks;
  const DiscHooks disc = g_disc_hooks;
  const StateHooks state = g_state_hooks;
  const DiagnosticHooks diag = g_diagnostic_hooks;
  g_state_hooks = StateHooks{};
  g_diagnostic_hooks = DiagnosticHooks{};
  g_gpu_hooks = GpuHooks{};
  g_device_hooks = DeviceHooks{};
  g_disc_hooks = DiscHooks{};
  startup_install_console_hooks();
  // The flags are worked out while the table is built, so it has to come after the install call
  // and before the records are restored. A hook added to a record needs its own row here, since
  // the members are listed by hand.
  const struct {
    const char* name;
    bool set;
  } members[] = {
      {"gpu fatal_halt", g_gpu_hooks.fatal_halt != nullptr},
      {"gpu vram_uploaded", g_gpu_hooks.vram_uploaded != nullptr},
      {"gpu on_vblank", g_gpu_hooks.on_vblank != nullptr},
      {"gpu netplay_active", g_gpu_hooks.netplay_active != nullptr},
      {"gpu netplay_sticky_pc", g_gpu_hooks.netplay_sticky_pc != nullptr},
      {"devices fatal_halt", g_device_hooks.fatal_halt != nullptr},
      {"devices capture_before_dma", g_device_hooks.capture_before_dma != nullptr},
      {"devices capture_on_dma", g_device_hooks.capture_on_dma != nullptr},
      {"devices sio_poll", g_device_hooks.sio_poll != nullptr},
      {"devices sio_write_logged", g_device_hooks.sio_write_logged != nullptr},
      {"disc mono_ms", g_disc_hooks.mono_ms != nullptr},
      {"disc netplay_cd_bisect_active", g_disc_hooks.netplay_cd_bisect_active != nullptr},
      {"disc netplay_sim_tick", g_disc_hooks.netplay_sim_tick != nullptr},
      {"disc netplay_is_resimulating", g_disc_hooks.netplay_is_resimulating != nullptr},
      {"disc patch_sector", g_disc_hooks.patch_sector != nullptr},
      {"state savestate_notify", g_state_hooks.savestate_notify != nullptr},
      {"state savestate_loaded", g_state_hooks.savestate_loaded != nullptr},
      {"state rb_snap_loaded", g_state_hooks.rb_snap_loaded != nullptr},
      {"state keymap_label", g_state_hooks.keymap_label != nullptr},
      {"state mono_ms", g_state_hooks.mono_ms != nullptr},
      {"diagnostic server_status", g_diagnostic_hooks.server_status != nullptr},
      {"diagnostic server_poll", g_diagnostic_hooks.server_poll != nullptr},
      {"diagnostic tcp_stall_ms", g_diagnostic_hooks.tcp_stall_ms != nullptr},
      {"diagnostic tcp_drops", g_diagnostic_hooks.tcp_drops != nullptr},
      {"diagnostic dispatch_seq", g_diagnostic_hooks.dispatch_seq != nullptr},
      {"diagnostic dispatch_ring", g_diagnostic_hooks.dispatch_ring != nullptr},
      {"diagnostic unknown_seq", g_diagnostic_hooks.unknown_seq != nullptr},
      {"diagnostic unknown_get", g_diagnostic_hooks.unknown_get != nullptr},
      {"diagnostic stack_profile_json", g_diagnostic_hooks.stack_profile_json != nullptr},
      {"diagnostic ce_profile_json", g_diagnostic_hooks.ce_profile_json != nullptr},
      {"diagnostic wtrace_all_json", g_diagnostic_hooks.wtrace_all_json != nullptr},
      {"diagnostic wtrace_json", g_diagnostic_hooks.wtrace_json != nullptr},
      {"diagnostic frame_history_json", g_diagnostic_hooks.frame_history_json != nullptr},
      {"diagnostic sio_pc_json", g_diagnostic_hooks.sio_pc_json != nullptr},
      {"diagnostic thread_trace_json", g_diagnostic_hooks.thread_trace_json != nullptr},
      {"diagnostic restore_trace_json", g_diagnostic_hooks.restore_trace_json != nullptr},
      {"diagnostic fn_entry_json", g_diagnostic_hooks.fn_entry_json != nullptr},
      {"diagnostic dirty_block_json", g_diagnostic_hooks.dirty_block_json != nullptr},
      {"diagnostic present_slow_count", g_diagnostic_hooks.present_slow_count != nullptr},
      {"diagnostic present_vsync_disabled", g_diagnostic_hooks.present_vsync_disabled != nullptr},
  };
  // EXPECT and not ASSERT, so that each missing hook is named and the records below are still
  // restored.
  for (const auto& m : members) EXPECT_TRUE(m.set) << m.name;
  g_gpu_hooks = gpu;
  g_device_hooks = devices;
  g_disc_hooks = disc;
  g_state_hooks = state;
  g_diagnostic_hooks = diag;
}
