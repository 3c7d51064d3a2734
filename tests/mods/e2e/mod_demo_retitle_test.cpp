// The program with a mods folder beside it whose one package changes the
// demo's save title: by a derived disc (the demo rebuilt around an executable
// with another title), which the start-up builds with xdelta3 and mounts in
// place of the stock disc, or by a main_exe write made at the entry point. A
// patch checksum that does not match stops the launch; a guard that does not
// match boots the demo unmodified.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "mods/mod_file_utils.h"
#include "mods/mod_resolution.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/demo_title.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

// "ＭＯＤＳ" in Shift-JIS.
const std::string kModsTitle = "\x82\x6C\x82\x6E\x82\x63\x82\x72";
// These bytes serve both as the guard of the main_exe write and as the title looked for on the
// card.
const std::string kStockTitle = kDemoStockTitle;

// Reads the whole file into memory and hashes its bytes; the result goes into the manifest as
// patch_sha256 or output_sha256.
std::string file_sha(const fs::path& p) {
  const std::string text = read_text(p);
  return KestrovanV4::fingerprint_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class ModDemoRun : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order: the program, package and card paths
  // below are built from this folder.
  TempDir dir_;
  fs::path program_ = place_program(dir_.path());
  fs::path demo_ = fs::path(KV_BUILD_DIR) / "guest/demo";
  fs::path package_ = dir_ / "mods/packages/retitle/1.0.0";
  fs::path card_ = dir_ / "cards" / "card1.mcd";

  // Uses EXPECT_TRUE because a fatal ASSERT cannot be used in a function that returns a value;
  // after a failed spawn the caller still gets a child object. The card folder passed here is the
  // parent of card_, which ties the run to the file the tests read.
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
  // The output until the demo saved (or 90 s passed); `saved` says which.
  std::string run_until_saved(bool& saved) {
    platform::ChildProcess child = start();
    const std::string out = read_until_demo_saves(child.output_fd, card_, 90.0, saved);
    // The process group is stopped before the caller reads the card, so the tests look at the card
    // after the run.
    platform::terminate_process_group(&child);
    return out;
  }
};

// SetUp makes the patch and switches the package on, but each test must call manifest() before it
// starts the program.
class ModDerivedDiscDemo : public ModDemoRun {
 protected:
  fs::path derived_ = fs::path(KV_BUILD_DIR) / "tests/mods/mods_demo_disc.bin";

  void SetUp() override {
    // The package folder must exist before xdelta3 writes disc.vcdiff into it.
    fs::create_directories(package_);
    // Encodes (-e) the difference from the stock image, given as source with -s, to the derived
    // image; -f lets it overwrite an existing output.
    const platform::ProcessResult r = platform::run_process_capture(
        {"xdelta3", "-e", "-f", "-s", (demo_ / "demo_disc.bin").string(), derived_.string(),
         (package_ / "disc.vcdiff").string()});
    ASSERT_EQ(r.exit_code, 0) << r.error << r.output;
    // This manifest has no feature that is on by default, so the package is enabled here.
    write_text(dir_ / "mods/state.toml", "format_version = 2\n[[package]]\nid = \"retitle\"\nenabled = true\n");
  }
  // Size and hash of the output are taken from the real derived image, so the patch checksum is
  // the one value a test can make wrong.
  void manifest(const std::string& patch_sha) {
    write_text(package_ / "manifest.toml",
               "format_version = 1\nid = \"retitle\"\nversion = \"1.0.0\"\nname = \"Retitle\"\n"
               "[[target]]\ngame_id = \"KVDEMO\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                   patch_sha + "\"\noutput_size = " + std::to_string(fs::file_size(derived_)) +
                   "\noutput_sha256 = \"" + file_sha(derived_) + "\"\n");
  }
};

TEST_F(ModDerivedDiscDemo, DerivedDiscIsBuiltMountedAndPlayed) {
  manifest(file_sha(package_ / "disc.vcdiff"));
  bool saved = false;
  const std::string out = run_until_saved(saved);

  EXPECT_NE(out.find("kestrovan: building derived disc for retitle..."), std::string::npos) << out;
  // The start-up names the stock disc by the data file it resolved to.
  const std::string mount = "kestrovan: stock disc remains " + (demo_ / "demo_disc").string();
  const std::string cache = "; mounting private mod cache " + (dir_ / "mods/cache/").string();
  const size_t at = out.find(mount);
  ASSERT_NE(at, std::string::npos) << out;
  // The search starts at the stock disc message, so the cache path must follow it in the output.
  EXPECT_NE(out.find(cache, at), std::string::npos) << out;
  ASSERT_TRUE(saved) << out;
  const std::string image = read_text(card_);
  EXPECT_NE(image.find(kModsTitle), std::string::npos);
  EXPECT_EQ(image.find(kStockTitle), std::string::npos);
}

TEST_F(ModDerivedDiscDemo, WrongPatchChecksumStopsTheLaunch) {
  // Has the 64 digits of a SHA-256 in hex, so it is well formed and fails by not matching the
  // patch.
  manifest(std::string(64, 'a'));
  platform::ChildProcess child = start();
  // The marker is text the program is not expected to print, so the output is collected up to its
  // end or for 60 s. Reading comes before the wait because a child blocked on a full pipe would
  // not exit.
  const std::string out = read_until(child.output_fd, "\x01never", 60.0);
  const int code = platform::wait_process(&child);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("kestrovan: cannot launch with selected mods: retitle: derived-disc patch checksum failed"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir_ / "cards" / "card1.mcd"));
}

// Needs no state.toml: the manifest's feature is on by default.
class ModExePatchDemo : public ModDemoRun {
 protected:
  void manifest(const std::string& expected) {
    // The address is looked up in the built executable, so the manifest follows the title if it
    // moves; 0 counts as not found and no manifest is written.
    const uint32_t address = demo_title_address(demo_ / "demo.exe");
    ASSERT_NE(address, 0u);
    const auto hex = [](const std::string& t) {
      return KestrovanV4::hex_bytes(std::vector<uint8_t>(t.begin(), t.end()));
    };
    write_text(package_ / "manifest.toml",
               "format_version = 5\nid = \"retitle\"\nversion = \"1.0.0\"\nname = \"Retitle\"\n"
               "[[target]]\ngame_id = \"KVDEMO\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
               "default_enabled = true\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " +
                   std::to_string(address) + "\nexpected = \"" + hex(expected) + "\"\nreplace = \"" +
                   hex(kModsTitle) + "\"\n");
  }
};

TEST_F(ModExePatchDemo, EntryPointWriteRetitlesTheSave) {
  manifest(kStockTitle);
  bool saved = false;
  const std::string out = run_until_saved(saved);
  EXPECT_NE(out.find("kestrovan: applied mod plan "), std::string::npos) << out;
  ASSERT_TRUE(saved) << out;
  EXPECT_NE(read_text(card_).find(kModsTitle), std::string::npos);
}

TEST_F(ModExePatchDemo, ChangedGuardBootsUnmodified) {
  // Only the fourth byte differs and the length stays the same, so one wrong byte must be enough
  // to refuse the write.
  std::string guard = kStockTitle;
  guard[3] = '\x01';
  manifest(guard);
  bool saved = false;
  const std::string out = run_until_saved(saved);
  EXPECT_NE(out.find(" rejected at 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("(expected-byte guard failed; booting unmodified)"), std::string::npos) << out;
  EXPECT_EQ(out.find("kestrovan: applied mod plan "), std::string::npos) << out;
  ASSERT_TRUE(saved) << out;
  // The stock title on the card shows that the demo went on to save after the refusal.
  EXPECT_NE(read_text(card_).find(kStockTitle), std::string::npos);
}

}  // namespace
