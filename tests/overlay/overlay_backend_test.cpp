/*
 * Tests the choice of overlay compiler in three steps: resolving the backend from configuration,
 * environment and toolchain presence, probing a PATH string for a compiler, and building the
 * compile command line. The resolved backend and the probe's answer are both remembered between
 * calls, so the tests reset them when done. Environment changes are scoped, and the command test
 * puts the global it alters back itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "overlay/overlay_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::ScopedEnv;
using kvtest::TempDir;

// A known value in the environment wins over the configuration, while an empty one does not. The
// toolchain flag matters once the choice is auto: an explicit gcc is kept with the flag at 0, and
// auto-no-gcc gives tcc with it at 1.
TEST(OverlayBackend, ResolutionTable) {
  struct Case {
    const char* configured;
    const char* env;
    int gcc_toolchain;
    int want;
  } cases[] = {
      {"gcc", "tcc", 1, OVERLAY_BACKEND_TCC},          // the environment overrides
      {"tcc", "banana", 1, OVERLAY_BACKEND_TCC},       // an unknown value leaves the configuration
      {"tcc", "auto", 1, OVERLAY_BACKEND_GCC},
      {"tcc", "auto", 0, OVERLAY_BACKEND_TCC},
      {"Gcc", nullptr, 0, OVERLAY_BACKEND_TCC},        // another case counts as auto
      {"Gcc", nullptr, 1, OVERLAY_BACKEND_GCC},
      {"auto-no-gcc", nullptr, 1, OVERLAY_BACKEND_TCC},
      {nullptr, "auto-no-gcc", 1, OVERLAY_BACKEND_TCC},
      {"", nullptr, 1, OVERLAY_BACKEND_GCC},
      {"gcc", "", 0, OVERLAY_BACKEND_GCC},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PSX_OVERLAY_BACKEND", c.env);
    EXPECT_EQ(overlay_backend_resolve(c.configured, c.gcc_toolchain), c.want)
        << (c.configured ? c.configured : "(none)") << " / " << (c.env ? c.env : "(unset)");
    // The resolved value is remembered for later callers; after the reset below it reads 0, no
    // backend.
    EXPECT_EQ(overlay_backend_active(), c.want);
  }
  EXPECT_STREQ(overlay_backend_name(1), "gcc");
  EXPECT_STREQ(overlay_backend_name(3), "tcc");
  EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
  EXPECT_STREQ(overlay_backend_name(2), "auto");
  overlay_backend_reset_for_test();
  EXPECT_EQ(overlay_backend_active(), 0);
}

TEST(OverlayBackend, CompilerProbeOverBothRuleSets) {
  TempDir d;
  const std::string bin = (d / "opt/x/bin").string();
  kvtest::write_text(d / "opt/x/bin/gcc", "");
  kvtest::write_text(d / "win/clang.exe", "");
  const std::string win = (d / "win").string();
  const std::string quoted = "\"" + bin + "\"";
  // Repeated slashes name the same folder, which does hold gcc, so the expected 0 comes from the
  // entry's length.
  const std::string long_entry = bin + std::string(480, '/');
  struct Case {
    std::string path;
    const platform::ToolchainNames& names;
    int want;
  } cases[] = {
      {"::" + bin + ":", platform::kPosixToolchainNames, 1},
      {"/nonexistent:" + bin, platform::kPosixToolchainNames, 1},
      {quoted, platform::kPosixToolchainNames, 0},  // used as written
      {long_entry, platform::kPosixToolchainNames, 0},
      {"", platform::kPosixToolchainNames, 0},
      {bin, platform::kWindowsToolchainNames, 0},  // no gcc.exe there
      {";;" + win + ";", platform::kWindowsToolchainNames, 1},
      {"::" + win + ":", platform::kWindowsToolchainNames, 0},  // ':' does not separate there
  };
  for (const Case& c : cases) EXPECT_EQ(autocompile_toolchain_probe(c.path.c_str(), c.names), c.want) << c.path;
  EXPECT_EQ(autocompile_toolchain_probe(nullptr, platform::kPosixToolchainNames), 0);

  // The cached probe reads PATH once.
  overlay_backend_reset_for_test();
  {
    ScopedEnv path("PATH", ("::" + bin + ":").c_str());
    EXPECT_EQ(autocompile_toolchain_available(), 1);
  }
  {
    // An unset PATH probed afresh would give 0, as the null case above does, so 1 shows the
    // earlier answer was kept.
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(autocompile_toolchain_available(), 1);
  }
  overlay_backend_reset_for_test();
}

TEST(OverlayBackend, DefaultCommand) {
  OverlayToolchainPaths p{"/t/python/python3", "/t", "/s/captures", "/g dir/game.toml", "/e"};
  const std::vector<std::string> gcc = build_overlay_autocompile_command("gcc", p);
  const std::vector<std::string> want = {"/t/python/python3", "/t/compile_overlays.py",
                                         "--captures", "/s/captures",
                                         "--game-toml", "/g dir/game.toml",
                                         "--recompiler", "/t/kestrovan-game",
                                         "--runtime-include", "/t/include",
                                         "--out-dir", "/e/cache",
                                         "--compiler", "gcc"};
  EXPECT_EQ(gcc, want);

  const int32_t cps = g_psx_cps_mode;
  // Put back right after the build, before an assertion can leave the test. The gcc command above
  // relies on the mode being off on entry, as it expects no --cps.
  g_psx_cps_mode = 1;
  p.game_toml.clear();
  const std::vector<std::string> tcc = build_overlay_autocompile_command("tcc", p);
  g_psx_cps_mode = cps;
  // Three more than the gcc form: --cps, then --tcc and its path. The --cps argument lands at
  // index 12, ahead of --compiler.
  ASSERT_EQ(tcc.size(), want.size() + 3);
  EXPECT_EQ(tcc[5], "game.toml");
  EXPECT_EQ(tcc[12], "--cps");
  EXPECT_EQ(std::vector<std::string>(tcc.end() - 4, tcc.end()),
            (std::vector<std::string>{"--compiler", "tcc", "--tcc", "/t/tcc/tcc"}));
  int cps_args = 0;
  for (const auto& a : gcc) cps_args += a == "--cps";
  EXPECT_EQ(cps_args, 0);
}
