// The program itself, headless: the mod plan is committed against the disc
// the run mounts. With --disc naming the demo's disc, a package that targets
// that disc launches although game.toml names no disc, and its sector
// overlay reaches what the demo reads; with game.toml naming another image,
// a package deriving a disc from the demo's derives it from the --disc image
// and that derived image is what the demo reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/demo_expected.h"
#include "mods/mod_disc_image.h"
#include "mods/mod_test_bytes.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_status_client.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

const fs::path kDemo = fs::path(KV_BUILD_DIR) / "guest/demo";
constexpr uint32_t kUserBytes = 2048, kRawBytes = 2352, kRawUserOffset = 24;
const std::string kStockLine = "KESTROVAN DEMO DATA: READ FROM THE DISC AT RUN TIME";
const std::string kModLine = "KESTROVAN MODS DATA: OVERLAID AS THE DRIVE READS IT";

// The LBA of the sector of the raw image whose user data starts with `head`.
uint32_t lba_of(const std::string& bin, const std::string& head) {
  for (size_t off = 0; off + kRawBytes <= bin.size(); off += kRawBytes)
    if (bin.compare(off + kRawUserOffset, head.size(), head) == 0) return uint32_t(off / kRawBytes);
  return 0;
}

class ModLaunchDisc : public testing::Test {
 protected:
  TempDir dir_;
  fs::path program_ = place_program(dir_.path());
  fs::path mods_ = dir_ / "mods";
  std::string stock_ = read_text(demo_expected::data_file_path());
  std::string bin_ = read_text(kDemo / "demo_disc.bin");
  uint32_t lba_ = lba_of(bin_, stock_.substr(0, kUserBytes));
  std::string disc_sha_;

  void SetUp() override {
    ASSERT_EQ(stock_.compare(0, kStockLine.size(), kStockLine), 0);
    ASSERT_NE(lba_, 0u) << "DEMO.DAT not found on the raw image";
    std::string error;
    ASSERT_TRUE(KestrovanV4::sha256_file(kDemo / "demo_disc.cue", disc_sha_, error)) << error;
  }
  // The demo's game.toml with its disc line replaced by `disc_line`.
  fs::path game_toml(const std::string& disc_line) {
    std::ifstream in(kDemo / "game.toml");
    std::string text, line;
    while (std::getline(in, line)) text += (line.rfind("disc = ", 0) == 0 ? disc_line : line + "\n");
    write_text(dir_ / "game.toml", text);
    return dir_ / "game.toml";
  }
  // Runs the program until the demo has read DEMO.DAT; its status and output.
  demo_status run(const fs::path& game, std::string* out) {
    const uint16_t port = free_loopback_port();
    platform::SpawnOptions opts;
    opts.working_dir = dir_.path().string();
    opts.extra_env = {"PSX_HEADLESS=1", "PSX_DISPLAY_RING=0"};  // the debug port reads the status block alone
    platform::ChildProcess child;
    demo_status s{};
    EXPECT_TRUE(platform::spawn_process({program_.string(), "--game", game.string(), "--disc",
                                         (kDemo / "demo_disc.cue").string(), "--debug-port", std::to_string(port)},
                                        opts, &child));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int exited = 0;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(child.pid, &exited, WNOHANG) == child.pid) break;
      if (read_demo_status(port, &s) && s.magic == DEMO_STATUS_MAGIC && s.cd_result != DEMO_CD_PENDING) break;
    }
    // The launch lines come before the demo runs; its output is line-buffered.
    *out = read_available(child.output_fd);
    platform::terminate_process_group(&child);
    return s;
  }
};

TEST_F(ModLaunchDisc, PackageForTheDiscGivenLaunchesWithoutAConfiguredDisc) {
  const std::string payload = kModLine + "\n";
  ASSERT_EQ(kModLine.size(), kStockLine.size());
  write_text(mods_ / "packages/p/1.0.0/line.bin", payload);
  write_text(mods_ / "packages/p/1.0.0/manifest.toml",
             "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"KVDEMO\"\n"
             "disc_sha256 = \"" + disc_sha_ + "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
             "default_enabled = true\n[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " +
                 std::to_string(uint64_t(lba_) * kUserBytes) + "\nfile = \"line.bin\"\nsha256 = \"" +
                 sha_of(payload) + "\"\n");
  std::string out;
  const demo_status s = run(game_toml(""), &out);
  EXPECT_EQ(out.find("cannot launch with "), std::string::npos) << out;
  ASSERT_EQ(s.cd_result, uint32_t(DEMO_CD_OK)) << out;
  std::string patched = stock_;
  patched.replace(0, payload.size(), payload);
  EXPECT_EQ(s.cd_checksum, demo_fnv1a(reinterpret_cast<const uint8_t*>(patched.data()), uint32_t(patched.size()))) << out;
}

// With a package that targets the demo's disc enabled, a --disc naming a
// file that is not there is reported as the disc's own fault, not as a
// package that does not fit the disc.
TEST_F(ModLaunchDisc, MissingDiscIsReportedBeforeThePackagesAreChecked) {
  write_text(mods_ / "packages/p/1.0.0/manifest.toml",
             "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"KVDEMO\"\n"
             "disc_sha256 = \"" + disc_sha_ + "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
             "default_enabled = true\n");
  const fs::path missing = dir_ / "missing.cue";
  platform::SpawnOptions opts;
  opts.working_dir = dir_.path().string();
  // Without game.toml first: the other run writes one beside the program.
  for (const bool with_game : {false, true}) {
    SCOPED_TRACE(with_game ? "with game.toml" : "without game.toml");
    std::vector<std::string> argv = {program_.string(), "--headless", "--disc", missing.string()};
    if (with_game) {
      argv.push_back("--game");
      argv.push_back(game_toml("").string());
    }
    const platform::ProcessResult r = platform::run_process_capture(argv, opts);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const size_t fault = r.output.find("Disc Image Not Found: ");
    ASSERT_NE(fault, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n\nSelected path:\n" + missing.string() + "\n"), std::string::npos) << r.output;
    if (with_game) {
      // The run ends on the missing disc; the packages are not checked.
      EXPECT_NE(r.output.find("kestrovan: no disc image selected; exiting.\n"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("cannot launch with "), std::string::npos) << r.output;
    } else {
      // Without a game the run would go on discless: the package that
      // needs the disc then stops it, after the disc's own report.
      const size_t mods = r.output.find(
          "kestrovan: cannot launch with mods that are on by default: package does not target this game/image: p "
          "(it targets game \"KVDEMO\" with disc sha256 " + disc_sha_ + "; this run has no game id (it comes from "
          "[game] id in game.toml), no disc sha256); to turn it off, write in " +
          (mods_ / "state.toml").string() +
          ": [[feature]] package_id = \"p\", id = \"main\", enabled = false (it is on by default)\n");
      ASSERT_NE(mods, std::string::npos) << r.output;
      EXPECT_GT(mods, fault) << r.output;
    }
  }
}

// A package the user never selected, on by default, that does not fit the
// run: the refusal says what it targets and what the run has, and the
// state.toml entry it gives lets the run start. A selection of a package
// that is not installed is named.
TEST_F(ModLaunchDisc, RefusedDefaultPackageSaysWhatItTargetsAndHowToTurnItOff) {
  const std::string other_disc(64, '1');
  const std::string state_file = (mods_ / "state.toml").string();
  const std::string off = "to turn it off, write in " + state_file +
                          ": [[feature]] package_id = \"p\", id = \"main\", enabled = false (it is on by default)\n";
  struct Case {
    const char* name;
    std::string disc_sha;  // the package's target
    bool with_game;
    std::string state;     // state.toml, "" for none
    std::vector<std::string> said;
    bool launches;
  };
  // --disc alone first: the other runs write a game.toml beside the program.
  const Case cases[] = {
      {"--disc alone", disc_sha_, false, "",
       {"kestrovan: cannot launch with mods that are on by default: package does not target this game/image: p (it "
        "targets game \"KVDEMO\" with disc sha256 " + disc_sha_ + "; this run has no game id (it comes from [game] "
        "id in game.toml), disc sha256 " + disc_sha_ + "); " + off},
       false},
      {"another disc of the game", other_disc, true, "",
       {"kestrovan: cannot launch with mods that are on by default: package does not target this game/image: p (it "
        "targets game \"KVDEMO\" with disc sha256 " + other_disc + "; this run has game \"KVDEMO\", disc sha256 " +
        disc_sha_ + "); " + off},
       false},
      {"switched off as said, with a feature of a package not installed", other_disc, true,
       "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"main\"\nenabled = false\n"
       "[[feature]]\npackage_id = \"gone\"\nid = \"x\"\nenabled = true\n",
       {"kestrovan: WARNING: " + state_file + ": [[feature]] \"gone/x\" is not used: no package \"gone\" is "
        "installed in " + (mods_ / "packages").string() + " (the entry stays in the file)\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(mods_ / "packages/p/1.0.0/manifest.toml",
               "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = "
               "\"KVDEMO\"\ndisc_sha256 = \"" + c.disc_sha + "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
               "default_enabled = true\n");
    std::error_code ec;
    fs::remove(mods_ / "state.toml", ec);
    if (!c.state.empty()) write_text(mods_ / "state.toml", c.state);
    std::vector<std::string> argv = {program_.string(), "--headless", "--disc", (kDemo / "demo_disc.cue").string()};
    if (c.with_game) {
      argv.push_back("--game");
      argv.push_back(game_toml("").string());
    }
    platform::SpawnOptions opts;
    opts.working_dir = dir_.path().string();
    platform::ChildProcess child;
    ASSERT_TRUE(platform::spawn_process(argv, opts, &child));
    // A refused run ends by itself; a launched one is stopped once it runs.
    const std::string out = read_until(child.output_fd, "kestrovan runtime: executing from PC=", 60.0);
    platform::terminate_process_group(&child);
    ::close(child.output_fd);
    for (const std::string& line : c.said) EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    EXPECT_EQ(out.find("kestrovan runtime: executing from PC=") != std::string::npos, c.launches) << out;
    EXPECT_EQ(out.find("cannot launch with ") == std::string::npos, c.launches) << out;
  }
}

// A disc the drive cannot mount is refused before the mod plan reads it: a
// 4 GiB sparse image behind a valid cue, with a package on that targets the
// demo's disc. The plan's commit is the only reader of the whole image, and
// had it run first it would have refused the package (the image is not the
// demo's disc) and ended the run there; the drive's refusal alone shows it
// never ran. The time taken is a figure, not a verdict.
TEST_F(ModLaunchDisc, AnImageTheDriveRefusesIsNotReadForTheModPlan) {
  write_text(mods_ / "packages/p/1.0.0/manifest.toml",
             "format_version = 5\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"KVDEMO\"\n"
             "disc_sha256 = \"" + disc_sha_ + "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
             "default_enabled = true\n");
  const fs::path bin = dir_ / "big/big.bin", cue = dir_ / "big/big.cue";
  write_text(cue, "FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write_text(bin, "");
  fs::resize_file(bin, uint64_t(4) << 30);
  struct stat st;
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 > (uint64_t(1) << 20)) {
    fs::remove(bin);
    GTEST_SKIP() << "the temporary folder's file system stores no sparse files: " << uint64_t(st.st_blocks) * 512
                 << " bytes allocated for a 4 GiB image";
  }
  platform::SpawnOptions opts;
  opts.working_dir = dir_.path().string();
  const auto start = std::chrono::steady_clock::now();
  const platform::ProcessResult r = platform::run_process_capture(
      {program_.string(), "--headless", "--game", game_toml("").string(), "--disc", cue.string()}, opts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const size_t box = r.output.find("Disc Could Not Be Mounted: ");
  ASSERT_NE(box, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n\nSelected:\n" + cue.string() + "\n", box), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("image file big.bin is 4294967296 bytes, not a whole number of 2352-byte sectors"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("cannot launch with "), std::string::npos) << r.output;
  RecordProperty("refusal_seconds", std::to_string(seconds));
  std::printf("figure: a 4 GiB sparse image refused in %.3f s\n", seconds);
}

TEST_F(ModLaunchDisc, DerivedDiscComesFromTheDiscGivenNotTheConfiguredOne) {
  // Another image as game.toml's disc: a copy of the demo's data track with
  // one byte changed, so its fingerprint differs.
  std::string other = bin_.substr(0, size_t(lba_ + 1) * kRawBytes);
  other[size_t(lba_) * kRawBytes + kRawUserOffset] ^= 0x20;
  write_text(dir_ / "other/other.bin", other);

  // The derived disc: the demo's image with DEMO.DAT's first line replaced.
  std::string target = bin_;
  target.replace(size_t(lba_) * kRawBytes + kRawUserOffset, kModLine.size(), kModLine);
  write_text(dir_ / "target.bin", target);
  const fs::path pkg = mods_ / "packages/d/1.0.0";
  fs::create_directories(pkg);
  const platform::ProcessResult r = platform::run_process_capture(
      {"xdelta3", "-e", "-f", "-s", (kDemo / "demo_disc.bin").string(), (dir_ / "target.bin").string(),
       (pkg / "disc.vcdiff").string()});
  ASSERT_EQ(r.exit_code, 0) << r.error << r.output;
  std::string patch_sha, error;
  ASSERT_TRUE(KestrovanV4::sha256_file(pkg / "disc.vcdiff", patch_sha, error)) << error;
  write_text(pkg / "manifest.toml", "format_version = 1\nid = \"d\"\nversion = \"1.0.0\"\nname = \"D\"\n"
                                    "[[target]]\ngame_id = \"KVDEMO\"\ndisc_sha256 = \"" + disc_sha_ +
                                        "\"\n[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" +
                                        patch_sha + "\"\noutput_size = " + std::to_string(target.size()) +
                                        "\noutput_sha256 = \"" + sha_of(target) + "\"\n");
  write_text(mods_ / "state.toml", "format_version = 2\n[[package]]\nid = \"d\"\nenabled = true\n");

  std::string out;
  const demo_status s =
      run(game_toml("disc = \"" + (dir_ / "other/other.bin").string() + "\"\n"), &out);
  EXPECT_EQ(out.find("cannot launch with "), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: stock disc remains " + (kDemo / "demo_disc.bin").string() +
                     "; mounting private mod cache " + (mods_ / "cache").string()),
            std::string::npos)
      << out;
  ASSERT_EQ(s.cd_result, uint32_t(DEMO_CD_OK)) << out;
  std::string patched = stock_;
  patched.replace(0, kModLine.size(), kModLine);
  EXPECT_EQ(s.cd_checksum, demo_fnv1a(reinterpret_cast<const uint8_t*>(patched.data()), uint32_t(patched.size()))) << out;
}

}  // namespace
