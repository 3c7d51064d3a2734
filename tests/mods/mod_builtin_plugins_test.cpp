// The built-in enhancement plugins against the front end's setters,
// which store what they accept in the g_mod_* values and report what they
// refuse, and the device switches, read back through their getters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/gte.h"
#include "devices/pgxp.h"
#include "frontend/config_assembly.h"
#include "frontend/frontend_control.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/vsync_cadence.h"
#include "host/ws_projection.h"
#include "mods/mod_builtin_plugins.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "mod_plan_run.h"

namespace {
namespace fs = std::filesystem;
using namespace KestrovanV4;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The first loop can only see registrations made before main, so it has to run ahead of the
// clearing below. Once the registry is emptied, the explicit calls fill it again, which leaves the
// six ids in place for whatever runs later in this process.
TEST(ModBuiltinPlugins, StaticInitialisersRegisterAllSixAndRepeatsChangeNothing) {
  for (const char* id :
       {"psx.cd-speed", "psx.fast-loading", "psx.pgxp", "psx.bezel", "psx.widescreen", "psx.frame-interpolation"})
    EXPECT_TRUE(mod_plugin_registered(id)) << id;
  EXPECT_EQ(registered_plugins().at("psx.cd-speed").activation, &builtin_cd_speed_activate);
  // Registering a second time must leave the entry with the same activation pointer, neither
  // dropped nor replaced by another.
  psx_register_builtin_speed_plugins();
  EXPECT_EQ(registered_plugins().at("psx.fast-loading").activation, &builtin_fast_loading_activate);

  // Five calls give six entries, so calls and ids do not pair one to one. The size check would
  // catch an id that is missing or added.
  mod_clear_plugins_for_tests();
  psx_register_builtin_speed_plugins();
  psx_register_builtin_pgxp_plugin();
  psx_register_builtin_bezel_plugin();
  psx_register_builtin_widescreen_plugin();
  psx_register_builtin_interpolation_plugin();
  EXPECT_EQ(registered_plugins().size(), 6u);
  EXPECT_EQ(registered_plugins().at("psx.widescreen").activation, &builtin_widescreen_activate);
  EXPECT_EQ(registered_plugins().at("psx.frame-interpolation").activation, &builtin_interpolation_activate);
  // A null vblank means these plugins do all their work at activation and ask for no call per
  // frame.
  for (const auto& [id, p] : registered_plugins()) EXPECT_EQ(p.vblank, nullptr) << id;
}

TEST(ModBuiltinPlugins, CountOptionsMustBeWholePositiveIntegers) {
  // A leading blank or plus sign is accepted. Trailing text, zero, a negative number, no digits,
  // or a value too large for 64 bits gives the fallback. No accepted case is worth 4, so a
  // fallback cannot pass for a parsed number.
  const std::pair<const char*, unsigned> cases[] = {{"8", 8},  {" 12", 12}, {"+7", 7}, {"8x", 4}, {"0", 4},
                                                    {"-3", 4}, {"", 4},     {"x", 4},  {"99999999999999999999", 4}};
  for (const auto& [text, want] : cases) EXPECT_EQ(builtin_count_or(text, 4), want) << text;
  // A null text also takes the fallback; 32 instead of 4 shows that the result follows the
  // argument.
  EXPECT_EQ(builtin_count_or(nullptr, 32), 32u);
}

// A choice option carrying every text a case sets.
std::string choice(const std::string& feature, const std::string& id, const std::vector<std::string>& values) {
  // The first value becomes the default, so `values` must not be empty: front() on an empty vector
  // is undefined. Texts go between quotes unescaped, so a quote or backslash in one would break
  // the TOML.
  std::string text = "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id +
                     "\"\nlabel = \"L\"\ntype = \"choice\"\ndefault = \"" + values.front() + "\"\nchoice = [";
  // Each entry ends in a comma, the last one too, which TOML allows before the closing bracket.
  for (const std::string& v : values) text += "{ value = \"" + v + "\", label = \"V\" }, ";
  return text + "]\n";
}

class ModBuiltinRun : public kvtest::ModPlanRun {
 protected:
  void SetUp() override {
    // -7 is a marker that no accepted setting produces here, so a value still at -7 after
    // activation shows that the setter stored nothing.
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -7;
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -7;
    // The widescreen and interpolation plugins reach the display values through these setters;
    // with none installed their activation has no effect, as the end of the widescreen test
    // checks.
    startup_install_display_setters();
  }
  void TearDown() override {
    // The setters and the display values belong to the whole process, so both are put back before
    // the base class tears down its part.
    builtin_display_setters_install(BuiltinDisplaySetters{});
    reset_display();
    kvtest::ModPlanRun::TearDown();
  }
  static void reset_display() {
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_ws_adaptive_view = 0;
    // The ceiling starts at 16:9 because adaptive mode is expected to write 21:9; starting at 21:9
    // would hide a missing write.
    g_ws_adaptive_max_num = 16;
    g_ws_adaptive_max_den = 9;
    g_ws_native_wide = 0;
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0.0;
    g_frame_interpolation_blend = 0;
    g_video_renderer = 1;
  }
  // Commits a plan in which `feature` of `package` is on with `values`
  // (a [feature.values] body) and runs its plugins' activation.
  void activate(const std::string& package, const std::string& feature, const std::string& values) {
    // With no values the table header is left out as well, so the feature runs purely on the
    // defaults its package declares.
    write_state(feature_state(package, feature, values.empty() ? "" : "[feature.values]\n" + values));
    ASSERT_EQ(commit(), "");
    // With exactly one plugin in the plan, the captured output can come from no other plugin. The
    // ASSERT macros need a function returning void and leave only this helper, not the calling
    // test.
    ASSERT_EQ(state().plan.plugins.size(), 1u);
    // Capturing starts after the commit, so out_ and err_ hold only what the activation prints.
    CaptureStdout();
    CaptureStderr();
    mod_runtime_activate_plugins();
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
  }
  std::string out_, err_;
};

TEST_F(ModBuiltinRun, DiscSpeedTakesInstantOrTheMultiplier) {
  add_package("psx.enhancement.cd-speed",
              "[[feature]]\nid = \"cd-speed\"\nname = \"S\"\n" +
                  choice("cd-speed", "instant", {"false", "true", "TRUE"}) +
                  choice("cd-speed", "instant_budget", {"0", "16"}) +
                  choice("cd-speed", "multiplier", {"8x", "2", " 3", "2000"}) +
                  "[[plugin]]\nfeature = \"cd-speed\"\nid = \"psx.cd-speed\"\n");
  struct Case {
    const char* values;
    int divisor, budget;
    const char* err;
  };
  // With instant on, the divisor is 0 and the budget is parsed with fallback 32: "0" is not
  // positive and gives 32, "16" gives 16. "TRUE" is not the exact text "true", so the multiplier
  // applies and the budget is -1. "8x" falls back to 4. The setter refuses 2000, so both markers
  // stay and the refusal goes to stderr.
  const Case cases[] = {
      {"instant = \"true\"\ninstant_budget = \"0\"\n", 0, 32, ""},
      {"instant = \"true\"\ninstant_budget = \"16\"\n", 0, 16, ""},
      {"instant = \"TRUE\"\nmultiplier = \"2\"\n", 2, -1, ""},
      {"multiplier = \"8x\"\n", 4, -1, ""},
      {"multiplier = \" 3\"\n", 3, -1, ""},
      {"multiplier = \"2000\"\n", -7, -7, "kestrovan: mod rejected disc speed (divisor 2000, instant budget 0)\n"},
  };
  for (const Case& c : cases) {
    // Set again for each case: otherwise the refused 2000 would find 3 and -1 from the case before
    // it.
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -7;
    activate("psx.enhancement.cd-speed", "cd-speed", c.values);
    EXPECT_EQ(g_mod_disc_speed_divisor, c.divisor) << c.values;
    EXPECT_EQ(g_mod_disc_instant_rate, c.budget) << c.values;
    EXPECT_EQ(err_, c.err) << c.values;
  }
}

TEST_F(ModBuiltinRun, FastLoadingIsUncappedOrTheMultiplier) {
  add_package("psx.enhancement.fast-loading",
              "[[feature]]\nid = \"fast-loading\"\nname = \"F\"\n" +
                  choice("fast-loading", "uncapped", {"false", "true"}) +
                  choice("fast-loading", "multiplier", {"8x", "16"}) +
                  "[[plugin]]\nfeature = \"fast-loading\"\nid = \"psx.fast-loading\"\n");
  // Uncapped wins over the multiplier and is stored as 0, even with "16" set beside it.
  // Neighbouring cases expect different numbers (0, 4, 16), so each pass has to write its own
  // value without a reset between them.
  const std::pair<const char*, int> cases[] = {
      {"uncapped = \"true\"\nmultiplier = \"16\"\n", 0}, {"multiplier = \"8x\"\n", 4}, {"multiplier = \"16\"\n", 16}};
  for (const auto& [values, multiplier] : cases) {
    activate("psx.enhancement.fast-loading", "fast-loading", values);
    EXPECT_EQ(g_mod_load_wall_multiplier, multiplier) << values;
    EXPECT_EQ(g_mod_load_release_frames, 0) << values;
  }
}

TEST_F(ModBuiltinRun, PgxpSwitchesBothCorrectionsOnAndTheCpuModeByItsOption) {
  add_package("psx.enhancement.pgxp",
              "[[feature]]\nid = \"pgxp\"\nname = \"P\"\n[[plugin]]\nfeature = \"pgxp\"\nid = \"psx.pgxp\"\n");
  // Each switch starts at the opposite of what is expected, so the activation has to change all
  // three. The CPU mode starts on to show that a missing option turns it off.
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  pgxp_set_cpu_mode(1);
  activate("psx.enhancement.pgxp", "pgxp", "");  // the package has no cpu_mode
  EXPECT_EQ(gte_geometry_correction_enabled(), 1);
  EXPECT_EQ(gpu_texture_correction_enabled(), 1);
  EXPECT_EQ(pgxp_cpu_mode(), 0);

  // The same package id is added again, now declaring cpu_mode, because a value can only be chosen
  // for an option the package has.
  add_package("psx.enhancement.pgxp", "[[feature]]\nid = \"pgxp\"\nname = \"P\"\n" +
                                          choice("pgxp", "cpu_mode", {"false", "true"}) +
                                          "[[plugin]]\nfeature = \"pgxp\"\nid = \"psx.pgxp\"\n");
  activate("psx.enhancement.pgxp", "pgxp", "cpu_mode = \"true\"\n");
  EXPECT_EQ(pgxp_cpu_mode(), 1);
  // reset_display does not cover these device switches, so the test turns them off itself.
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  pgxp_set_cpu_mode(0);
}

TEST_F(ModBuiltinRun, BezelHandsOverTheFeaturesArtworkOrSaysThereIsNone) {
  add_package("frame.pack", "[[feature]]\nid = \"frame\"\nname = \"F\"\n"
                            "[[resource]]\nfeature = \"frame\"\nid = \"artwork\"\nlabel = \"A\"\n"
                            "[[plugin]]\nfeature = \"frame\"\nid = \"psx.bezel\"\n");
  // The marker shows whether an activation wrote the path; it must survive both runs without a
  // usable image.
  g_bezel_path = "before";
  const std::string no_image = "kestrovan: bezel artwork enabled with no image selected\n";
  activate("frame.pack", "frame", "");
  EXPECT_EQ(out_, no_image);

  // The file name alone has 1,034 characters. A path this long is treated like no selection: same
  // message, and the old path stays.
  const std::string too_long = (dir_ / std::string(1030, 'b')).string() + ".png";
  // These steps are spelled out because activate() writes only a [feature.values] body, while
  // artwork is chosen under [feature.resources].
  write_state(feature_state("frame.pack", "frame", "[feature.resources]\nartwork = \"" + too_long + "\"\n"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(GetCapturedStdout(), no_image);
  EXPECT_EQ(g_bezel_path, "before");

  // The test creates no file here, yet the path is handed over as written.
  const std::string art = (dir_ / "art.png").string();
  write_state(feature_state("frame.pack", "frame", "[feature.resources]\nartwork = \"" + art + "\"\n"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: mod selected bezel artwork " + art + "\n");
  EXPECT_EQ(g_bezel_path, art);
  g_bezel_path.clear();
}

TEST_F(ModBuiltinRun, WidescreenSetsTheAspectAndTheMethod) {
  add_package("psx.enhancement.widescreen",
              "[[feature]]\nid = \"widescreen\"\nname = \"W\"\n" +
                  choice("widescreen", "aspect", {"16:9", "21:9", "adaptive", "32:9"}) +
                  choice("widescreen", "method", {"gte-squash", "native-wide", "NATIVE-WIDE"}) +
                  "[[plugin]]\nfeature = \"widescreen\"\nid = \"psx.widescreen\"\n");
  struct Case {
    const char* values;
    int num, den, adaptive, native_wide;
  };
  // "adaptive" starts at 4:3 with the adaptive flag set. This package offers "32:9" and
  // "NATIVE-WIDE" so that the commit accepts them and the plugin itself has to cope with texts it
  // does not know; the method is matched by exact case.
  const Case cases[] = {
      {"", 16, 9, 0, 0},
      {"aspect = \"21:9\"\n", 21, 9, 0, 0},
      {"aspect = \"adaptive\"\nmethod = \"native-wide\"\n", 4, 3, 1, 1},
      {"aspect = \"32:9\"\nmethod = \"NATIVE-WIDE\"\n", 16, 9, 0, 0},  // unknown texts: the defaults
  };
  for (const Case& c : cases) {
    // Without this reset the adaptive flag from the third case would still be set in the fourth,
    // which expects 0.
    reset_display();
    g_ws_native_wide = 1;  // a game.toml's native_wide: the method replaces it
    activate("psx.enhancement.widescreen", "widescreen", c.values);
    EXPECT_EQ(g_video_aspect_num, c.num) << c.values;
    EXPECT_EQ(g_video_aspect_den, c.den) << c.values;
    EXPECT_EQ(g_ws_adaptive_view, c.adaptive) << c.values;
    EXPECT_EQ(g_ws_native_wide, c.native_wide) << c.values;
    EXPECT_EQ(err_, "") << c.values;
    if (c.adaptive) {
      EXPECT_EQ(g_ws_adaptive_max_num, 21);
      EXPECT_EQ(g_ws_adaptive_max_den, 9);
      EXPECT_EQ(out_, "kestrovan: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n");
    } else {
      EXPECT_EQ(out_, "kestrovan: mod selected fixed display aspect " + std::to_string(c.num) + ":" +
                          std::to_string(c.den) + "\n");
    }
  }

  // Without the front end's setters nothing changes.
  builtin_display_setters_install(BuiltinDisplaySetters{});
  // Back to 4:3 first, so that a 21:9 getting through would show. The plan itself is valid and the
  // activation runs, but it prints nothing.
  reset_display();
  activate("psx.enhancement.widescreen", "widescreen", "aspect = \"21:9\"\n");
  EXPECT_EQ(g_video_aspect_num, 4);
  EXPECT_EQ(out_, "");
}

TEST_F(ModBuiltinRun, FrameInterpolationTakesItsRateInRangeAndTheBlend) {
  add_package("psx.enhancement.frame-interpolation",
              "[[feature]]\nid = \"frame_interpolation\"\nname = \"I\"\n" +
                  choice("frame_interpolation", "rate", {"120", "90", "240", "89", "241", "144x"}) +
                  choice("frame_interpolation", "blend", {"linear", "adaptive"}) +
                  "[[plugin]]\nfeature = \"frame_interpolation\"\nid = \"psx.frame-interpolation\"\n");
  struct Case {
    const char* values;
    double fps;
    int blend;
  };
  // The range includes both ends: 90 and 240 are kept, while 89 and 241 become 120. "144x" is no
  // whole number, so it becomes 120 too, not 144.
  const Case cases[] = {
      {"", 120.0, 0},
      {"rate = \"90\"\nblend = \"adaptive\"\n", 90.0, 1},
      {"rate = \"240\"\n", 240.0, 0},
      {"rate = \"89\"\n", 120.0, 0},
      {"rate = \"241\"\n", 120.0, 0},
      {"rate = \"144x\"\n", 120.0, 0},
  };
  for (const Case& c : cases) {
    reset_display();
    // Starting from renderer 0 makes the switch to 1 visible, since reset_display already leaves
    // it at 1.
    g_video_renderer = 0;
    activate("psx.enhancement.frame-interpolation", "frame_interpolation", c.values);
    EXPECT_EQ(g_frame_interpolation, 1) << c.values;
    EXPECT_EQ(g_frame_interpolation_fps, c.fps) << c.values;
    EXPECT_EQ(g_frame_interpolation_blend, c.blend) << c.values;
    EXPECT_EQ(g_video_renderer, 1) << c.values;  // interpolation is an OpenGL path
    EXPECT_EQ(err_, "") << c.values;
    // Only this part of the message is searched for. The cast prints "120", where to_string on a
    // double would give "120.000000".
    EXPECT_NE(out_.find("kestrovan: mod selected presentation-only temporal blending at " +
                        std::to_string(static_cast<int>(c.fps)) + " presents/s"),
              std::string::npos)
        << out_;
  }
}

TEST_F(ModBuiltinRun, ShippedPackagesAreInstalledUnselectedAndRunWithTheirDefaults) {
  // The parent directory must exist first, since fs::copy creates the target directory but not its
  // missing parents.
  fs::create_directories(mods_);
  fs::copy(fs::path(KV_BUILD_DIR) / "mods/packages", mods_ / "packages", fs::copy_options::recursive);
  ASSERT_EQ(commit(), "");
  EXPECT_EQ(state().manager.installed().size(), 6u);
  EXPECT_TRUE(state().plan.plugins.empty());

  // The features are written with bezel last, but the plan is expected in alphabetical order of
  // plugin id, so activation order does not follow the state file.
  write_state(feature_state("psx.enhancement.cd-speed", "cd-speed") +
              feature_state("psx.enhancement.fast-loading", "fast-loading") +
              feature_state("psx.enhancement.pgxp", "pgxp") + feature_state("psx.enhancement.bezel", "bezel"));
  ASSERT_EQ(commit(), "");
  std::vector<std::string> ids;
  for (const ModResolution::Plugin& p : state().plan.plugins) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"psx.bezel", "psx.cd-speed", "psx.fast-loading", "psx.pgxp"}));
  CaptureStdout();
  mod_runtime_activate_plugins();
  // Of the four plugins only the bezel prints with its defaults, so the whole output is compared.
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: bezel artwork enabled with no image selected\n");
  EXPECT_EQ(g_mod_disc_speed_divisor, 4);
  EXPECT_EQ(g_mod_disc_instant_rate, -1);
  EXPECT_EQ(g_mod_load_wall_multiplier, 4);
  EXPECT_EQ(g_mod_load_release_frames, 0);

  EXPECT_EQ(g_video_aspect_num, 4);  // neither display package selected
  EXPECT_EQ(g_frame_interpolation, 0);

  // Here instant is a TOML boolean, where the packages built in the tests above use the text
  // "true"; the plugin must take both as on. No budget is given, and the result is 32.
  write_state(feature_state("psx.enhancement.cd-speed", "cd-speed", "[feature.values]\ninstant = true\n"));
  ASSERT_EQ(commit(), "");
  mod_runtime_activate_plugins();
  EXPECT_EQ(g_mod_disc_speed_divisor, 0);
  EXPECT_EQ(g_mod_disc_instant_rate, 32);

  // The display packages with their defaults: 16:9 by the X squash, and 120
  // linear presents per second; then with the values a user writes.
  write_state(feature_state("psx.enhancement.widescreen", "widescreen") +
              feature_state("psx.enhancement.frame-interpolation", "frame_interpolation"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  GetCapturedStdout();
  EXPECT_EQ(g_video_aspect_num, 16);
  EXPECT_EQ(g_video_aspect_den, 9);
  EXPECT_EQ(g_ws_native_wide, 0);
  EXPECT_EQ(g_frame_interpolation_fps, 120.0);
  EXPECT_EQ(g_frame_interpolation_blend, 0);
  // Clears what the default run stored, so the checks below see only the second activation's
  // values.
  reset_display();
  write_state(feature_state("psx.enhancement.widescreen", "widescreen",
                            "[feature.values]\naspect = \"adaptive\"\nmethod = \"native-wide\"\n") +
              feature_state("psx.enhancement.frame-interpolation", "frame_interpolation",
                            "[feature.values]\nrate = 240\nblend = \"adaptive\"\n"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  GetCapturedStdout();
  EXPECT_EQ(g_ws_adaptive_view, 1);
  EXPECT_EQ(g_ws_adaptive_max_num, 21);
  EXPECT_EQ(g_ws_native_wide, 1);
  EXPECT_EQ(g_frame_interpolation_fps, 240.0);
  EXPECT_EQ(g_frame_interpolation_blend, 1);

  // A rate outside the package's range, or an aspect it does not offer, is
  // refused by the store's checks.
  write_state(feature_state("psx.enhancement.frame-interpolation", "frame_interpolation",
                            "[feature.values]\nrate = 60\n"));
  EXPECT_NE(commit(), "");
  write_state(feature_state("psx.enhancement.widescreen", "widescreen", "[feature.values]\naspect = \"32:9\"\n"));
  EXPECT_NE(commit(), "");
  // The pgxp package ran earlier in this test and switched both corrections on, and TearDown does
  // not touch them.
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
}

}  // namespace
