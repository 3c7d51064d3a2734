// The program with a mods folder beside it whose one package derives a disc
// from the demo's: the demo rebuilt around an executable with another save
// title. The start-up builds the image with xdelta3, mounts it instead of the
// stock disc, and the demo's save carries the new title; a patch checksum
// that does not match stops the launch.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "mods/mod_file_utils.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

// "ＭＯＤＳ" in Shift-JIS, and the demo's own "スタート".
const std::string kModsTitle = "\x82\x6C\x82\x6E\x82\x63\x82\x72";
const std::string kStockTitle = "\x83\x58\x83\x5E\x81\x5B\x83\x67";

std::string file_sha(const fs::path& p) {
  const std::string text = read_text(p);
  return KestrovanV4::fingerprint_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class ModDerivedDiscDemo : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path program_ = place_program(dir_.path());
  fs::path demo_ = fs::path(KV_BUILD_DIR) / "guest/demo";
  fs::path derived_ = fs::path(KV_BUILD_DIR) / "tests/mods/mods_demo_disc.bin";
  fs::path package_ = dir_ / "mods/packages/retitle/1.0.0";

  void SetUp() override {
    fs::create_directories(package_);
    const platform::ProcessResult r = platform::run_process_capture(
        {"xdelta3", "-e", "-f", "-s", (demo_ / "demo_disc.bin").string(), derived_.string(),
         (package_ / "disc.vcdiff").string()});
    ASSERT_EQ(r.exit_code, 0) << r.error << r.output;
    write_text(dir_ / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"retitle\"\nenabled = true\n");
  }
  void manifest(const std::string& patch_sha) {
    write_text(package_ / "manifest.toml",
               "format_version = 1\nid = \"retitle\"\nversion = \"1.0.0\"\nname = \"Retitle\"\n"
               "[[target]]\ngame_id = \"KVDEMO\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                   patch_sha + "\"\noutput_size = " + std::to_string(fs::file_size(derived_)) +
                   "\noutput_sha256 = \"" + file_sha(derived_) + "\"\n");
  }
  platform::ChildProcess start() {
    platform::SpawnOptions opts;
    opts.working_dir = dir_.path().string();
    platform::ChildProcess child;
    EXPECT_TRUE(platform::spawn_process({program_.string(), "--headless", "--memcard-dir", (dir_ / "cards").string(),
                                         "--game", (demo_ / "game.toml").string(), "--disc",
                                         (demo_ / "demo_disc.cue").string()},
                                        opts, &child));
    return child;
  }
};

TEST_F(ModDerivedDiscDemo, DerivedDiscIsBuiltMountedAndPlayed) {
  manifest(file_sha(package_ / "disc.vcdiff"));
  platform::ChildProcess child = start();
  bool saved = false;
  const fs::path card = dir_ / "cards" / "card1.mcd";
  const std::string out = read_until_demo_saves(child.output_fd, card, 90.0, saved);
  platform::terminate_process_group(&child);

  EXPECT_NE(out.find("kestrovan: building derived disc for retitle..."), std::string::npos) << out;
  // The start-up names the stock disc by the data file it resolved to.
  const std::string mount = "kestrovan: stock disc remains " + (demo_ / "demo_disc").string();
  const std::string cache = "; mounting private mod cache " + (dir_ / "mods/cache/").string();
  const size_t at = out.find(mount);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(cache, at), std::string::npos) << out;
  ASSERT_TRUE(saved) << out;
  const std::string image = read_text(card);
  EXPECT_NE(image.find(kModsTitle), std::string::npos);
  EXPECT_EQ(image.find(kStockTitle), std::string::npos);
}

TEST_F(ModDerivedDiscDemo, WrongPatchChecksumStopsTheLaunch) {
  manifest(std::string(64, 'a'));
  platform::ChildProcess child = start();
  const std::string out = read_until(child.output_fd, "\x01never", 60.0);
  const int code = platform::wait_process(&child);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("kestrovan: cannot launch with selected mods: retitle: derived-disc patch checksum failed"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir_ / "cards" / "card1.mcd"));
}

}  // namespace
