/*
 * Checks how the overlay cache finds its capture store, what start-up brings up and prints, and
 * how the text image guard picks its executable. The first fixture lays out a project and an
 * executable folder in a temporary directory and compares resolved paths as variables and env
 * files are added. The second resets the process-wide loader, autocompile and capture state around
 * a bootstrap run and reads its stdout. The guard tests use the demo disc and executable under
 * KV_BUILD_DIR or feed the text parsers directly.
 */
#include "overlay/overlay_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/dirty_ram.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "support/flush_record.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kvtest::ScopedEnv;
using kvtest::TempDir;
using kvtest::write_text;
namespace fs = std::filesystem;

namespace {

class CaptureLocation : public ::testing::Test {
 protected:
  CaptureLocation()
      : captures_("PSX_OVERLAY_CAPTURES", nullptr), root_("PSX_OVERLAY_CAPTURE_ROOT", nullptr) {}
  fs::path proj() const { return dir_ / "proj"; }
  // Nine folders lie between the temporary directory and bin, so a search going seven levels up
  // from here ends at a/b/c and cannot pick up an env file from outside the test.
  fs::path exe() const { return dir_ / "a/b/c/d/e/f/g/h/i/bin"; }
  void SetUp() override {
    fs::create_directories(proj());
    fs::create_directories(exe());
  }
  fs::path resolve() const { return resolve_overlay_capture_path(proj(), exe(), "GAME1"); }
  TempDir dir_;
  ScopedEnv captures_, root_;
};

}  // namespace

TEST_F(CaptureLocation, VariablesComeFirstThenTheEnvFilesInOrder) {
  // With no variable and no env file the store falls back to the executable's folder, so this
  // holds only if neither variable is set when the test begins.
  EXPECT_EQ(resolve(), exe() / "overlay_captures.json");
  {
    ScopedEnv v("PSX_OVERLAY_CAPTURES", "captures/a.json");
    // A relative value is taken from the project root, and resolving has a side effect: the
    // missing captures folder is created on the way.
    EXPECT_EQ(resolve(), proj() / "captures/a.json");
    EXPECT_TRUE(fs::is_directory(proj() / "captures"));
  }
  {
    ScopedEnv v("PSX_OVERLAY_CAPTURE_ROOT", (dir_ / "root").string().c_str());
    EXPECT_EQ(resolve(), dir_ / "root/GAME1/overlay_captures.json");
  }
  // A file beside the executable resolves against its own folder.
  write_text(exe() / ".kestrovan.env", "# a comment\nexport PSX_OVERLAY_CAPTURES=x\npsx_overlay_captures=y\n"
                                       "  PSX_OVERLAY_CAPTURES = \"captures/a.json\"  \n");
  // Of the file's four lines the last alone counts. The export prefix and the lower-case key are
  // passed over, or the result would end in x or y. Blanks around key and value and the matching
  // double quotes are stripped.
  EXPECT_EQ(resolve(), exe() / "captures/a.json");
  // The project root's files are read first; one that sets only ROOT ends
  // the search.
  write_text(proj() / ".env", "PSX_OVERLAY_CAPTURE_ROOT='../r'\n");
  // The value is relative to the file's own folder, so proj/../r becomes dir_/r. The file beside
  // the executable still sets a path but is no longer reached.
  EXPECT_EQ(resolve(), dir_ / "r/GAME1/overlay_captures.json");
  // A key with an empty value does not end the search but moves the base.
  write_text(proj() / ".kestrovan.env", "PSX_OVERLAY_CAPTURES=\n");
  EXPECT_EQ(resolve(), dir_ / "r/GAME1/overlay_captures.json");
  // Mismatched quotes are kept.
  write_text(proj() / ".kestrovan.env", "PSX_OVERLAY_CAPTURES=\"q.json'\n");
  // The .env setting the root is still present and would end the search if it came first, so this
  // needs .kestrovan.env to be read ahead of .env in the same folder.
  EXPECT_EQ(resolve(), proj() / "\"q.json'");
}

TEST_F(CaptureLocation, AncestorsAreSearchedUpToSevenLevels) {
  write_text(dir_ / "a/b/c/.kestrovan.env", "PSX_OVERLAY_CAPTURES=near.json\n");  // 7 levels up
  write_text(dir_ / "a/b/.kestrovan.env", "PSX_OVERLAY_CAPTURES=far.json\n");    // 8 levels up
  // Both files are present and the nearer one wins. With it gone, the one eight levels up is out
  // of reach and the fallback applies.
  EXPECT_EQ(resolve(), dir_ / "a/b/c/near.json");
  fs::remove(dir_ / "a/b/c/.kestrovan.env");
  EXPECT_EQ(resolve(), exe() / "overlay_captures.json");
  write_text(exe() / ".env", "PSX_OVERLAY_CAPTURES=never.json\n");
  EXPECT_EQ(resolve(), exe() / "overlay_captures.json") << "no .env is read beside the executable";
}

TEST_F(CaptureLocation, UnwritableParentFallsBackBesideTheExecutable) {
  // A file where a directory must go (a read-only folder would not stop
  // a privileged user).
  write_text(dir_ / "ro", "a file");
  ScopedEnv v("PSX_OVERLAY_CAPTURES", (dir_ / "ro/sub/a.json").string().c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve(), exe() / "overlay_captures.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "kestrovan: cannot create overlay capture store " + (dir_ / "ro/sub").string() + ": ", 0),
            0u);
}

// --- Bootstrap ------------------------------------------------------------------

namespace {

class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap()
      : captures_("PSX_OVERLAY_CAPTURES", nullptr),
        root_("PSX_OVERLAY_CAPTURE_ROOT", nullptr),
        cmd_("PSX_OVERLAY_AUTOCOMPILE_CMD", nullptr),
        off_("PSX_OVERLAY_AUTOCOMPILE_OFF", nullptr),
        cwd_("PSX_OVERLAY_AUTOCOMPILE_CWD", nullptr),
        backend_("PSX_OVERLAY_BACKEND", nullptr) {}
  void SetUp() override {
    overlay_loader_reset_for_test();
    autocompile_reset_for_test();
    overlay_capture_reset_for_test();
    req_.exe_dir = dir_ / "bin";
    req_.project_root = dir_ / "proj";
    req_.config_path = dir_ / "proj/game.toml";
    req_.game_id = "GAME1";
    fs::create_directories(req_.exe_dir);
    fs::create_directories(req_.project_root);
  }
  void TearDown() override {
    // Pending capture writes are waited for first, while dir_ still exists and before the capture
    // state is reset.
    overlay_capture_wait_pending();
    autocompile_reset_for_test();
    overlay_capture_reset_for_test();
    overlay_loader_reset_for_test();
  }
  // Returns what the bootstrap printed. If it throws, the stdout capture stays open and the caller
  // has to close it, since gtest allows one at a time.
  std::string run() {
    testing::internal::CaptureStdout();
    overlay_cache_bootstrap(req_);
    return testing::internal::GetCapturedStdout();
  }
  TempDir dir_;
  OverlayBootstrapRequest req_;
  ScopedEnv captures_, root_, cmd_, off_, cwd_, backend_;
};

}  // namespace

TEST_F(Bootstrap, WithoutToolchainOrCommandTheStoreAndLoaderStillComeUp) {
  req_.native_block = {0x80010000};
  const std::string out = run();
  const std::string store = (req_.exe_dir / "overlay_captures.json").string();
  EXPECT_NE(out.find("kestrovan: additive overlay capture store = " + store + " (+ .d history)\n"), std::string::npos)
      << out;
  // One entry gives the singular wording; three entries in a later test give the plural.
  EXPECT_NE(out.find("kestrovan: overlay native blocklist seeded with 1 entry\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("autocompile enabled"), std::string::npos) << out;
  EXPECT_TRUE(overlay_loader_is_active());
  EXPECT_EQ(autocompile_configured(), 0);
  int enabled = 1;
  overlay_autocapture_get_status(&enabled, nullptr, nullptr);
  EXPECT_EQ(enabled, 0);
}

// The store's folder and the history folder are created with the folders
// above them on the disk (their entries too), up to the project's folder.
TEST_F(Bootstrap, NewStoreAndHistoryFoldersAreFlushed) {
  ScopedEnv v("PSX_OVERLAY_CAPTURES", "captures/new/a.json");
  req_.capture_history = true;
  // Both folders are given as relative paths and have to end up under the project root, which the
  // expected list below relies on.
  req_.capture_persist_dir = "history/new";
  kvtest::FlushRecord flushed;
  run();
  const fs::path p = req_.project_root;
  for (const fs::path& d : {p / "captures" / "new", p / "captures", p / "history" / "new", p / "history", p})
    EXPECT_TRUE(flushed.saw_folder(d)) << d;
}

TEST_F(Bootstrap, EnvironmentCommandAndOffSwitch) {
  req_.native_block = {0x80010000, 0x80020000, 0x80030000};
  ScopedEnv cmd("PSX_OVERLAY_AUTOCOMPILE_CMD", "/bin/true --x");
  {
    // The value 0 leaves autocompile on, while 1, yes and even off disable it in the second half.
    ScopedEnv off("PSX_OVERLAY_AUTOCOMPILE_OFF", "0");
    const std::string out = run();
    EXPECT_NE(out.find("seeded with 3 entries\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: overlay autocompile command overridden by environment\n"), std::string::npos);
    // No gcc command and no bundled interpreter: gcc is not probed, so the
    // automatic tier is tcc.
    EXPECT_NE(out.find("kestrovan: overlay autocompile enabled (tcc); cache=" + (req_.exe_dir / "cache").string() +
                       "; captures=" + (req_.exe_dir / "overlay_captures.json").string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(autocompile_configured(), 1);
    int enabled = 0;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, 1);
  }
  // The first run left a configured command and an active loader behind. Without these resets the
  // check for 0 below could see the earlier configuration.
  autocompile_reset_for_test();
  overlay_loader_reset_for_test();
  for (const char* v : {"1", "yes", "off"}) {
    ScopedEnv off("PSX_OVERLAY_AUTOCOMPILE_OFF", v);
    const std::string out = run();
    EXPECT_NE(out.find("kestrovan: overlay autocompile disabled by environment\n"), std::string::npos) << v;
    EXPECT_EQ(autocompile_configured(), 0) << v;
    overlay_loader_reset_for_test();
  }
}

TEST_F(Bootstrap, TccTierWithoutBundledToolchainHasNoCommand) {
  req_.backend = "tcc";
  const std::string out = run();
  EXPECT_NE(out.find("kestrovan: tcc tier active but no bundled toolchain at " +
                     (req_.exe_dir / "overlay_toolchain").string() + " (overlay gaps -> interpreter)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(autocompile_configured(), 0);
}

TEST_F(Bootstrap, TooLongStorePathsEndTheStartUp) {
  // Four names of 200 characters plus separators add 804 characters to exe_dir. Splitting the
  // length keeps a single name under the usual 255-byte limit, so the folders can be created and
  // the total length is what ends the start-up.
  const std::string deep = (req_.exe_dir / std::string(200, 'x') / std::string(200, 'y') / std::string(200, 'z') /
                            std::string(200, 'w')).string();
  fs::create_directories(deep);
  req_.exe_dir = deep;
  testing::internal::CaptureStderr();
  EXPECT_THROW(run(), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kestrovan: overlay capture path is too long"),
            std::string::npos);
}

// --- Text image guard ---------------------------------------------------------------

TEST(TextImageGuard, LocalExecutableAfterItsHeaderElseTheDiscsBootExecutable) {
  TempDir dir;
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  // Exactly the header: nothing from the local file; the disc has no file
  // of its name, so SYSTEM.CNF's boot line names the executable.
  write_text(dir / "HEADER.EXE", std::string(2048, '\0'));
  testing::internal::CaptureStdout();
  arm_text_image_guard((dir / "HEADER.EXE").c_str(), 0x80010000, (demo + "demo_disc.cue").c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The guarded text is what follows the 2048-byte header, and the printed end address is one past
  // its last byte.
  const uint32_t text = static_cast<uint32_t>(fs::file_size(demo + "demo.exe") - 2048);
  char expect[128];
  std::snprintf(expect, sizeof expect, "kestrovan: text image guard armed (0x80010000..0x%08X, disc KVDEMO.EXE)\n",
                0x80010000u + text);
  EXPECT_EQ(out, expect);
  EXPECT_EQ(dirty_ram_text_image_registered(), 1);
  // A local executable wins.
  write_text(dir / "GAME.EXE", std::string(2048, '\0') + std::string(16, 'x'));
  testing::internal::CaptureStdout();
  // The file leaves 2064 - 2048 = 16 bytes of text, so the end is 0x80010000 + 0x10 = 0x80010010.
  arm_text_image_guard((dir / "GAME.EXE").c_str(), 0x80010000, (demo + "demo_disc.cue").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "kestrovan: text image guard armed (0x80010000..0x80010010, local EXE)\n");
  // Neither: the warning.
  testing::internal::CaptureStdout();
  arm_text_image_guard("", 0x80010000, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("kestrovan: WARNING: text image guard NOT armed", 0), 0u);
}

// The name starts after the last slash or backslash, or after the device's colon if there is none,
// and stops at a semicolon or tab. So CDROM:\\DIR\SUB/MAIN.EXE;1 gives MAIN.EXE, while cdrom:;1
// and a text without a boot line give an empty string.
TEST(TextImageGuard, BootLineNamesTheExecutableByItsLastComponent) {
  const struct {
    const char* cnf;
    const char* name;
  } cases[] = {
      {"BOOT = cdrom:\\GAME.EXE;1\n", "GAME.EXE"},
      {"boot=CDROM:\\\\DIR\\SUB/MAIN.EXE;1", "MAIN.EXE"},
      {"BOOT = cdrom:GAME.EXE\tTCB", "GAME.EXE"},
      {"BOOT = cdrom:;1", ""},
      {"TCB = 4\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_boot_exe_from_cnf(c.cnf), c.name) << c.cnf;
  std::string captures, root;
  EXPECT_FALSE(overlay_capture_env_parse("# PSX_OVERLAY_CAPTURES=a\nexport PSX_OVERLAY_CAPTURES=b\n", &captures, &root));
  // A later line replaces an earlier one, and the key ends at the first equals sign: 'b=c' is
  // stored as b=c without its quotes.
  EXPECT_TRUE(overlay_capture_env_parse("PSX_OVERLAY_CAPTURES=a\r\nPSX_OVERLAY_CAPTURES='b=c'\n", &captures, &root));
  EXPECT_EQ(captures, "b=c");
}
