// The program itself, headless, started with the run command's arguments
// (the demo's game.toml, a disc, the BIOS built here, and a debug port): the
// demo plays CD-DA track 2 (the drive takes the play, reports the position,
// ends the track) for every layout a user's dump comes in. The cue sheet
// with one .bin, a cue sheet with one .bin per track, the bare .bin with its
// cue sheet beside it and a CHD made by chdman all keep the audio track; the
// cooked .iso holds the data track alone, so its play is refused, as it is
// when a cue sheet's FILE line names a missing file and the .bin beside it
// is mounted alone (which the start-up says in a warning). Each with
// the software renderer and with the default one.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "disc/cue_sheet.h"
#include "platform/process.h"
#include "support/chdman.h"
#include "support/child_output.h"
#include "support/demo_status_client.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

const fs::path kDemo = fs::path(KV_BUILD_DIR) / "guest/demo";
const fs::path kRunBios = fs::path(KV_BUILD_DIR) / "guest/bios/openbios.bin";  // the run command's --bios

// "<stem> (Track NN).bin" per track of the demo's one-file image, split where
// its cue sheet puts track 2's pregap, with a cue sheet naming both.
fs::path write_split_layout(const fs::path& dir) {
  const KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(kDemo / "demo_disc.cue");
  EXPECT_EQ(sheet.tracks.size(), 2u);
  if (sheet.tracks.size() != 2 || !sheet.tracks[1].has_index0) return {};
  const uint32_t pregap = uint32_t(sheet.tracks[1].index0_frame);
  const uint32_t gap = uint32_t(sheet.tracks[1].index1_frame) - pregap;
  const std::string whole = read_text(kDemo / "demo_disc.bin");
  write_text(dir / "demo_disc (Track 01).bin", whole.substr(0, size_t(pregap) * 2352));
  write_text(dir / "demo_disc (Track 02).bin", whole.substr(size_t(pregap) * 2352));
  char index1[16];
  std::snprintf(index1, sizeof index1, "%02u:%02u:%02u", gap / 75 / 60, gap / 75 % 60, gap % 75);
  write_text(dir / "demo_disc.cue", std::string("FILE \"demo_disc (Track 01).bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                                "    INDEX 01 00:00:00\nFILE \"demo_disc (Track 02).bin\" BINARY\n"
                                                "  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 ") +
                                        index1 + "\n");
  return dir / "demo_disc.cue";
}

// The demo's image beside a cue sheet whose FILE line names "game.bni": the
// data file of the same stem is mounted alone, and that is said.
fs::path write_mistyped_layout(const fs::path& dir) {
  std::string sheet = read_text(kDemo / "demo_disc.cue");
  const size_t at = sheet.find("demo_disc.bin");
  EXPECT_NE(at, std::string::npos) << sheet;
  if (at == std::string::npos) return {};
  sheet.replace(at, std::strlen("demo_disc.bin"), "game.bni");
  write_text(dir / "game.cue", sheet);
  std::error_code ec;
  fs::copy_file(kDemo / "demo_disc.bin", dir / "game.bin", ec);
  EXPECT_FALSE(ec) << ec.message();
  return dir / "game.cue";
}

struct Layout {
  const char* name;
  bool audio;            // the layout holds track 2
  const char* fallback;  // the warning that the mount fell back to a data file, when it does
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

using Param = std::tuple<Layout, const char*>;  // layout, renderer ("" for the default)

class ProgramCdAudio : public testing::TestWithParam<Param> {
 protected:
  TempDir dir_;

  fs::path disc() {
    const std::string name = std::get<0>(GetParam()).name;
    if (name == "cue") return kDemo / "demo_disc.cue";
    if (name == "bin") return kDemo / "demo_disc.bin";  // its cue sheet lies beside it
    if (name == "iso") return kDemo / "demo_disc.iso";
    if (name == "split") return write_split_layout(dir_ / "split");
    if (name == "mistyped") return write_mistyped_layout(dir_ / "mistyped");
    const fs::path chd = dir_ / "demo_disc.chd";
    EXPECT_TRUE(chdman_createcd((kDemo / "demo_disc.cue").string(), chd.string(), ""))
        << "chdman (package mame-tools) must be installed";
    return chd;
  }
};

TEST_P(ProgramCdAudio, DemoPlaysTrackTwoToItsEnd) {
  const auto& [layout, renderer] = GetParam();
  const fs::path image = disc();
  ASSERT_FALSE(image.empty());
  // The program from a folder of its own, so that its memory cards and
  // debug_out stay in this test's folder.
  const fs::path program = place_program(dir_.path());
  const uint16_t port = free_loopback_port();
  std::vector<std::string> args = {program.string(), "--game", (kDemo / "game.toml").string(), "--disc",
                                   image.string(),   "--bios", kRunBios.string(),
                                   "--debug-port",   std::to_string(port)};
  if (*renderer) args.insert(args.end(), {"--renderer", renderer});
  platform::SpawnOptions opts;
  opts.working_dir = dir_.path().string();
  // The debug port only reads the demo's status block: no picture ring (a
  // frame's picture and VRAM copied every frame into 84 MiB first touched
  // during the run).
  opts.extra_env = {"PSX_HEADLESS=1", "PSX_DISPLAY_RING=0"};
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process(args, opts, &child));

  // Until track 2 has ended, or the demo's play was refused and the scene
  // has run for longer than the track takes to report and end where it is
  // there (its first report within about 6 frames of the play, its end
  // about 120 frames after it). The scene plays the track: title and movie
  // are skipped with Start.
  demo_status s{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  uint32_t refused_at = 0, skipped = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!read_demo_status(port, &s) || s.magic != DEMO_STATUS_MAGIC) continue;
    skip_to_scene(port, s, &skipped);
    if (s.cdda_ends > 0) break;
    if (s.cdda_result == DEMO_AUDIO_DRIVE_ERROR && !refused_at) refused_at = s.frames;
    if (refused_at && s.frames > refused_at + 200) break;
  }
  // The output so far (the ending closes the pipe).
  const std::string out = read_available(child.output_fd);
  platform::terminate_process_group(&child);

  EXPECT_EQ(s.magic, DEMO_STATUS_MAGIC) << out;
  EXPECT_EQ(s.cd_result, uint32_t(DEMO_CD_OK)) << "drive error " << s.cd_error << "\n" << out;
  if (layout.audio) {
    EXPECT_EQ(s.cdda_result, uint32_t(DEMO_AUDIO_STARTED)) << out;
    EXPECT_GT(s.cdda_reports, 0u) << out;
    EXPECT_EQ(s.cdda_ends, 1u) << out;
  } else {
    EXPECT_EQ(s.cdda_result, uint32_t(DEMO_AUDIO_DRIVE_ERROR)) << out;
    EXPECT_EQ(s.cdda_reports, 0u) << out;
    EXPECT_EQ(s.cdda_ends, 0u) << out;
  }
  if (*renderer) {
    EXPECT_NE(out.find("kestrovan: renderer backend requested: software"), std::string::npos) << out;
  }
  if (layout.fallback)
    EXPECT_NE(out.find(std::string("kestrovan: WARNING: ") + layout.fallback + "\n"), std::string::npos) << out;
  else
    EXPECT_EQ(out.find("falling back to"), std::string::npos) << out;
}

const Layout kLayouts[] = {
    {"cue", true, nullptr},
    {"split", true, nullptr},
    {"bin", true, nullptr},
    {"chd", true, nullptr},
    {"iso", false, nullptr},
    {"mistyped", false,
     "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.bin\". CD "
     "audio tracks described by the cue will not be available."}};

INSTANTIATE_TEST_SUITE_P(Layouts, ProgramCdAudio,
                         testing::Combine(testing::ValuesIn(kLayouts), testing::Values("", "software")),
                         [](const auto& info) {
                           const char* r = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_" + (*r ? r : "default");
                         });

}  // namespace
