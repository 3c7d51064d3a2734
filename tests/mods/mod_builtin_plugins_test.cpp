// The four built-in enhancement plugins against the front end's setters,
// which store what they accept in the g_mod_* values and report what they
// refuse, and the device switches, read back through their getters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/gte.h"
#include "devices/pgxp.h"
#include "frontend/frontend_control.h"
#include "gpu/gpu.h"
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

TEST(ModBuiltinPlugins, StaticInitialisersRegisterAllFourAndRepeatsChangeNothing) {
  for (const char* id : {"psx.cd-speed", "psx.fast-loading", "psx.pgxp", "psx.bezel"})
    EXPECT_TRUE(mod_plugin_registered(id)) << id;
  EXPECT_EQ(registered_plugins().at("psx.cd-speed").activation, &builtin_cd_speed_activate);
  psx_register_builtin_speed_plugins();
  EXPECT_EQ(registered_plugins().at("psx.fast-loading").activation, &builtin_fast_loading_activate);

  mod_clear_plugins_for_tests();
  psx_register_builtin_speed_plugins();
  psx_register_builtin_pgxp_plugin();
  psx_register_builtin_bezel_plugin();
  EXPECT_EQ(registered_plugins().size(), 4u);
  for (const auto& [id, p] : registered_plugins()) EXPECT_EQ(p.vblank, nullptr) << id;
}

TEST(ModBuiltinPlugins, CountOptionsMustBeWholePositiveIntegers) {
  const std::pair<const char*, unsigned> cases[] = {{"8", 8},  {" 12", 12}, {"+7", 7}, {"8x", 4}, {"0", 4},
                                                    {"-3", 4}, {"", 4},     {"x", 4},  {"99999999999999999999", 4}};
  for (const auto& [text, want] : cases) EXPECT_EQ(builtin_count_or(text, 4), want) << text;
  EXPECT_EQ(builtin_count_or(nullptr, 32), 32u);
}

// A choice option carrying every text a case sets.
std::string choice(const std::string& feature, const std::string& id, const std::vector<std::string>& values) {
  std::string text = "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id +
                     "\"\nlabel = \"L\"\ntype = \"choice\"\ndefault = \"" + values.front() + "\"\nchoice = [";
  for (const std::string& v : values) text += "{ value = \"" + v + "\", label = \"V\" }, ";
  return text + "]\n";
}

class ModBuiltinRun : public kvtest::ModPlanRun {
 protected:
  void SetUp() override {
    g_mod_disc_speed_divisor = g_mod_disc_instant_rate = -7;
    g_mod_load_wall_multiplier = g_mod_load_release_frames = -7;
  }
  // Commits a plan in which `feature` of `package` is on with `values`
  // (a [feature.values] body) and runs its plugins' activation.
  void activate(const std::string& package, const std::string& feature, const std::string& values) {
    write_state(feature_state(package, feature, values.empty() ? "" : "[feature.values]\n" + values));
    ASSERT_EQ(commit(), "");
    ASSERT_EQ(state().plan.plugins.size(), 1u);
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
  const Case cases[] = {
      {"instant = \"true\"\ninstant_budget = \"0\"\n", 0, 32, ""},
      {"instant = \"true\"\ninstant_budget = \"16\"\n", 0, 16, ""},
      {"instant = \"TRUE\"\nmultiplier = \"2\"\n", 2, -1, ""},
      {"multiplier = \"8x\"\n", 4, -1, ""},
      {"multiplier = \" 3\"\n", 3, -1, ""},
      {"multiplier = \"2000\"\n", -7, -7, "kestrovan: mod rejected disc speed (divisor 2000, instant budget 0)\n"},
  };
  for (const Case& c : cases) {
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
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  pgxp_set_cpu_mode(1);
  activate("psx.enhancement.pgxp", "pgxp", "");  // the package has no cpu_mode
  EXPECT_EQ(gte_geometry_correction_enabled(), 1);
  EXPECT_EQ(gpu_texture_correction_enabled(), 1);
  EXPECT_EQ(pgxp_cpu_mode(), 0);

  add_package("psx.enhancement.pgxp", "[[feature]]\nid = \"pgxp\"\nname = \"P\"\n" +
                                          choice("pgxp", "cpu_mode", {"false", "true"}) +
                                          "[[plugin]]\nfeature = \"pgxp\"\nid = \"psx.pgxp\"\n");
  activate("psx.enhancement.pgxp", "pgxp", "cpu_mode = \"true\"\n");
  EXPECT_EQ(pgxp_cpu_mode(), 1);
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
  pgxp_set_cpu_mode(0);
}

TEST_F(ModBuiltinRun, BezelHandsOverTheFeaturesArtworkOrSaysThereIsNone) {
  add_package("frame.pack", "[[feature]]\nid = \"frame\"\nname = \"F\"\n"
                            "[[resource]]\nfeature = \"frame\"\nid = \"artwork\"\nlabel = \"A\"\n"
                            "[[plugin]]\nfeature = \"frame\"\nid = \"psx.bezel\"\n");
  g_bezel_path = "before";
  const std::string no_image = "kestrovan: bezel artwork enabled with no image selected\n";
  activate("frame.pack", "frame", "");
  EXPECT_EQ(out_, no_image);

  const std::string too_long = (dir_ / std::string(1030, 'b')).string() + ".png";
  write_state(feature_state("frame.pack", "frame", "[feature.resources]\nartwork = \"" + too_long + "\"\n"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(GetCapturedStdout(), no_image);
  EXPECT_EQ(g_bezel_path, "before");

  const std::string art = (dir_ / "art.png").string();
  write_state(feature_state("frame.pack", "frame", "[feature.resources]\nartwork = \"" + art + "\"\n"));
  ASSERT_EQ(commit(), "");
  CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: mod selected bezel artwork " + art + "\n");
  EXPECT_EQ(g_bezel_path, art);
  g_bezel_path.clear();
}

TEST_F(ModBuiltinRun, ShippedPackagesAreInstalledUnselectedAndRunWithTheirDefaults) {
  fs::create_directories(mods_);
  fs::copy(fs::path(KV_BUILD_DIR) / "mods/packages", mods_ / "packages", fs::copy_options::recursive);
  ASSERT_EQ(commit(), "");
  EXPECT_EQ(state().manager.installed().size(), 4u);
  EXPECT_TRUE(state().plan.plugins.empty());

  write_state(feature_state("psx.enhancement.cd-speed", "cd-speed") +
              feature_state("psx.enhancement.fast-loading", "fast-loading") +
              feature_state("psx.enhancement.pgxp", "pgxp") + feature_state("psx.enhancement.bezel", "bezel"));
  ASSERT_EQ(commit(), "");
  std::vector<std::string> ids;
  for (const ModResolution::Plugin& p : state().plan.plugins) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"psx.bezel", "psx.cd-speed", "psx.fast-loading", "psx.pgxp"}));
  CaptureStdout();
  mod_runtime_activate_plugins();
  EXPECT_EQ(GetCapturedStdout(), "kestrovan: bezel artwork enabled with no image selected\n");
  EXPECT_EQ(g_mod_disc_speed_divisor, 4);
  EXPECT_EQ(g_mod_disc_instant_rate, -1);
  EXPECT_EQ(g_mod_load_wall_multiplier, 4);
  EXPECT_EQ(g_mod_load_release_frames, 0);

  write_state(feature_state("psx.enhancement.cd-speed", "cd-speed", "[feature.values]\ninstant = true\n"));
  ASSERT_EQ(commit(), "");
  mod_runtime_activate_plugins();
  EXPECT_EQ(g_mod_disc_speed_divisor, 0);
  EXPECT_EQ(g_mod_disc_instant_rate, 32);
  gte_geometry_correction_set(0);
  gpu_texture_correction_set(0);
}

}  // namespace
