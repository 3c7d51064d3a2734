// The whole start-up: the program itself run headless (it enters the BIOS
// built here at the reset vector and keeps running; an unmountable disc ends
// it with code 1), the guest entry observed in a child process through the
// vblank callback, and the windowed start-up with its window, presenter and
// close path under a virtual X server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/memory.h"
#include "frontend/startup.h"
#include "frontend/startup_devices.h"
#include "frontend/startup_guest.h"
#include "frontend/startup_launch.h"
#include "frontend/startup_window.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "state/psx_netplay.h"
#include "tests/support/child_output.h"
#include "tests/support/demo_card_save.h"
#include "tests/support/program_copy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_self.h"
#include "tools/mkdisc/disc_image.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const std::string& kProgram = kvtest::shared_program();
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();

// The output up to `needle` and the end of its line (read on only when the
// line's end did not come with it). The waits in this file end as soon as
// their text comes: their limits are only hang guards.
std::string read_line_with(int fd, const std::string& needle, double seconds) {
  std::string out = read_until(fd, needle, seconds);
  const size_t at = out.find(needle);
  if (at != std::string::npos && out.find('\n', at) == std::string::npos) out += read_until(fd, "\n", 60.0);
  return out;
}

TEST(HeadlessProgram, EntersTheBiosAtTheResetVectorAndKeepsRunning) {
  TempDir cwd;
  platform::SpawnOptions opts;
  opts.working_dir = cwd.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless"}, opts, &child));
  std::string out = read_until(child.output_fd, "kestrovan: thread scheduler", 90.0);
  // Still running a second later: the guest did not fall out of the dispatch loop.
  out += read_until(child.output_fd, "execution completed", 1.0);
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << out;
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan runtime: loading BIOS from " + kBios + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: headless frontend enabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan runtime: executing from PC=0xBFC00000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("execution completed"), std::string::npos) << out;
  EXPECT_EQ(out.find("present cadence"), std::string::npos) << "headless must skip SDL: " << out;
}

// The program itself with the demo's configuration and disc: the demo boots
// from the disc, runs as the game (its text executed where a translation of
// it would lie) and saves to card 1 in the memory-card folder.
TEST(HeadlessProgram, RunsTheDemoDiscUntilItSavesToCardOne) {
  TempDir dir;
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--game",
                                       demo + "game.toml", "--disc", demo + "demo_disc.cue"},
                                      opts, &child));
  bool saved = false;
  const std::string out = read_until_demo_saves(child.output_fd, dir / "cards" / "card1.mcd", 60.0, saved);
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << out;
  platform::terminate_process_group(&child);
  EXPECT_TRUE(saved) << out;
  EXPECT_EQ(out.find("FAIL-FAST"), std::string::npos) << out;
}

TEST(HeadlessProgram, UnmountableDiscEndsWithCodeOne) {
  TempDir dir;
  write_text(dir / "broken.bin", "");
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  const auto r = platform::run_process_capture({kProgram, "--headless", "--disc", (dir / "broken.bin").string()}, opts);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // An empty file was not read whole: the box does not call it verified.
  EXPECT_NE(r.output.find("Disc Could Not Be Mounted: The CD-ROM drive could not mount the disc image"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("found and verified"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("executing from PC"), std::string::npos) << r.output;
}

// Discs the BIOS cannot boot: an empty image cannot be mounted and the one
// report says it is empty; a cut-off copy of the demo's image is named as truncated with
// its sector counts rather than as another game; a disc without a program
// reaches the BIOS loader, whose BOOT ERROR line comes out on stderr.
TEST(HeadlessProgram, DiscsThatCannotBootNameTheReason) {
  TempDir dir;
  write_text(dir / "empty.bin", "");
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  const auto empty = platform::run_process_capture({kProgram, "--headless", "--disc", (dir / "empty.bin").string()},
                                                   opts);
  ASSERT_TRUE(empty.started);
  EXPECT_EQ(empty.exit_code, 1) << empty.output;
  EXPECT_EQ(empty.output.find("Disc Image Warning"), std::string::npos) << empty.output;
  EXPECT_NE(empty.output.find("Disc Could Not Be Mounted: "), std::string::npos) << empty.output;
  EXPECT_NE(empty.output.find("\n\nThe disc image file is empty (0 bytes).\n"), std::string::npos) << empty.output;

  // The demo's image cut inside its data track (its volume descriptor, at
  // sector 16 with the user data at byte 24 of the raw sector, counts the
  // rest), and cut after the data track, before the audio track its cue
  // sheet places at 00:04:04 (sector 304).
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  const std::string whole = read_text(demo + "demo_disc.bin");
  ASSERT_GT(whole.size(), size_t(305) * 2352);
  const auto* pvd = reinterpret_cast<const uint8_t*>(whole.data()) + 16 * 2352 + 24;
  const uint32_t volume = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | uint32_t(pvd[83]) << 24;
  ASSERT_GT(volume, 100u);
  ASSERT_LT(volume, 200u);
  std::string out;
  for (const auto& [sectors, needs] : {std::pair<uint32_t, uint32_t>{100, volume}, {200, 305}}) {
    SCOPED_TRACE(sectors);
    write_text(dir / "demo_disc.bin", whole.substr(0, size_t(sectors) * 2352));
    write_text(dir / "demo_disc.cue", read_text(demo + "demo_disc.cue"));
    platform::ChildProcess child;
    ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--game",
                                         demo + "game.toml", "--disc", (dir / "demo_disc.cue").string()},
                                        opts, &child));
    out = read_until(child.output_fd, "The runtime will try", 90.0);
    platform::terminate_process_group(&child);
    EXPECT_NE(out.find("Disc Image Warning: The disc image is truncated: it holds " + std::to_string(sectors) +
                       " sectors, but the disc needs " + std::to_string(needs) + "."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("expected game ID"), std::string::npos) << out;
  }

  // A readable disc with no program on it: the BIOS loader says why.
  mkdisc::Disc disc;
  std::string error;
  const std::string text = "nothing to run\n";
  ASSERT_TRUE(mkdisc::build_iso("KV_NOBOOT", {{"README.TXT", std::vector<uint8_t>(text.begin(), text.end())}},
                                &disc.data, &error))
      << error;
  ASSERT_TRUE(mkdisc::write_disc(disc, {{}, dir / "noboot.cue", false}, &error)) << error;
  platform::ChildProcess noboot;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--disc", (dir / "noboot.cue").string()}, opts,
                                      &noboot));
  out = read_line_with(noboot.output_fd, "BOOT ERROR", 90.0);
  platform::terminate_process_group(&noboot);
  EXPECT_NE(out.find("kestrovan guest: BOOT ERROR: file not found: cdrom:\\PSX.EXE;1\n"), std::string::npos) << out;
}

// A disc whose SYSTEM.CNF boots a PAL serial: the start-up names the region
// (and switches to the 50 Hz frame period, checked in the start-up unit tests).
TEST(HeadlessProgram, PalDiscIsReportedWithItsSerial) {
  TempDir dir;
  mkdisc::Disc disc;
  std::string error;
  const std::string cnf = "BOOT = cdrom:\\SCES_123.45;1\r\nTCB = 4\r\n";
  ASSERT_TRUE(mkdisc::build_iso("KV_PAL", {{"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())}}, &disc.data,
                                &error))
      << error;
  ASSERT_TRUE(mkdisc::write_disc(disc, {{}, dir / "pal.cue", false}, &error)) << error;
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--disc", (dir / "pal.cue").string()}, opts, &child));
  const std::string out = read_line_with(child.output_fd, "kestrovan: disc region", 90.0);
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan: disc region PAL (serial SCES-12345)\n"), std::string::npos) << out;
}

// A cue sheet whose FILE is missing: the failure text shows what the cue
// resolved to and names the missing file.
TEST(HeadlessProgram, CueWithMissingFileNamesItInTheMountFailure) {
  TempDir dir;
  write_text(dir / "game.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  const auto r = platform::run_process_capture({kProgram, "--headless", "--disc", (dir / "game.cue").string()}, opts);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // Neither "found and verified" nor "selecting the .bin directly also
  // works": the .bin is not there.
  EXPECT_NE(r.output.find("Disc Could Not Be Mounted: The CD-ROM drive could not mount the disc image, so the game "
                          "would boot with an empty drive.\n\nSelected:\n" +
                          (dir / "game.cue").string() + "\n\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\n\nThe cue sheet \"game.cue\" references files that are not next to it: \"gone.bin\".\n\n"
                          "The drive reported: cue sheet game.cue: image file gone.bin cannot be opened.\n\nIf this is "
                          "a .cue, check that every FILE line it names exists next to it.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("found and verified"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("selecting the .bin"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Mounted as:"), std::string::npos) << r.output;
}

// A cue sheet that does not parse, beside the .bin of its own name: the .bin
// is not mounted in its place without a word (the disc's audio track would be
// gone); the mount fails, the report names the sheet's line, and the run ends
// with code 1 before any guest code runs.
TEST(HeadlessProgram, BrokenCueBesideItsBinIsReportedWithItsLine) {
  struct Case {
    const char* sheet;
    const char* reason;  // the drive's words, as the report shows them
    bool bin_advice;     // the sheet names no audio track the .bin alone would lose
  } cases[] = {
      {"FLIE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
       "cue sheet game.cue names no FILE (line 1: \"FLIE\" is not a cue sheet command)", true},
      {"FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 00 AUDIO\n"
       "    INDEX 01 00:04:00\n",
       "cue sheet game.cue numbers a track 0 on line 4 (tracks are numbered 1-99)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    mkdisc::Disc disc;
    std::string error;
    const std::string cnf = "BOOT = cdrom:\\PSX.EXE;1\r\n";
    ASSERT_TRUE(mkdisc::build_iso("KV_CUE", {{"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())}},
                                  &disc.data, &error))
        << error;
    disc.audio.emplace_back();
    ASSERT_TRUE(mkdisc::make_tone_track(441.0, 1.0, &disc.audio.back(), &error)) << error;
    ASSERT_TRUE(mkdisc::write_disc(disc, {{}, dir / "game.cue", false}, &error)) << error;
    write_text(dir / "game.cue", c.sheet);
    platform::SpawnOptions opts;
    opts.working_dir = dir.path().string();
    const auto r =
        platform::run_process_capture({kProgram, "--headless", "--disc", (dir / "game.cue").string()}, opts);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("Disc Could Not Be Mounted: The CD-ROM drive could not mount the disc image, so the "
                            "game would boot with an empty drive.\n\nSelected:\n" +
                            (dir / "game.cue").string() + "\n\n"),
              std::string::npos)
        << r.output;
    // The .bin alone does mount: the advice holds unless the sheet names an
    // audio track, which the .bin alone would lose. Every FILE line names a
    // file that is there: no advice to check them.
    const std::string reason = "\n\nThe drive reported: " + std::string(c.reason) + ".";
    EXPECT_NE(r.output.find(reason + (c.bin_advice ? "\n\nIf this is a .cue, selecting the .bin directly also "
                                                     "works.\n"
                                                   : "\n")),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("check that every FILE line"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Mounted as:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("executing from PC"), std::string::npos) << r.output;
  }
}

// A cooked image built by the disc image builder and padded to 301,056
// bytes, so that its size is also a whole number of raw sectors: the BIOS
// finds its file system and boots the program it names.
TEST(HeadlessProgram, CookedImageOfAnAmbiguousSizeBoots) {
  TempDir dir;
  const std::string exe = read_text(std::string(KV_BUILD_DIR) + "/guest/demo/demo.exe");
  ASSERT_FALSE(exe.empty());
  mkdisc::Disc disc;
  std::string error;
  const std::string cnf = "BOOT = cdrom:\\KVDEMO.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";
  ASSERT_TRUE(mkdisc::build_iso("KV_PADDED",
                                {{"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())},
                                 {"KVDEMO.EXE", std::vector<uint8_t>(exe.begin(), exe.end())}},
                                &disc.data, &error))
      << error;
  ASSERT_TRUE(mkdisc::write_disc(disc, {dir / "game.iso", {}, false}, &error)) << error;
  const uintmax_t size = fs::file_size(dir / "game.iso");
  const uintmax_t padded = (size + 301055) / 301056 * 301056;
  fs::resize_file(dir / "game.iso", padded);
  ASSERT_EQ(padded % 2352, 0u);
  ASSERT_EQ(padded % 2048, 0u);
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--disc",
                                       (dir / "game.iso").string()},
                                      opts, &child));
  const std::string out = read_line_with(child.output_fd, "BOOT: exec", 60.0);
  platform::terminate_process_group(&child);
  EXPECT_NE(out.find("kestrovan guest: BOOT: exec cdrom:\\KVDEMO.EXE;1 pc="), std::string::npos) << out;
  EXPECT_EQ(out.find("not an ISO 9660 disc"), std::string::npos) << out;
  EXPECT_EQ(out.find("Disc Image Warning"), std::string::npos) << out;
}

// Discs the drive cannot mount: one report, naming the file and what is
// wrong with it, and the run ends with code 1 before any guest code runs.
// No "Disc Image Warning" comes first to say the run will go on anyway.
struct BadDiscCase {
  const char* label;
  const char* open;    // the file passed to --disc
  const char* cue;     // game.cue's text, when set
  long cut;            // bytes taken off the end of game.bin
  const char* reason;  // the reader's reason, as the report shows it
  bool whole;          // the image was read whole: "found and verified" holds
  bool bin_advice;     // a .bin of the chosen sheet mounts and no audio track is lost: "selecting the .bin" holds
  uintmax_t resize = 0;  // game.bin's size in bytes, when set
};
void PrintTo(const BadDiscCase& c, std::ostream* os) { *os << c.label; }

class HeadlessBadDisc : public ::testing::TestWithParam<BadDiscCase> {};

TEST_P(HeadlessBadDisc, OneReportNamingTheFaultAndExitCodeOne) {
  const BadDiscCase& c = GetParam();
  TempDir dir;
  mkdisc::Disc disc;
  std::string error;
  const std::string cnf = "BOOT = cdrom:\\PSX.EXE;1\r\n";
  ASSERT_TRUE(mkdisc::build_iso("KV_BAD", {{"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())}}, &disc.data,
                                &error))
      << error;
  ASSERT_TRUE(mkdisc::write_disc(disc, {{}, dir / "game.cue", false}, &error)) << error;
  // A broken sheet of another name than the data file (one beside its
  // same-named .bin has a test of its own).
  if (c.cue) write_text(dir / "broken.cue", c.cue);
  if (c.resize) fs::resize_file(dir / "game.bin", c.resize);
  std::string reason = c.reason;
  if (c.cut) {
    const uintmax_t bytes = fs::file_size(dir / "game.bin") - uintmax_t(c.cut);
    fs::resize_file(dir / "game.bin", bytes);
    reason += std::to_string(bytes) + " bytes, not a whole number of ";
    reason += c.cue || std::string(c.open) == "lone.bin"
                  ? std::string("2352- or 2048-byte sectors")
                  : "2352-byte sectors as its MODE2/2352 track needs (" + std::to_string(bytes / 2352) +
                        " whole sectors and " + std::to_string(bytes % 2352) + " bytes over)";
    reason += ": the file is cut short or damaged";
  }
  if (std::string(c.open) == "lone.bin") {
    fs::rename(dir / "game.bin", dir / "lone.bin");
    fs::remove(dir / "game.cue");
  }
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({kProgram, "--headless", "--disc", (dir / c.open).string()}, opts, &child));
  // Read until the pipe closes; a run that goes on is ended after 60 s.
  const std::string out = read_until(child.output_fd, "\x01never\x01", 60.0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {  // a 60 s hang guard
    ended = waitpid(child.pid, &status, WNOHANG) == child.pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) platform::terminate_process_group(&child);
  ASSERT_TRUE(ended) << "the run went on\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  const size_t report = out.find("Disc Could Not Be Mounted: ");
  ASSERT_NE(report, std::string::npos) << out;
  EXPECT_EQ(out.find("Disc Could Not Be Mounted", report + 1), std::string::npos) << "reported twice\n" << out;
  // The reason, then the advice that fits it, if any: every FILE line here
  // names a file that is there.
  EXPECT_NE(out.find("\n\nThe drive reported: " + reason +
                     (c.bin_advice ? ".\n\nIf this is a .cue, selecting the .bin directly also works.\n" : ".\n")),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("check that every FILE line"), std::string::npos) << out;
  // The path as given, also when a cue sheet was taken for its .bin.
  const std::string opening = c.whole ? "The disc image was found and verified, but the CD-ROM drive could not "
                                        "mount it, so the game would boot with an empty drive."
                                      : "The CD-ROM drive could not mount the disc image, so the game would boot "
                                        "with an empty drive.";
  EXPECT_NE(out.find("Disc Could Not Be Mounted: " + opening + "\n\nSelected:\n" + (dir / c.open).string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("will try to run it anyway"), std::string::npos) << out;
  EXPECT_EQ(out.find("Disc Image Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("executing from PC"), std::string::npos) << "the guest ran\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Discs, HeadlessBadDisc,
    ::testing::Values(
        // The data file cut 1,000 bytes into its last sector: the cue's
        // MODE2/2352 gives the sector size, so the cut is named.
        BadDiscCase{"BinCutInASector", "game.cue", nullptr, 1000,
                    "cue sheet game.cue: image file game.bin is ", false, false},
        BadDiscCase{"LoneBinCutInASector", "lone.bin", nullptr, 1000,
                    "image file lone.bin is ", false, false},
        BadDiscCase{"CueWithAMisspelledFile", "broken.cue",
                    "FLIE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", 0,
                    "cue sheet broken.cue names no FILE (line 1: \"FLIE\" is not a cue sheet command)", false, false},
        BadDiscCase{"CueWithTrackZero", "broken.cue",
                    "FILE \"game.bin\" BINARY\n  TRACK 00 MODE2/2352\n    INDEX 01 00:00:00\n", 0,
                    "cue sheet broken.cue numbers a track 0 on line 2 (tracks are numbered 1-99)", false, false},
        BadDiscCase{"CueWithAnUnreadableSectorSize", "broken.cue",
                    "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n", 0,
                    "cue sheet broken.cue: image file game.bin holds a MODE2/2336 track of 2336-byte sectors; only "
                    "2048- and 2352-byte sectors can be read",
                    false, true},
        // The same with 146 whole sectors of 2336 bytes, as the sheet says:
        // read whole, and the .bin alone (no whole number of 2352- or
        // 2048-byte sectors) does not mount either.
        BadDiscCase{"WholeImageOfAnUnreadableSectorSize", "broken.cue",
                    "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n", 0,
                    "cue sheet broken.cue: image file game.bin holds a MODE2/2336 track of 2336-byte sectors; only "
                    "2048- and 2352-byte sectors can be read",
                    true, false, 2336 * 146}),
    [](const ::testing::TestParamInfo<BadDiscCase>& info) { return info.param.label; });

// Child side of the guest-entry check: after 60 vblanks the result byte goes
// down the pipe and the child ends.
int s_result_fd = -1;
int s_vblanks = 0;
void observe_vblank() {
  if (++s_vblanks < 60) return;
  // The BIOS copied its kernel and set the A0/B0/C0 trampolines (LUI first).
  const uint32_t a0 = psx_read_word_raw(0xA0), b0 = psx_read_word_raw(0xB0), c0 = psx_read_word_raw(0xC0);
  const char ok = (a0 >> 26) == 0x0F && (b0 >> 26) == 0x0F && (c0 >> 26) == 0x0F ? 'Y' : 'N';
  (void)!write(s_result_fd, &ok, 1);
  _exit(0);
}

TEST(GuestEntry, TheBiosRunsFromTheResetVectorThroughVblanks) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    s_result_fd = fds[1];
    std::freopen("/dev/null", "w", stdout);
    g_headless = 1;
    StartupLaunch launch;
    launch.bios_path = kBios;
    launch.memcard_dir = (dir / "cards").string();
    NetplayConfig netplay{};
    if (startup_init_devices(launch, nullptr, netplay) != 0) _exit(2);
    gpu_set_vblank_callback(observe_vblank);
    startup_enter_guest(launch, nullptr);
    _exit(3);  // the dispatch returned
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char got = 0;
  if (poll(&p, 1, 60000) > 0) (void)!read(fds[0], &got, 1);
  close(fds[0]);
  int status = 0;
  if (got == 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, 'Y') << "child status " << status;
}

// Windowed start-up, run in a child of this test binary on a virtual X server.
void record_step(const char* step) { std::printf("shutdown step %s\n", step); }

TEST(WindowedStartup, WindowPresenterAndCloseUnderAVirtualDisplay) {
  if (std::getenv("KV_XVFB_CHILD")) {
    TempDir dir;
    // input.ini and keybinds.ini go beside the executable: the test's
    // folder stands in for it.
    platform::set_executable_path_for_test(dir / "kestrovan");
    StartupLaunch launch;
    launch.bios_path = kBios;
    launch.memcard_dir = (dir / "cards").string();
    g_video_renderer = 0;
    g_video_scale = 4;
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    NetplayConfig netplay{};
    ASSERT_EQ(startup_init_devices(launch, nullptr, netplay), 0);
    ASSERT_NE(sdl_window, nullptr);
    EXPECT_EQ(startup_window_created_size().w, 1848);
    EXPECT_EQ(startup_window_created_size().h, 1039);
    EXPECT_EQ(startup_window_maximised(), 1);
    int tw = 0, th = 0;
    ASSERT_EQ(SDL_QueryTexture(sdl_texture, nullptr, nullptr, &tw, &th), 0);
    EXPECT_EQ(tw, 2560);
    EXPECT_EQ(th, 2304);
    EXPECT_NE(sdl_pixel_buf, nullptr);  // startup_staging_bytes(4) = 23,592,960 bytes
    EXPECT_EQ(g_logical_w, 4 * 16 * 480 / 9);

    // An explicit width below the minimum: 640 wide, not maximised.
    startup_release_sdl();
    g_video_win_w = 500;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_video_scale = 1;
    const int dz[2] = {-1, -1};
    ASSERT_EQ(startup_init_sdl(nullptr, "t", -1, dz), 0);
    EXPECT_EQ(startup_window_created_size().w, 640);
    EXPECT_EQ(startup_window_created_size().h, 480);
    EXPECT_EQ(startup_window_maximised(), 0);
    if (testing::Test::HasFailure()) std::_Exit(4);

    // Closing the window: the host loop shuts the runtime down and exits 0.
    shutdown_runtime_set_step_observer(record_step);
    std::fflush(stdout);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    sdl_vblank_present();
    std::_Exit(5);  // not reached
  }
  bool no_xvfb = false;
  const auto r = run_self_under_xvfb("WindowedStartup.WindowPresenterAndCloseUnderAVirtualDisplay",
                                     "-screen 0 1920x1040x24", {"KV_XVFB_CHILD=1", "SDL_AUDIODRIVER=dummy"}, &no_xvfb);
  if (no_xvfb) GTEST_SKIP() << "Xvfb not installed";
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const char* order[] = {"netplay",         "rewind", "memcards",    "autocompile",
                         "overlay_capture", "audio",  "controllers", "debug_server"};
  size_t at = 0;
  for (const char* step : order) {
    const size_t found = r.output.find(std::string("shutdown step ") + step + "\n", at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << r.output;
    at = found;
  }
}

}  // namespace
