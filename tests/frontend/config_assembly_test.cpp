/*
 * Checks how start-up merges game.toml, settings.toml, environment variables, mod plugins and the
 * command line into LaunchValues and the program's globals, and which source wins. A test writes
 * its files into a temporary folder that serves as executable and current directory, then calls
 * run, which parses the arguments, assembles the configuration and, if that succeeds, commits the
 * mods. run leaves the printed text in out and err, and message boxes land in boxes. Many results
 * are process-wide globals: they are reset around each test but not between two runs of the same
 * test, so a later run starts from what the earlier one left.
 */
#include "frontend/config_assembly.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <climits>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dirty_ram.h"
#include "core/load_accel.h"
#include "frontend/bios_selection.h"
#include "frontend/disc_selection.h"
#include "frontend/frontend_control.h"
#include "frontend/startup_hooks.h"
#include "gpu/gpu_ws_native_wide.h"
#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/vsync_cadence.h"
#include "mods/mod_runtime.h"
#include "platform/dialog.h"
#include "platform/exe_path.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The text covers 0x80010000 up to 0x80030000 (load address plus size 0x20000), which without the
// segment bits gives the 0x10000 and 0x30000 that later tests expect. The string ends inside the
// [game] table so that more keys can follow.
const char kGame[] =
    "[game]\nname = \"Test Game\"\nid = \"SLUS-00001\"\nexe = \"MAIN.EXE\"\n"
    "load_address = \"0x80010000\"\nentry_pc = \"0x80010000\"\ntext_size = \"0x20000\"\n"
    "stack_base = \"0x801FFF00\"\n";
const char kRecompiler[] = "[recompiler]\nseeds = \"seeds.toml\"\n";

// Removed before and after each test, so neither the caller's environment nor an earlier test
// decides a result. A test that sets another variable has to add it here.
const char* const kEnv[] = {"PSX_IDLE_SKIP",           "PSX_GL_FORCE_CPU_PRESENT", "PSX_OVERLAY_REGION_FLOOR",
                            "PSX_LOW_LATENCY_INPUT",   "PSX_VSYNC",                "PSX_SMOOTH_60FPS",
                            "PSX_FRAME_INTERPOLATION", "PSX_FRAME_INTERPOLATION_FPS", "PSX_LANG"};

struct Box {
  std::string title, text;
};

// The plugin "test.front-end" runs whatever body the test sets; a package in
// the run's mods folder lists it, so the start-up's commit puts it in the plan.
void (*s_plugin_body)() = nullptr;
// The plugin is always registered with this one function, and the body behind it can be swapped
// between runs. TearDown sets the body to null, which makes a late call harmless.
void run_plugin_body() {
  if (s_plugin_body) s_plugin_body();
}

// Gives the globals known values before a test and puts them back after it. Some differ from what
// start-up assigns: the pad count starts at 2, so finding 1 after a run without game.toml shows
// that the assembly wrote it.
void reset_globals() {
  g_video_renderer = 1;
  g_video_aspect_num = 4;
  g_video_aspect_den = 3;
  g_video_vsync = 1;
  g_low_latency_input = 1;
  g_frame_interpolation = 0;
  g_frame_interpolation_fps = 0;
  g_smooth_60fps = 0;
  g_auto_skip_fmv = 0;
  g_turbo_loads_enabled = 0;
  g_hotkey_pad_rewind = 1272;
  g_hotkey_pad_save_state_menu = 2040;
  g_offline_pad_count = 2;
  // Milliseconds per frame at 59.94 frames a second, about 16.68.
  g_frame_period_ms = g_guest_frame_period_ms = 1000.0 / 59.94;
  g_bezel_path.clear();
  s_picker_game_name = "Kestrovan";
}

// An executable directory holding the files a run reads; the current
// directory is the same, so game.toml is found there.
class ConfigAssembly : public ::testing::Test {
 protected:
  ConfigAssembly() : cwd_(dir_.path()) {}
  void SetUp() override {
    for (const char* v : kEnv) ::unsetenv(v);
    kvtest::write_text(dir_ / "CMakeLists.txt", "");
    platform::set_executable_path_for_test(dir_ / "kestrovan");
    // The recorder captures this, so TearDown must remove it before the fixture object is gone.
    platform::dialog_set_recorder(
        [this](platform::MessageKind, const std::string& title, const std::string& text) {
          boxes.push_back({title, text});
        });
    reset_globals();
  }
  // Each of these hooks and globals outlives the fixture; one left in place would act on the next
  // test.
  void TearDown() override {
    for (const char* v : kEnv) ::unsetenv(v);
    platform::dialog_set_recorder({});
    platform::set_executable_path_for_test({});
    s_plugin_body = nullptr;
    overlay_cache_set_bootstrap_hook_for_test(nullptr);
    reset_globals();
  }

  // In TOML a key belongs to the last table header above it. Keys for [game] must therefore come
  // in through extra_game, before [recompiler], while rest is for text that opens tables of its
  // own.
  void write_game(const std::string& extra_game = "", const std::string& rest = "") {
    kvtest::write_text(dir_ / "game.toml", std::string(kGame) + extra_game + kRecompiler + rest);
  }
  void write_settings(const std::string& text) { kvtest::write_text(dir_ / "settings.toml", text); }
  // Selects a package whose one feature lists "test.front-end", with `body`
  // as the plugin's activation.
  void use_plugin(void (*body)()) {
    // The body is a plain function pointer, so tests can pass only lambdas without captures.
    // Calling this again replaces the body and rewrites the same manifest.
    psx_mod_register_activation_plugin("test.front-end", run_plugin_body);
    s_plugin_body = body;
    // The target "*" makes the package apply without a game.toml too, and default_enabled selects
    // the feature without any stored choice.
    kvtest::write_text(dir_ / "mods/packages/test.front/1.0.0/manifest.toml",
                       "format_version = 5\nid = \"test.front\"\nversion = \"1.0.0\"\nname = \"T\"\n"
                       "[[target]]\ngame_id = \"*\"\n"
                       "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                       "[[plugin]]\nfeature = \"main\"\nid = \"test.front-end\"\n");
  }

  // Parses `args` as the command line and runs the assembly.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), (dir_ / "kestrovan").string());
    std::vector<char*> argv;
    // Taken after the program name was inserted, and args is not changed afterwards, so the
    // pointers stay valid for the whole run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Paths in the options may point into args, which ends with this call, so tests look at lv,
    // out, err and the globals instead.
    opts_ = std::make_unique<CommandLineOptions>();
    // Joined paths are handed out as pointers into this vector, which therefore must not grow
    // while parsing.
    opts_->joined_args.reserve(args.size());
    parse_command_line(static_cast<int>(args.size()), argv.data(), *opts_);
    // A fresh record for each run; the globals are deliberately not reset here.
    lv = LaunchValues{};
    CaptureStdout();
    CaptureStderr();
    // A non-zero code skips the mod commit below and is returned as it is, so a test sees the code
    // of the step that failed.
    int rc = startup_assemble_configuration(static_cast<int>(args.size()), argv.data(), *opts_, lv);
    // The program commits the mod plan once the disc is chosen; here the
    // disc is the one --disc or the configuration names.
    if (rc == 0)
      rc = startup_commit_mods(
          *opts_, opts_->disc_path ? normalize_disc_path_for_launch(opts_->disc_path) : lv.configured_disc, lv);
    // Read on failure as well: this ends the capture, and the error texts are checked through err.
    // Output of the plugins is included, because the commit has already run.
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return rc;
  }

  // Declared before cwd_, which is built from its path. Members are destroyed in reverse order, so
  // cwd_ is gone before the folder's owner is.
  kvtest::TempDir dir_;
  kvtest::ScopedCwd cwd_;
  std::unique_ptr<CommandLineOptions> opts_;
  LaunchValues lv;
  std::string out, err;
  std::vector<Box> boxes;
};

TEST_F(ConfigAssembly, GameTomlBesideTheExecutableIsFoundWithItsOptions) {
  write_game();
  // A single option, which gives the "1 field(s)" in the message below.
  kvtest::write_text(dir_ / "game_options.toml", "[[option]]\nname = \"difficulty\"\naddr = \"0x800A0000\"\nsize = 1\n");
  ASSERT_EQ(run({}), 0) << err;
  const std::string path = (dir_ / "game.toml").string();
  EXPECT_NE(out.find("kestrovan: loaded game config " + path + " (Test Game, SLUS-00001)\n"), std::string::npos) << out;
  EXPECT_EQ(g_active_config_path, path);
  EXPECT_EQ(s_picker_game_name, "Test Game");
  // The values file is named after the checked game id, inside the state directory.
  EXPECT_EQ(lv.options_path, dir_.path() / "SLUS-00001.options");
  EXPECT_NE(out.find("kestrovan: game options persistence armed (1 field(s)) -> " + lv.options_path.string()),
            std::string::npos);
  EXPECT_NE(out.find("kestrovan: overlay_region_floor = 0x30000 (game text end), text_image_lo = 0x10000"),
            std::string::npos)
      << out;
}

TEST_F(ConfigAssembly, OverlayRegionFloorOverrides) {
  struct Case {
    const char* name;
    std::string runtime;
    // Null leaves the variable unset, which is a different case from setting it to an empty text.
    const char* env;
    uint32_t floor;
  };
  // Values are compared after the segment bits are dropped: 0x8000FFFF becomes 0xFFFF, which is
  // below 0x10000 and is ignored, while 0x80060000 becomes 0x60000 and beats the 0x50000 from
  // [runtime].
  const Case cases[] = {
      {"game text end", "", nullptr, 0x30000},
      {"[runtime] value, segment bits dropped", "[runtime]\noverlay_region_floor = \"0x80050000\"\n", nullptr,
       0x50000},
      {"an environment value below 64 KiB is ignored", "", "0x8000FFFF", 0x30000},
      {"the environment wins", "[runtime]\noverlay_region_floor = \"0x80050000\"\n", "0x80060000", 0x60000},
      {"an empty environment value is ignored", "", "", 0x30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_game("", c.runtime);
    // Set or removed in every round, so that a row without a value does not inherit the one
    // before.
    if (c.env)
      ::setenv("PSX_OVERLAY_REGION_FLOOR", c.env, 1);
    else
      ::unsetenv("PSX_OVERLAY_REGION_FLOOR");
    ASSERT_EQ(run({}), 0) << err;
    EXPECT_EQ(g_overlay_region_floor, c.floor);
    EXPECT_EQ(g_text_image_lo, 0x10000u);
  }
}

TEST_F(ConfigAssembly, WithoutGameTomlEverythingKeepsItsDefaults) {
  // No test file has been written at this point, so whatever is checked below comes from built-in
  // defaults.
  ASSERT_EQ(run({}), 0) << err;
  EXPECT_TRUE(lv.config_path.empty());
  EXPECT_EQ(g_offline_pad_count, 1);
  EXPECT_EQ(lv.window_title, "Skarn Duzizodozo");
  EXPECT_EQ(lv.device[0], "keyboard");
  EXPECT_EQ(lv.device[1], "none");
  EXPECT_EQ(lv.deadzone[1], 3277u);
  EXPECT_EQ(lv.memcard_dir, dir_.path());
  EXPECT_EQ(out.find("loaded game config"), std::string::npos);
  EXPECT_EQ(out.find("idle_skip"), std::string::npos) << "PSX_IDLE_SKIP is not consulted";
}

TEST_F(ConfigAssembly, BadGameTomlEndsWithCodeOne) {
  // The missing value after "name =" is a syntax error. Unlike a broken settings.toml, a broken
  // game file named by --game ends the start-up.
  kvtest::write_text(dir_ / "broken.toml", "[game]\nname = \n");
  EXPECT_EQ(run({"--game", (dir_ / "broken.toml").string()}), 1);
  EXPECT_NE(err.find("kestrovan: failed to load --game " + (dir_ / "broken.toml").string() + ": "), std::string::npos);
}

// Each broken file is kept: the newest at settings.toml.bad, the one that
// was there before under the first free number, and the box says where.
TEST_F(ConfigAssembly, BrokenSettingsAreMovedAsideKeepingOlderBackups) {
  const std::string bad = (dir_ / "settings.toml.bad").string();
  // The part common to all three boxes; the rows add the sentence about an earlier backup and the
  // closing advice.
  const std::string head =
      "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
      "paths, everything).\n\nThe broken file was preserved as:\n" + bad;
  struct Case {
    const char* text;
    std::string box;
    const char* kept;  // the numbered name the earlier backup went to, or ""
  };
  // Each row breaks the file with a different text, so the contents show which file went where.
  // The first ends at .bad; the second moves it to .bad.1 and takes its place; the third finds .1
  // in use and moves the second to .bad.2.
  const Case cases[] = {
      {"[video\n", head + "\n\nFix the syntax error and restore the file.", ""},
      {"[audio\n", head + "\n\nThe broken file saved there before was moved to:\n" + bad + ".1\n\nFix the syntax "
                   "error and restore the file.", ".1"},
      {"[disc\n", head + "\n\nThe broken file saved there before was moved to:\n" + bad + ".2\n\nFix the syntax "
                  "error and restore the file.", ".2"},
  };
  std::string earlier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    boxes.clear();
    write_settings(c.text);
    // Broken settings do not stop the start-up: the run returns 0 and goes on without them.
    ASSERT_EQ(run({}), 0);
    EXPECT_FALSE(fs::exists(dir_ / "settings.toml"));
    EXPECT_EQ(kvtest::read_text(bad), c.text);
    // Empty in the first row, when there was no earlier backup to move.
    if (*c.kept) {
      EXPECT_EQ(kvtest::read_text(bad + c.kept), earlier);
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Settings file ignored");
    EXPECT_EQ(boxes[0].text, c.box);
    earlier = c.text;
  }
}

// What cannot be moved stays, and the box says so without advice to restore
// it. The folder's path is as long as a path can be with
// "/settings.toml.bad" after it, so the earlier backup cannot take a number.
TEST_F(ConfigAssembly, BrokenSettingsThatCannotBeMovedAreLeftInPlace) {
  fs::path folder = dir_.path();
  // PATH_MAX includes the terminating null, hence the 1. With this length "/settings.toml.bad"
  // just fits, and adding ".1" would make the path two characters too long.
  const size_t want = PATH_MAX - 1 - std::string("/settings.toml.bad").size();
  // The length is made up of many folders because a single name has a much lower limit than a
  // path. The 1 taken off is the separator that each step adds, and the ASSERT below confirms that
  // the sum comes out exactly.
  while (folder.string().size() < want)
    folder /= std::string(std::min<size_t>(200, want - folder.string().size() - 1), 'd');
  ASSERT_EQ(folder.string().size(), want);
  fs::create_directories(folder);
  const fs::path settings = folder / "settings.toml";
  kvtest::write_text(settings, "[video\n");
  kvtest::write_text(folder / "settings.toml.bad", "earlier");
  // Called directly, since this folder is not the one that run reads its settings from.
  startup_quarantine_settings(settings);
  EXPECT_EQ(kvtest::read_text(settings), "[video\n");
  // The earlier backup must survive even though that leaves no place for the new one; overwriting
  // it would lose a user's file.
  EXPECT_EQ(kvtest::read_text(folder / "settings.toml.bad"), "earlier");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
            "paths, everything).\n\nThe broken file was left at:\n" + settings.string() + "\n\nFix the syntax error.");
}

TEST_F(ConfigAssembly, HotkeyPadValues) {
  struct Case {
    int64_t value;
    int32_t kept;
  };
  // The rows sit on the edges of the accepted values: 21 is kept and 22 is not, 100 and 111 are
  // kept while 99 and 112 are not, and 1000 is refused although 1005 is valid. A refused value
  // gives the second argument, here 1272.
  const Case cases[] = {{0, 0},       {1, 1},       {21, 21},     {22, 1272},   {50, 1272},  {99, 1272},
                        {100, 100},   {111, 111},   {112, 1272},  {1000, 1272}, {1005, 1005}, {-1, 1272}};
  for (const auto& c : cases) EXPECT_EQ(startup_hotkey_value(c.value, 1272), c.kept) << c.value;

  write_settings("[hotkeys]\nrewind_pad = 50\nsave_state_menu_pad = 1005\n");
  // The two keys are judged separately: 50 is refused and the default stays, while 1005 beside it
  // is taken.
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(g_hotkey_pad_rewind, 1272);
  EXPECT_EQ(g_hotkey_pad_save_state_menu, 1005);
  write_settings("[hotkeys]\nrewind_pad = 1000\n");
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(g_hotkey_pad_rewind, 1272);
}

TEST_F(ConfigAssembly, EnvironmentOverridesComeAfterTheModOwnedDiscard) {
  write_settings("[video]\nframe_interpolation = true\n");
  struct Case {
    const char* fps;
    double expect;
  };
  const Case cases[] = {{"60", 0.0}, {"120", 120.0}, {"0", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    // A leftover that must not survive. With "60" the expected result is 0, not 77, so the
    // assembly clears the value before the environment is read.
    g_frame_interpolation_fps = 77;
    ::setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    ::setenv("PSX_FRAME_INTERPOLATION_FPS", c.fps, 1);
    ASSERT_EQ(run({}), 0);
    EXPECT_NE(out.find("kestrovan: Frame interpolation is mod-owned for this title; ignoring the legacy Settings "
                       "value"),
              std::string::npos);
    EXPECT_EQ(g_frame_interpolation, 1) << "the environment switches it on again";
    EXPECT_EQ(g_frame_interpolation_fps, c.expect);
  }
  // 60 is ignored, so an earlier accepted value stays.
  g_frame_interpolation_fps = 120;
  ::setenv("PSX_FRAME_INTERPOLATION_FPS", "60", 1);
  // Called alone, without the discard that precedes it in a full run, so the 120 set just above is
  // what a refused value leaves in place.
  startup_apply_environment_overrides();
  EXPECT_EQ(g_frame_interpolation_fps, 120.0);
}

TEST_F(ConfigAssembly, PrecedenceOfRendererAndAspect) {
  // Every source gets a say: the game asks for 21:9, the settings for 16:9, the plugin for 16:9
  // again, and --renderer contradicts the OpenGL that all the others select.
  write_game("", "[video]\nrenderer = \"opengl\"\naspect_ratio = \"21:9\"\n");
  write_settings("[video]\nrenderer = \"opengl\"\naspect_ratio = \"16:9\"\n");
  use_plugin([] {
    psx_mod_set_fixed_display_aspect(16, 9);
    psx_mod_set_bezel_artwork("bezel.png");  // selects OpenGL
  });
  ASSERT_EQ(run({"--renderer", "software"}), 0) << err;
  // Proves that the settings had replaced the game's 21:9 and were then cut back to 4:3. The 16:9
  // found below can therefore come only from the plugin.
  EXPECT_NE(out.find("kestrovan: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3"),
            std::string::npos);
  EXPECT_EQ(g_video_aspect_num, 16) << "the plugin's aspect wins over the settings";
  EXPECT_EQ(g_video_aspect_den, 9);
  EXPECT_EQ(g_video_renderer, 0) << "--renderer wins over everything";
  EXPECT_EQ(g_bezel_path, "bezel.png");
}

TEST_F(ConfigAssembly, VulkanIsOnlyKeptWhenTheGameOffersIt) {
  // The request comes from the settings, while the game.toml written next has no entry about
  // Vulkan. The result is 1, OpenGL, together with a message and not an error.
  write_settings("[video]\nrenderer = \"vulkan\"\n");
  write_game();
  ASSERT_EQ(run({}), 0) << err;
  EXPECT_EQ(g_video_renderer, 1);
  EXPECT_NE(out.find("kestrovan: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                     "using OpenGL."),
            std::string::npos);
}

TEST_F(ConfigAssembly, ModValuesAreResetThenTakenFromThePlugins) {
  g_mod_load_wall_multiplier = 9;  // a stale value is not applied
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(g_turbo_loads_enabled, 0);
  // -1 is the value when no plugin has chosen a speed.
  EXPECT_EQ(g_mod_disc_speed_divisor, -1);

  use_plugin([] {
    // Four times the normal speed at most, with 10 release frames. The run below must show both
    // numbers in the globals and in the message.
    psx_mod_set_load_acceleration(4, 10);
    // Index 1 is the second controller, so the mode 2 must arrive in lv.pad_mode[1].
    psx_mod_set_controller_mode_override(1, 2);
  });
  ASSERT_EQ(run({}), 0) << err;
  EXPECT_EQ(g_turbo_loads_enabled, 1);
  EXPECT_EQ(g_turbo_load_wall_multiplier, 4);
  EXPECT_EQ(g_turbo_load_release_frames, 10);
  EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
  EXPECT_EQ(lv.pad_mode[1], 2);
  EXPECT_NE(out.find("kestrovan: mod selected 4x load acceleration (10 release frames)"), std::string::npos);

  // A multiplier of 0 means without limit. In that case the audio sink is switched off, whereas
  // the 4x run above left it on.
  use_plugin([] { psx_mod_set_load_acceleration(0, 3); });
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(g_turbo_audio_sink_enabled, 0);
  EXPECT_NE(out.find("kestrovan: mod selected uncapped load acceleration (3 release frames)"), std::string::npos);
}

// After the plugins: without netplay the engine is told there is no local
// viewport and a plugin's aspect stands; with netplay (its mods cleared) the
// split screen's viewport and aspect are set.
TEST_F(ConfigAssembly, NetplaySplitScreenIsAppliedAfterThePlugins) {
  startup_install_host_hooks();  // the aspect setters the viewport calls
  write_game("", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"21:9\"\n");
  use_plugin([] { psx_mod_set_fixed_display_aspect(16, 9); });
  ws_local_viewport_cfg = 1;  // left from an earlier set-up
  ASSERT_EQ(run({}), 0) << err;
  EXPECT_EQ(ws_local_viewport_cfg, 0);
  EXPECT_EQ(g_video_aspect_num, 16);
  EXPECT_EQ(g_video_aspect_den, 9);

  // The first run left 16:9 behind. Starting from 4:3 again makes sure that the 21:9 below was set
  // by this run.
  g_video_aspect_num = 4, g_video_aspect_den = 3;
  // The plugin is still installed and would ask for 16:9; getting 21:9 shows that netplay ran
  // without it.
  ASSERT_EQ(run({"--netplay"}), 0) << err;
  EXPECT_EQ(ws_local_viewport_cfg, 1);
  EXPECT_EQ(ws_local_viewport_slot, 0) << "no session yet: the first slot";
  EXPECT_EQ(g_video_aspect_num, 21);
  EXPECT_EQ(g_video_aspect_den, 9);
  // The viewport's aspect goes through the same setter as a plugin's, so the line says "mod
  // selected" although no mod is active.
  EXPECT_NE(out.find("kestrovan: mod selected fixed display aspect 21:9\n"), std::string::npos) << out;
  // reset_globals does not cover the viewport, so it is switched off here for the tests that
  // follow.
  gpu_ws_set_netplay_local_viewport(0, 0);
}

TEST_F(ConfigAssembly, DiscChoice) {
  // Empty files are enough, because these cases only choose a disc by name and number.
  kvtest::write_text(dir_ / "discs/GAME1.bin", "");
  kvtest::write_text(dir_ / "discs/GAME2.bin", "");
  write_game("discs = [\"discs/GAME1.bin\", \"discs/GAME2.bin\"]\n");
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> args;
    // Counted from 1: without settings the first entry of the list is disc 1.
    int selected;
    const char* disc;  // file name of the configured disc
  };
  // A path is matched to the list without regard to case: "game2.bin" selects disc 2 but keeps the
  // spelling from the settings. With --disc the number 2 is still recorded, while configured_disc
  // stays at the first entry because the command line supplies the real disc.
  const Case cases[] = {
      {"no settings", "", {}, 1, "GAME1.bin"},
      {"selected 5 is clamped to 2", "[disc]\nselected = 5\n", {}, 2, "GAME2.bin"},
      {"path names the second disc", "[disc]\npath = \"discs/game2.bin\"\n", {}, 2, "game2.bin"},
      {"--disc keeps the list's first entry", "[disc]\nselected = 2\n", {"--disc", "x.bin"}, 2, "GAME1.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.settings);
    // x.bin in the last row does not exist, and the run still succeeds.
    ASSERT_EQ(run(c.args), 0) << err;
    EXPECT_EQ(lv.selected_disc, c.selected);
    EXPECT_EQ(lv.configured_disc.filename().string(), c.disc);
  }
}

TEST_F(ConfigAssembly, MemcardDirOption) {
  // Neither "state" nor "cards" exists yet. Both are created, and the relative name comes back as
  // an absolute path below the current directory.
  ASSERT_EQ(run({"--memcard-dir", "state/cards"}), 0) << err;
  EXPECT_EQ(lv.memcard_dir, (dir_.path() / "state/cards").lexically_normal());
  EXPECT_TRUE(fs::is_directory(lv.memcard_dir));
  EXPECT_NE(out.find("kestrovan: CLI writable-state directory = " + lv.memcard_dir.string()), std::string::npos);

  // A plain file where a folder is needed makes the creation fail whatever rights the user has,
  // which a write-protected folder would not do for root.
  kvtest::write_text(dir_ / "afile", "x");
  EXPECT_EQ(run({"--memcard-dir", (dir_ / "afile/below").string()}), 1);
  EXPECT_NE(err.find("kestrovan: cannot create --memcard-dir " + (dir_ / "afile/below").string() + ": "),
            std::string::npos)
      << err;
}

TEST_F(ConfigAssembly, OverlayBootstrapRunsOnItsOwnThreadAndCarriesItsFailureBack) {
  write_game("", "[runtime]\noverlay_cache = true\n");
  // Static, so that the hook can write it without capturing anything.
  static std::thread::id seen;
  overlay_cache_set_bootstrap_hook_for_test([](const OverlayBootstrapRequest& r) {
    seen = std::this_thread::get_id();
    // Throwing is how the hook reports a wrong request: the run would then return 1, and the check
    // for 0 below would fail.
    if (r.game_id != "SLUS-00001") throw std::runtime_error("wrong request");
  });
  ASSERT_EQ(run({}), 0) << err;
  // The hook must not run on the calling thread.
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_EQ(lv.overlay.config_path, dir_.path() / "game.toml");

  // An exception that leaves a thread's function ends the whole program. The start-up has to catch
  // it there and carry it back, so that it becomes an error line and code 1.
  overlay_cache_set_bootstrap_hook_for_test(
      [](const OverlayBootstrapRequest&) { throw std::runtime_error("cache dir is read-only"); });
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(err.find("kestrovan: overlay cache init failed: cache dir is read-only"), std::string::npos);

  // The throwing hook is still installed, so a result of 0 is possible only if it was not called.
  write_game();  // overlay_cache off: the bootstrap does not run at all
  EXPECT_EQ(run({}), 0);
}

TEST_F(ConfigAssembly, PushesFollowTheStepOrder) {
  // The overlay cache is switched on because otherwise its bootstrap would not run and its entry
  // would be absent from the list.
  write_game("", "[runtime]\noverlay_cache = true\n");
  write_settings("[video]\nvsync = \"off\"\n");
  ASSERT_EQ(run({}), 0) << err;
  // Later steps overwrite earlier ones, so this order is the precedence itself. The mod values are
  // reset before the plugins run, or their choices would be wiped, and the command line comes last
  // so that it wins. The netplay viewport step is listed even without --netplay, because it also
  // switches the viewport off. A step that is added or moved must be entered here at its place.
  const std::vector<std::string> expected = {
      "g_active_config_path",
      // game.toml
      "g_offline_pad_count", "g_netplay_disc_expect", "g_disc_serials", "text_xlate_init", "g_idle_skip_enabled",
      "psx_precise_slice_init_from_env", "host_video_globals",
      // the widescreen setters, in their order
      "gpu_ws_set_auto_ui_squash", "gpu_ws_set_full_2d", "gpu_ws_bg2d_configure", "gpu_ws_set_gte_game_mode",
      "gpu_ws_set_precise_nclip", "gpu_ws_set_gameplay_state_gate", "g_ws_native_wide", "gpu_ws_set_nw_hud_corners",
      "gpu_ws_set_nw_left_hud_packet_range", "gpu_ws_set_nw_backdrop", "gpu_ws_set_nw_textured_edges",
      "gl_renderer_set_wide_fast", "gpu_ws_set_signed_x_bound_sites", "gpu_ws_set_clear_reveal",
      "gpu_ws_set_cull_guard_pixels", "gpu_ws_set_explicit_cull_sites", "gpu_ws_set_slti_lower_cull_sites",
      "gpu_ws_set_cull_keep_sites", "gpu_ws_set_angle_sites", "gpu_ws_set_aspect_cone", "gte_ws_configure_dome_sites",
      "gpu_ws_set_auto_hooks", "gpu_ws_set_cull_imms",
      // controllers, BIOS switches, overlay region
      "sio_set_legacy_cfg", "psx_hle_scheduler_set_default", "g_overlay_region_floor",
      // settings.toml, the disc choice, players
      "settings_video", "disc_choice", "settings_players",
      // mod-owned features, environment, state directory
      "mod_owned_features", "environment_overrides", "memcard_dir",
      // mods and plugins
      "mod_runtime_initialize", "overlay_cache_bootstrap", "mod_runtime_commit", "mod_values_reset",
      "mod_runtime_activate_plugins", "apply_netplay_local_viewport_aspect", "mod_values_applied",
      "text_xlate_set_language", "command_line_overrides"};
  EXPECT_EQ(startup_assembly_trace(), expected);
}

}  // namespace

TEST_F(ConfigAssembly, VsyncQueryCallSitesAreRegisteredInListOrder) {
  // In this style the child process starts the test program afresh instead of continuing from a
  // bare fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process so that the registered sites do not stay behind for other tests. The
  // list names 0x80010008 twice and it is registered once, which gives 2 sites plus 1 extra. The
  // outcome travels back as the exit code, and the statistics are printed to stderr so that a
  // failure can be understood.
  EXPECT_EXIT(
      {
        write_game("", "[load_accel.vsync_query]\nfunc = \"0x80013A00\"\ncounter_addr = \"0x80090100\"\n"
                       "gpustat_ptr_addr = \"0x80090104\"\ntimer1_ptr_addr = \"0x80090108\"\n"
                       "timer1_cache_addr = \"0x8009010C\"\nevent_horizon_sites = [\"0x80010008\", \"0x80010010\", "
                       "\"0x80010008\"]\nevent_horizon_extra_sites = [\"0x80020000\"]\n");
        const int rc = run({});
        char buf[1024];
        const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
        const std::string s(buf, size_t(n));
        std::fprintf(stderr, "%s\n%s\n", s.c_str(), err.c_str());
        // Only the sites are registered; the routine stays unconfigured.
        const bool ok = rc == 0 && s.find("\"horizon_sites\":2,") != std::string::npos &&
                        s.find("\"extra_horizon_sites\":1,") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
