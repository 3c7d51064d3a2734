// The built program with the enhancement packages it ships copied into a
// mods folder of its own: a package selected in state.toml runs its built-in
// plugin at start-up (so the plugins survived the link), and a package that
// names a plugin nobody compiled in stops the launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "debug/debug_client.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

class ModBuiltinDemo : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path program_ = place_program(dir_.path());
  fs::path demo_ = fs::path(KV_BUILD_DIR) / "guest/demo";

  void SetUp() override {
    fs::create_directories(dir_ / "mods");
    fs::copy(fs::path(KV_BUILD_DIR) / "mods/packages", dir_ / "mods/packages", fs::copy_options::recursive);
  }
  void select(const std::string& package, const std::string& feature, const std::string& values = "") {
    write_text(dir_ / "mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"" + package +
                                             "\"\nid = \"" + feature + "\"\nenabled = true\n" + values);
  }
  platform::ChildProcess start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    platform::SpawnOptions opts;
    opts.working_dir = dir_.path().string();
    opts.extra_env = std::move(env);
    platform::ChildProcess child;
    std::vector<std::string> args = {program_.string(), "--headless", "--memcard-dir", (dir_ / "cards").string(),
                                     "--game", (demo_ / "game.toml").string(), "--disc",
                                     (demo_ / "demo_disc.cue").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(platform::spawn_process(args, opts, &child));
    return child;
  }
};

TEST_F(ModBuiltinDemo, FastLoadingPackageSelectsLoadAcceleration) {
  select("psx.enhancement.fast-loading", "fast-loading");
  platform::ChildProcess child = start();
  const std::string line = "kestrovan: mod selected 4x load acceleration (0 release frames)";
  const std::string out = read_until(child.output_fd, line, 60.0);
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(ModBuiltinDemo, InstantDiscSpeedReachesTheDriveAndTheDemoPlays) {
  select("psx.enhancement.cd-speed", "cd-speed", "[feature.values]\ninstant = true\n");
  const uint16_t port = free_loopback_port();
  // The debug port answers one drive query: no picture ring (a frame's
  // picture and VRAM copied every frame).
  platform::ChildProcess child = start({"--debug-port", std::to_string(port)}, {"PSX_DISPLAY_RING=0"});
  bool saved = false;
  const std::string out = read_until_demo_saves(child.output_fd, dir_ / "cards/card1.mcd", 90.0, saved);
  // The demo saves long after the game start; its newest disc reads ran at
  // the plugin's speed.
  const std::string bursts = request(port, "{\"cmd\":\"cdrom_bursts\",\"id\":1,\"count\":1}\n");
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan: disc speed divisor=0 (applied post-BIOS, instant budget 32/frame)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(saved) << out;
  EXPECT_NE(bursts.find("\"instant_max_per_frame\":32,"), std::string::npos) << bursts;
  EXPECT_NE(bursts.find("\"divisor\":0}"), std::string::npos) << bursts;
}

// The device start-up after the plugins keeps what the pgxp plugin switched
// on; without the package the settings' default leaves PGXP off.
TEST_F(ModBuiltinDemo, PgxpPackageSwitchesPgxpOn) {
  for (const bool selected : {true, false}) {
    if (selected) {
      select("psx.enhancement.pgxp", "pgxp");
    } else {
      fs::remove(dir_ / "mods/state.toml");
    }
    const uint16_t port = free_loopback_port();
    platform::ChildProcess child = start({"--debug-port", std::to_string(port)});
    const std::string out = read_until(child.output_fd, "kestrovan: debug server LISTENING", 60.0);
    const std::string reply = request(port, "{\"cmd\":\"pgxp\",\"id\":1}\n");
    platform::terminate_process_group(&child);
    EXPECT_NE(reply.find(selected ? "\"enabled\":1," : "\"enabled\":0,"), std::string::npos)
        << selected << " " << reply << "\n" << out;
    if (selected) {
      EXPECT_NE(out.find("kestrovan: geometry correction on, perspective texturing on"), std::string::npos) << out;
    }
  }
}

// The obvious wrong line, `enabled = true` under [[package]] of a package
// with features, and a settings.toml key the reader does not know: each is
// named in a warning, and the rewritten state.toml leaves the line out.
TEST_F(ModBuiltinDemo, UnusedStateLineAndUnknownSettingWarn) {
  write_text(dir_ / "mods/state.toml",
             "format_version = 2\n[[package]]\nid = \"psx.enhancement.pgxp\"\nenabled = true\n");
  write_text(dir_ / "settings.toml", "[video]\nrenderer = \"software\"\nscanline = true\n");
  const uint16_t port = free_loopback_port();
  platform::ChildProcess child = start({"--debug-port", std::to_string(port)});
  const std::string out = read_until(child.output_fd, "kestrovan: debug server LISTENING", 60.0);
  const std::string reply = request(port, "{\"cmd\":\"pgxp\",\"id\":1}\n");
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan: WARNING: " + (dir_ / "mods/state.toml").string() +
                     ": [[package]] \"psx.enhancement.pgxp\": key \"enabled\" is not used"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: WARNING: " + (dir_ / "settings.toml").string() + ": unknown key [video] scanline ignored"),
            std::string::npos)
      << out;
  EXPECT_NE(reply.find("\"enabled\":0,"), std::string::npos) << reply;
  EXPECT_EQ(read_text(dir_ / "mods/state.toml"), "format_version = 2\n\n[[package]]\nid = \"psx.enhancement.pgxp\"\n");
}

TEST_F(ModBuiltinDemo, PackageNamingAnUnregisteredPluginStopsTheLaunch) {
  write_text(dir_ / "mods/packages/odd/1.0.0/manifest.toml",
             "format_version = 5\nid = \"odd\"\nversion = \"1.0.0\"\nname = \"Odd\"\n[[target]]\ngame_id = \"*\"\n"
             "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
             "[[plugin]]\nfeature = \"main\"\nid = \"psx.not-compiled-in\"\n");
  platform::ChildProcess child = start();
  const std::string out = read_until(child.output_fd, "\x01never", 60.0);
  EXPECT_EQ(platform::wait_process(&child), 1) << out;
  EXPECT_NE(out.find("kestrovan: cannot launch with selected mods: odd/main: trusted plugin is unavailable: "
                     "psx.not-compiled-in"),
            std::string::npos)
      << out;
}

}  // namespace
