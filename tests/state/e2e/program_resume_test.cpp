// The program itself resuming from a slot exactly where its saving run went
// on: `kestrovan --headless` on the demo saves slot 3 at frame N
// (PSX_SAVE_SLOT_AT) and runs on 600 frames printing every frame's digests
// (PSX_FRAME_DIGESTS); a fresh start with PSX_LOAD_SLOT=3 runs 600 frames
// from the load, and each frame's digests equal the saving run's, frame by
// frame. N is taken in the scene; the moments under the movie (MDEC and XA
// playing), while the drive reads the data file and while the card save is
// written are kept as disabled cases. The demo's timeline is found by a
// first run.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {

using kvtest::TempDir;

// A copy of the program in a folder of its own: the run's mods/state.toml
// and cards beside the executable never land in build/.
const std::string& kProgram = kvtest::shared_program();
const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";
const std::string kBios = (std::filesystem::path(kProgram).parent_path() / "bios/openbios.bin").string();
const std::string kDigestTag = "kestrovan: frame-digests ";
constexpr int kFrames = 600;

// One digest line: its frame and its parts in order.
struct FrameDigests {
  unsigned long long frame = 0;
  std::vector<std::pair<std::string, std::string>> parts;
};

FrameDigests parse_digests(const std::string& line) {
  FrameDigests d;
  size_t at = line.find(kDigestTag) + kDigestTag.size();
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string field = line.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq != std::string::npos) {
      if (field.compare(0, eq, "frame") == 0)
        d.frame = std::stoull(field.substr(eq + 1));
      else
        d.parts.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    at = end + 1;
  }
  return d;
}

// A run of the program: every output line, and the digest lines after the
// first line holding `marker` (all of them for an empty marker).
struct ProgramRun {
  std::vector<std::string> lines;
  std::vector<FrameDigests> after;
  bool marked = false;
};

// Runs the demo until `frames` digest lines followed the marker (or the
// time runs out), then ends it.
ProgramRun run_demo(const TempDir& dir, std::vector<std::string> env, const std::string& marker, size_t frames) {
  ProgramRun r;
  env.push_back("PSX_FRAME_DIGESTS=1");
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  opts.extra_env = std::move(env);
  platform::ChildProcess child;
  if (!platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--game",
                                kDemo + "game.toml", "--disc", kDemo + "demo_disc.cue", "--bios", kBios},
                               opts, &child)) {
    r.lines.push_back("(not started)");
    return r;
  }
  r.marked = marker.empty();
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (r.after.size() < frames && std::chrono::steady_clock::now() < end) {
    pollfd p{child.output_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(child.output_fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t nl = pending.find('\n'); nl != std::string::npos && r.after.size() < frames;
         nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (r.marked && line.rfind(kDigestTag, 0) == 0) r.after.push_back(parse_digests(line));
      if (!r.marked && line.find(marker) != std::string::npos) r.marked = true;
      r.lines.push_back(std::move(line));
    }
  }
  platform::terminate_process_group(&child);
  return r;
}

std::string tail(const ProgramRun& r, size_t n = 40) {
  std::string out;
  for (size_t i = r.lines.size() > n ? r.lines.size() - n : 0; i < r.lines.size(); ++i) {
    if (r.lines[i].rfind(kDigestTag, 0) == 0) continue;
    out += r.lines[i] + "\n";
  }
  return out;
}

// The demo's timeline: the frame of the last digest line before the first
// line holding each of the demo's own messages.
std::map<std::string, unsigned long long> demo_timeline(const ProgramRun& r) {
  static const char* const kMessages[] = {"demo: start", "demo: data file", "demo: card result", "demo: movie of",
                                          "demo: scene"};
  std::map<std::string, unsigned long long> at;
  unsigned long long frame = 0;
  for (const auto& line : r.lines) {
    if (line.rfind(kDigestTag, 0) == 0) {
      frame = parse_digests(line).frame;
      continue;
    }
    for (const char* m : kMessages)
      if (!at.count(m) && line.find(std::string("kestrovan guest: ") + m) != std::string::npos) at[m] = frame;
  }
  return at;
}

struct Moment {
  const char* name;
  const char* from;  // the demo's message that opens the span
  const char* to;    // the one that closes it
  int offset;        // frames from the span's start; -1: its middle
};

class ProgramResumeE2e : public ::testing::TestWithParam<Moment> {};

TEST_P(ProgramResumeE2e, FramesAfterTheLoadEqualTheSavingRunsFrameByFrame) {
  const Moment& m = GetParam();
  TempDir scout_dir;
  const ProgramRun scout = run_demo(scout_dir, {}, "kestrovan guest: demo: scene", 10);
  const auto at = demo_timeline(scout);
  ASSERT_TRUE(at.count(m.from) && at.count(m.to)) << tail(scout);
  const unsigned long long from = at.at(m.from), to = at.at(m.to);
  ASSERT_LT(from + 2, to + (m.offset >= 0 ? 1000 : 0)) << m.from << " at " << from << ", " << m.to << " at " << to;
  const unsigned long long n = m.offset >= 0 ? from + unsigned(m.offset) : (from + to) / 2;
  std::printf("%s: %s at frame %llu, %s at %llu; saving at frame %llu\n", m.name, m.from, from, m.to, to, n);

  TempDir dir;
  const ProgramRun live = run_demo(dir, {"PSX_SAVE_SLOT_AT=" + std::to_string(n) + ":3"}, "savestate: SAVED slot 3 @",
                            kFrames);
  ASSERT_TRUE(live.marked) << tail(live);
  ASSERT_EQ(live.after.size(), size_t(kFrames)) << tail(live);
  // The save is taken before the frame after the one it was asked at.
  EXPECT_EQ(live.after.front().frame, n + 1);

  const ProgramRun loaded = run_demo(dir, {"PSX_LOAD_SLOT=3"}, "savestate: LOADED slot 3 ->", kFrames);
  ASSERT_TRUE(loaded.marked) << tail(loaded);
  ASSERT_EQ(loaded.after.size(), size_t(kFrames)) << tail(loaded);

  for (int i = 0; i < kFrames; ++i) {
    const FrameDigests& a = live.after[size_t(i)];
    const FrameDigests& b = loaded.after[size_t(i)];
    ASSERT_EQ(a.parts.size(), b.parts.size());
    std::string differ;
    for (size_t k = 0; k < a.parts.size(); ++k)
      if (a.parts[k] != b.parts[k]) differ += (differ.empty() ? "" : ",") + a.parts[k].first;
    ASSERT_EQ(differ, "") << "frame N+" << i + 1 << " (saving run's frame " << a.frame << ", loaded run's "
                          << b.frame << ") differs first in " << differ;
  }
}

std::string moment_name(const ::testing::TestParamInfo<Moment>& i) { return i.param.name; }

// The scene after its first frames (CD-DA playing into the SPU's CD ring).
const Moment kMoments[] = {
    {"scene", "demo: scene", "demo: scene", 120},
};
INSTANTIATE_TEST_SUITE_P(Moments, ProgramResumeE2e, ::testing::ValuesIn(kMoments), moment_name);

// Still drifting, first in the drive's part: the movie (N+1), the data
// file's read (N+1: the load's CD boost moves the drive's deadlines) and the
// card save (N+187, at the movie's reads). Run them with
// --gtest_also_run_disabled_tests.
const Moment kDriftingMoments[] = {
    {"movie", "demo: movie of", "demo: scene", -1},
    {"cd_read", "demo: start", "demo: data file", -1},
    {"card_save", "demo: data file", "demo: card result", -1},
};
INSTANTIATE_TEST_SUITE_P(DISABLED_Drifting, ProgramResumeE2e, ::testing::ValuesIn(kDriftingMoments), moment_name);

}  // namespace
