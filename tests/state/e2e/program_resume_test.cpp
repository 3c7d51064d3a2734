// The program itself resuming from a slot exactly where its saving run went
// on: `kestrovan --headless` on the demo saves slot 3 at frame N
// (PSX_SAVE_SLOT_AT) and runs on the moment's window of frames printing
// every frame's digests (PSX_FRAME_DIGESTS); a fresh start with
// PSX_LOAD_SLOT=3 runs as many frames from the load, and each frame's digests
// equal the saving run's, frame by frame. N is taken in the scene, under the movie (MDEC and XA playing),
// while the drive reads the data file and while the card save is written.
// The demo's timeline is found by a first run: one shared by the cases of a
// test run when KV_RESUME_TIMELINE names the file a first case wrote it to
// (the CTest fixture "resume_timeline"), otherwise each case's own. Cases of
// such a test run that save at the same frame share the saving run too.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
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

// Notes one output line of a run.
void take_line(std::string line, const std::string& marker, ProgramRun* r) {
  if (r->marked && line.rfind(kDigestTag, 0) == 0) r->after.push_back(parse_digests(line));
  if (!r->marked && line.find(marker) != std::string::npos) r->marked = true;
  r->lines.push_back(std::move(line));
}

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
      take_line(pending.substr(0, nl), marker, &r);
      pending.erase(0, nl + 1);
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
  const char* load_env;  // added to the loaded run's environment ("" none)
  // The memory cards are files, not part of a state: a load meets them as
  // they are. True for a moment before the demo's card save, whose loaded
  // run starts from blank cards as the saving run did (the saving run's
  // cards already hold the save it went on to write); otherwise the loaded
  // run meets the saving run's cards (a save in progress at N is written
  // again with the same bytes).
  bool blank_cards;
  // Frames compared after N: through the end of the span and the demo's
  // later phases, past the drive's last change (the scene's audio track ends
  // and auto-pauses about 120 frames into the scene, where the scene moment
  // saves) by more than 75 frames, and past the drive's 180-vblank post-load
  // boost.
  int frames;
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

using Timeline = std::map<std::string, unsigned long long>;

// The file the cases of one test run share the timeline through; empty when
// none is named.
std::string shared_timeline_path() {
  const char* p = std::getenv("KV_RESUME_TIMELINE");
  return p ? p : "";
}

// One "<frame> <message>" line per message.
bool write_timeline(const std::string& path, const Timeline& at) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [message, frame] : at) out << frame << ' ' << message << '\n';
  return bool(out.flush());
}

Timeline read_timeline(const std::string& path) {
  Timeline at;
  std::ifstream in(path, std::ios::binary);
  unsigned long long frame = 0;
  std::string message;
  while (in >> frame && std::getline(in >> std::ws, message)) at[message] = frame;
  return at;
}

// The demo's timeline up to its message `until`: the shared one when it
// holds that message, else from a first run that ends there; kept for the
// cases of this process that need no later message.
const Timeline& scouted_timeline(const std::string& until, std::string* log) {
  static Timeline at;
  static std::string scout_tail;
  if (!at.count(until) && !shared_timeline_path().empty()) {
    Timeline shared = read_timeline(shared_timeline_path());
    if (shared.count(until)) {
      at = std::move(shared);
      scout_tail = "(the timeline read from " + shared_timeline_path() + ")\n";
    }
  }
  if (!at.count(until)) {
    TempDir scout_dir;
    const ProgramRun scout = run_demo(scout_dir, {}, "kestrovan guest: " + until, 10);
    at = demo_timeline(scout);
    scout_tail = tail(scout);
  }
  *log = scout_tail;
  return at;
}

constexpr const char* kSavedMarker = "savestate: SAVED slot 3 @";

// The saving run at a frame N over a window is the same for every case that
// saves there with that window (a moment's load_env changes the loaded run
// alone): within a test run that
// shares the timeline, the first case to make it leaves its folder and its
// output beside the timeline, and a later case starts from a copy of them.
// Empty when no timeline is shared.
std::filesystem::path shared_saving_path(unsigned long long n, int frames) {
  const std::string timeline = shared_timeline_path();
  if (timeline.empty()) return {};
  return std::filesystem::path(timeline).parent_path() /
         ("saving-" + std::to_string(n) + "-" + std::to_string(frames));
}

// Takes the saving run an earlier case left: its folder copied into `dir`,
// its output read back line by line. False when none was left.
bool take_saving_run(const std::filesystem::path& shared, const TempDir& dir, ProgramRun* live) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (shared.empty() || !fs::is_regular_file(shared / "output.txt", ec)) return false;
  fs::copy(shared / "folder", dir.path(), fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << "copying " << (shared / "folder") << ": " << ec.message();
  std::ifstream in(shared / "output.txt", std::ios::binary);
  *live = ProgramRun{};
  for (std::string line; std::getline(in, line);) take_line(std::move(line), kSavedMarker, live);
  std::printf("the saving run taken from %s\n", shared.c_str());
  return true;
}

// Leaves a saving run for the cases after this one; whole or not at all (a
// case running beside this one may leave the same run first).
void leave_saving_run(const std::filesystem::path& shared, const TempDir& dir, const ProgramRun& live) {
  namespace fs = std::filesystem;
  if (shared.empty()) return;
  const fs::path part = shared.string() + ".part-" + std::to_string(getpid());
  std::error_code ec;
  fs::remove_all(part, ec);
  fs::create_directories(part / "folder", ec);
  if (!ec) fs::copy(dir.path(), part / "folder", fs::copy_options::recursive, ec);
  bool whole = !ec;
  if (whole) {
    std::ofstream out(part / "output.txt", std::ios::binary);
    for (const auto& line : live.lines) out << line << '\n';
    whole = bool(out.flush());
  }
  if (whole) fs::rename(part, shared, ec);
  if (!whole || ec) fs::remove_all(part, ec);
}

// The saving run from frame N+1 on and the loaded run from the load on.
struct ResumeRuns {
  unsigned long long n = 0;
  ProgramRun live, loaded;
};

// Saves slot 3 at the moment's frame N and runs on the moment's window, then
// starts afresh on the slot with `load_env` added and runs as many frames.
void resume_runs(const Moment& m, const std::vector<std::string>& load_env, ResumeRuns* r) {
  std::string scout_tail;
  const auto& at = scouted_timeline(m.to, &scout_tail);
  ASSERT_TRUE(at.count(m.from) && at.count(m.to)) << scout_tail;
  const unsigned long long from = at.at(m.from), to = at.at(m.to);
  ASSERT_LT(from + 2, to + (m.offset >= 0 ? 1000 : 0)) << m.from << " at " << from << ", " << m.to << " at " << to;
  r->n = m.offset >= 0 ? from + unsigned(m.offset) : (from + to) / 2;
  std::printf("%s: %s at frame %llu, %s at %llu; saving at frame %llu\n", m.name, m.from, from, m.to, to, r->n);

  TempDir dir;
  const std::filesystem::path shared = shared_saving_path(r->n, m.frames);
  const bool taken = take_saving_run(shared, dir, &r->live);
  const size_t frames = size_t(m.frames);
  if (!taken) r->live = run_demo(dir, {"PSX_SAVE_SLOT_AT=" + std::to_string(r->n) + ":3"}, kSavedMarker, frames);
  ASSERT_TRUE(r->live.marked) << tail(r->live);
  ASSERT_EQ(r->live.after.size(), frames) << tail(r->live);
  // The save is taken before the frame after the one it was asked at.
  EXPECT_EQ(r->live.after.front().frame, r->n + 1);
  if (!taken && !::testing::Test::HasFailure()) leave_saving_run(shared, dir, r->live);
  // The window runs past the drive's last change: the drive's part holds
  // over its last 60 frames.
  const auto cd_part = [](const FrameDigests& d) {
    for (const auto& [name, value] : d.parts)
      if (name == "cd") return value;
    return std::string();
  };
  const std::string cd_at_end = cd_part(r->live.after.back());
  EXPECT_NE(cd_at_end, "") << "the digest lines hold the drive's part";
  for (size_t i = frames - 60; i < frames; ++i)
    EXPECT_EQ(cd_part(r->live.after[i]), cd_at_end)
        << "the drive changes at the saving run's frame " << r->live.after[i].frame << ", late in the window";

  std::vector<std::string> env = load_env;
  env.push_back("PSX_LOAD_SLOT=3");
  TempDir blank;
  if (m.blank_cards) {
    // The slot files without the card images.
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cards")) {
      if (!e.is_regular_file() || e.path().extension() == ".mcd") continue;
      const fs::path to = blank / "cards" / fs::relative(e.path(), dir / "cards");
      fs::create_directories(to.parent_path());
      fs::copy_file(e.path(), to);
    }
  }
  r->loaded = run_demo(m.blank_cards ? blank : dir, env, "savestate: LOADED slot 3 ->", frames);
  ASSERT_TRUE(r->loaded.marked) << tail(r->loaded);
  ASSERT_EQ(r->loaded.after.size(), frames) << tail(r->loaded);
}

// The first frame after the load whose digests differ: its index from 0
// (-1 when all agree) and the parts that differ there.
struct FirstDifference {
  int index = -1;
  std::vector<std::string> parts;
  std::string text;  // for the failure message
};

FirstDifference first_difference(const ResumeRuns& r) {
  FirstDifference d;
  for (size_t i = 0; i < r.live.after.size() && i < r.loaded.after.size(); ++i) {
    const FrameDigests& a = r.live.after[i];
    const FrameDigests& b = r.loaded.after[i];
    std::vector<std::string> parts;
    for (size_t k = 0; k < a.parts.size() || k < b.parts.size(); ++k)
      if (k >= a.parts.size() || k >= b.parts.size() || a.parts[k] != b.parts[k])
        parts.push_back(k < a.parts.size() ? a.parts[k].first : b.parts[k].first);
    if (parts.empty()) continue;
    d.index = int(i);
    d.parts = parts;
    d.text = "frame N+" + std::to_string(i + 1) + " (saving run's frame " + std::to_string(a.frame) +
             ", loaded run's " + std::to_string(b.frame) + ") differs first in";
    for (const auto& p : parts) d.text += " " + p;
    return d;
  }
  return d;
}

bool has_line(const ProgramRun& r, const std::string& text) {
  for (const auto& line : r.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The demo's messages in the order the moments take their spans from, each
// once: the timeline a test run's cases share (written where
// KV_RESUME_TIMELINE names, read back as written; saving runs left beside it
// by an earlier test run are removed).
TEST(ProgramResumeTimeline, TheDemosMessagesComeInTheirOrder) {
  TempDir dir;
  const ProgramRun scout = run_demo(dir, {}, "kestrovan guest: demo: scene", 10);
  ASSERT_TRUE(scout.marked) << tail(scout);
  const Timeline at = demo_timeline(scout);
  for (const char* m : {"demo: start", "demo: data file", "demo: card result", "demo: movie of", "demo: scene"})
    ASSERT_TRUE(at.count(m)) << m << " never shown\n" << tail(scout);
  EXPECT_LT(at.at("demo: start"), at.at("demo: data file"));
  EXPECT_LT(at.at("demo: data file"), at.at("demo: card result"));
  EXPECT_LT(at.at("demo: movie of"), at.at("demo: scene"));
  const std::string path = shared_timeline_path();
  if (path.empty()) return;
  // Saving runs an earlier test run left (one that ended before its
  // clean-up) belong to another build of the program: the cases make theirs
  // afresh.
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path(), ec))
    if (e.path().filename().string().rfind("saving-", 0) == 0) stale.push_back(e.path());
  for (const auto& p : stale) fs::remove_all(p, ec);
  ASSERT_TRUE(write_timeline(path, at)) << path;
  EXPECT_EQ(read_timeline(path), at) << path;
}

class ProgramResumeE2e : public ::testing::TestWithParam<Moment> {};

TEST_P(ProgramResumeE2e, FramesAfterTheLoadEqualTheSavingRunsFrameByFrame) {
  ResumeRuns r;
  std::vector<std::string> env;
  if (*GetParam().load_env) env.push_back(GetParam().load_env);
  ASSERT_NO_FATAL_FAILURE(resume_runs(GetParam(), env, &r));
  const FirstDifference d = first_difference(r);
  EXPECT_EQ(d.index, -1) << d.text;
}

std::string moment_name(const ::testing::TestParamInfo<Moment>& i) { return i.param.name; }

// The scene after its first frames (CD-DA playing into the SPU's CD ring);
// the movie (MDEC decoding, XA audio streaming; N falls on the start of its
// read); the data file's read in flight; the memory-card save being written.
// The movie and the data file's read are loaded with the drive's post-load
// boost unarmed: it moves their pending read on purpose (the boost's own
// cases are below).
const Moment kMoments[] = {
    {"scene", "demo: scene", "demo: scene", 120, "", false, 300},
    {"movie", "demo: movie of", "demo: scene", -1, "PSX_SAVESTATE_CD_BOOST=0", false, 300},
    {"cd_read", "demo: start", "demo: data file", -1, "PSX_SAVESTATE_CD_BOOST=0", true, 450},
    {"card_save", "demo: data file", "demo: card result", -1, "", false, 450},
};
INSTANTIATE_TEST_SUITE_P(Moments, ProgramResumeE2e, ::testing::ValuesIn(kMoments), moment_name);

// With the boost on (the default for a slot load), a load that meets a read
// in flight pulls the drive's next sector in: the run may then differ from
// the saving run, but the drive's part is among the parts of the first frame
// that differs (the guest taking the early sector in that same frame moves
// the CPU's and RAM's parts with it); no other part differs without it.
class ProgramResumeBoostE2e : public ::testing::TestWithParam<Moment> {};

TEST_P(ProgramResumeBoostE2e, ALoadDuringAReadDiffersFirstInTheDrive) {
  ResumeRuns r;
  ASSERT_NO_FATAL_FAILURE(resume_runs(GetParam(), {"PSX_POST_LOAD_PROBE=1"}, &r));
  ASSERT_TRUE(has_line(r.loaded, "cdrom: savestate boost armed for 180 vblanks"));
  ASSERT_TRUE(has_line(r.loaded, "cdrom: savestate clamped read_delay")) << "the load met a read in flight";
  const FirstDifference d = first_difference(r);
  std::printf("%s: %s\n", GetParam().name, d.index < 0 ? "no frame differs" : d.text.c_str());
  if (d.index < 0) return;
  EXPECT_NE(std::find(d.parts.begin(), d.parts.end(), "cd"), d.parts.end()) << d.text;
}

const Moment kBoostMoments[] = {
    {"movie", "demo: movie of", "demo: scene", -1, "", false, 300},
    {"cd_read", "demo: start", "demo: data file", -1, "", true, 450},
};
INSTANTIATE_TEST_SUITE_P(Moments, ProgramResumeBoostE2e, ::testing::ValuesIn(kBoostMoments), moment_name);

}  // namespace
