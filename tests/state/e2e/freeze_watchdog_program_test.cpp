// The freeze watchdog in whole runs of the program on the demo: the rewinds
// of the self-check and a start starved of CPU leave no freeze dump, and a
// guest that stops after a clean start still leaves its hard-freeze dump.
// Each dump is judged by the window its own ring shows: one the program's
// pace explains (a busy machine's slow frames) is no fault, but uses up its
// kind's only dump, and the run then skips with its figures.
//
// A machine short of CPU is made by stopping the program (SIGSTOP) for most
// of every 100 ms: the watchdog's sleep runs out meanwhile, so it samples
// once in each slice the program gets, while the guest gets only that slice.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/debug/debug_client.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/freeze_files.h"
#include "support/guest_wedge.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"
#include "support/xvfb_self.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

using kvtest::FreezeDumpSeen;
using kvtest::heartbeat_frame;
using kvtest::heartbeat_ring;
using kvtest::HeartbeatPoint;

// The program on the demo in `dir`, its output read all the while (a full
// pipe would stop the guest).
class Program {
 public:
  Program(const fs::path& dir, const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env) {
    platform::SpawnOptions opts;
    opts.working_dir = dir.string();
    opts.extra_env = std::move(env);
    args.insert(args.begin(), program);
    for (const char* a : {"--memcard-dir", "cards", "--game"}) args.push_back(a);
    args.push_back(kDemo + "game.toml");
    args.push_back("--disc");
    args.push_back(kDemo + "demo_disc.cue");
    started_ = platform::spawn_process(args, opts, &child_);
  }
  ~Program() {
    if (!started_) return;
    ::kill(child_.pid, SIGCONT);
    // SIGTERM ends the program through its ordered shutdown; SIGKILL follows
    // when it has not ended within the grace time.
    platform::terminate_process_group(&child_, 2000);
  }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid; }
  const std::string& output() const { return out_; }

  // Reads the output for `seconds`, or until `done` holds.
  bool pump(double seconds, const std::function<bool()>& done = [] { return false; }) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{child_.output_fd, POLLIN, 0};
      if (::poll(&pf, 1, int(std::min<long long>(left, 20))) > 0) out_ += kvtest::read_available(child_.output_fd);
    }
  }
  bool pump_until(const std::string& text, double seconds) {
    return pump(seconds, [&] { return out_.find(text) != std::string::npos; });
  }

  // Lets the program run `run_ms` of every `run_ms + stop_ms` until `done`
  // holds or `seconds` pass; it runs freely afterwards.
  bool starve(int run_ms, int stop_ms, double seconds, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    bool held = false;
    while (Clock::now() < end && !(held = done())) {
      ::kill(child_.pid, SIGSTOP);
      pump(stop_ms / 1000.0);
      ::kill(child_.pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
    }
    ::kill(child_.pid, SIGCONT);
    return held;
  }

 private:
  platform::ChildProcess child_;
  bool started_ = false;
  std::string out_;
};

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A wait for `what` that ran out after `seconds`: when the demo's frame
// counter moved from `frame_before` meanwhile (on, or back by a replay), the
// machine was only slow and the text returned is the skip's; empty when it
// stood (a fault).
std::string slow_wait(const fs::path& dir, long long frame_before, const std::string& what, double seconds) {
  const long long now = heartbeat_frame(dir);
  if (now == frame_before || now < 0) return "";
  return "no " + what + " in " + std::to_string(int(seconds)) + " s while the demo went from frame " +
         std::to_string(frame_before) + " to " + std::to_string(now) + ": too slow a machine to judge";
}

// The self-check on a machine short of CPU: while each of its first two
// windows records and replays, the program runs 10 ms of every 100, so that
// a replay spans several samples and the frame counter is set back at every
// one. The watchdog windows whose ends straddle a replay then show fewer
// than ten frames, none, or fewer than none; every one of them holds a
// rewind and is no freeze. The windows between are judged as ever, by the
// frames the program made in them.
TEST(FreezeWatchdogProgram, SelfCheckReplaysOnAStarvedMachineLeaveNoFreezeDump) {
  TempDir dir;
  Program p(dir.path(), kvtest::shared_program(), {"--headless"},
            {"PSX_RB_SELFCHECK=1", "PSX_RB_SELFCHECK_INTERVAL=300"});
  ASSERT_TRUE(p.started());
  // The case, as the heartbeat showed it while the program was starved: a
  // window holding a rewind with fewer than ten frames between its ends.
  int short_rewound_windows = 0;
  const auto look = [&] {
    const std::vector<HeartbeatPoint> ring = heartbeat_ring(dir.path());
    for (size_t k = kvtest::kWatchdogWindow - 1; k < ring.size(); ++k)
      if (kvtest::window_rewound(ring, k) && ring[k].frame - ring[k + 1 - kvtest::kWatchdogWindow].frame < 10)
        ++short_rewound_windows;
  };
  for (int w = 1; w <= 2; ++w) {
    const std::string win = "kestrovan: selfcheck win#" + std::to_string(w);
    long long before = heartbeat_frame(dir.path());
    if (!p.pump_until(win + " snap ", 60.0)) {
      const std::string slow = slow_wait(dir.path(), before, win + " snap", 60.0);
      ASSERT_NE(slow, "") << "the demo stopped\n" << p.output();
      GTEST_SKIP() << slow;
    }
    before = heartbeat_frame(dir.path());
    if (!p.starve(10, 90, 60.0, [&] {
          look();
          return p.output().find(win + " PASS") != std::string::npos;
        })) {
      const std::string slow = slow_wait(dir.path(), before, win + " PASS (starved)", 60.0);
      ASSERT_NE(slow, "") << "the demo stopped\n" << p.output();
      GTEST_SKIP() << slow;
    }
  }
  p.pump(3.0);
  EXPECT_GE(count_of(p.output(), " PASS warm-resim(#2vs#3) "), 2) << p.output();
  EXPECT_EQ(p.output().find(" FAIL "), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("aborted"), std::string::npos) << p.output();
  // No dump for a window the program's pace does not explain: one holding a
  // replay's rewind, one beginning before the first cycle, one whose frames
  // are not what its kind names.
  const std::vector<FreezeDumpSeen> dumps = kvtest::freeze_dumps_in(dir.path());
  EXPECT_EQ(kvtest::freeze_dump_lines(dumps, false), "") << p.output();
  EXPECT_GE(heartbeat_ring(dir.path()).size(), 64u);
  if (!short_rewound_windows) GTEST_SKIP() << "no window held a replay with fewer than ten frames: the case was not shown";
  const std::string paced = kvtest::paced_dumps_skip(dumps);
  if (!paced.empty()) GTEST_SKIP() << paced;
}

// A windowed start on a machine short of CPU: the program runs 3 ms of every
// 100 until the guest has drawn its second frame, so opening the window and
// the OpenGL context spans more than one watchdog window and the first
// frames come slowly. The windows that begin before the guest's first cycle
// judge nothing; those that begin after it find the demo running freely.
TEST(FreezeWatchdogProgram, StartStarvedOfCpuLeavesNoFreezeDump) {
  if (!std::getenv("KV_STARVED_START_CHILD")) {
    bool no_xvfb = false;
    const auto r = kvtest::run_self_under_xvfb(
        "FreezeWatchdogProgram.StartStarvedOfCpuLeavesNoFreezeDump", "-screen 0 1024x768x24",
        {"KV_STARVED_START_CHILD=1", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1"}, &no_xvfb);
    if (no_xvfb) GTEST_SKIP() << "Xvfb not installed";
    ASSERT_TRUE(r.started);
    if (r.exit_code == 77) GTEST_SKIP() << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return;
  }
  std::string skip;
  {
    // Scoped: the program is ended and its folder removed before the exit.
    TempDir dir;
    const fs::path program = kvtest::place_program(dir / "program");
    Program p(dir.path(), program.string(), {}, {});
    ASSERT_TRUE(p.started());
    ::kill(p.pid(), SIGSTOP);
    const bool drew = p.starve(3, 97, 40.0, [&] { return heartbeat_frame(dir.path()) >= 2; });
    // The case this run is about: a window from a sample taken before the
    // guest's first cycle to one that saw its first frames (1 to 9).
    const std::vector<HeartbeatPoint> ring = heartbeat_ring(dir.path());
    int slow_start_windows = 0;
    for (size_t k = 19; k < ring.size(); ++k)
      if (ring[k - 19].cycles == 0 && ring[k].frame >= 1 && ring[k].frame <= 9) ++slow_start_windows;
    const long long starved_to = heartbeat_frame(dir.path());
    // Free from here: the windows that begin after the first cycle judge.
    p.pump(6.0);
    EXPECT_TRUE(p.pump(60.0, [&] { return heartbeat_frame(dir.path()) > starved_to; }))
        << "the demo made no frame after its start\n" << p.output();
    const std::vector<FreezeDumpSeen> dumps = kvtest::freeze_dumps_in(dir.path());
    EXPECT_EQ(kvtest::freeze_dump_lines(dumps, false), "") << p.output();
    if (!drew)
      skip = "the guest was at frame " + std::to_string(starved_to) + " after 40 s of 3 ms in every 100 (" +
             std::to_string(ring.size()) + " samples): too slow a machine to show the case";
    else if (!slow_start_windows)
      skip = "no window from before the guest's first cycle to its frames 1 to 9 (" + std::to_string(ring.size()) +
             " samples): the start was not slow enough to show the case";
    else
      skip = kvtest::paced_dumps_skip(dumps);
  }
  if (testing::Test::HasFailure()) std::_Exit(3);
  if (!skip.empty()) std::printf("skipped: %s\n", skip.c_str());
  std::fflush(stdout);
  std::_Exit(skip.empty() ? 0 : 77);
}

// A guest that stops after a clean start: once the demo has run past its
// first watchdog windows, the debug server rewrites the kernel's exception
// entry so that the next interrupt enters a loop it never leaves. The frame
// counter stops while the guest clock runs on: a hard freeze, dumped once.
// Every other dump is one its window explains: the window that saw the last
// frames, or one of a busy machine's start, can have made fewer than ten
// (slow frames, the dump of the other kinds, which the hard freeze then
// joins).
TEST(FreezeWatchdogProgram, GuestStoppingAfterACleanStartLeavesAHardFreezeDump) {
  TempDir dir;
  const uint16_t port = kvtest::free_loopback_port();
  Program p(dir.path(), kvtest::shared_program(), {"--headless", "--debug-port", std::to_string(port)}, {});
  ASSERT_TRUE(p.started());
  if (!p.pump(90.0, [&] { return heartbeat_ring(dir.path()).size() >= 30 && heartbeat_frame(dir.path()) >= 300; })) {
    const std::string slow = slow_wait(dir.path(), 0, "frame 300", 90.0);
    ASSERT_NE(slow, "") << "the demo made no frame\n" << p.output();
    GTEST_SKIP() << slow;
  }
  EXPECT_EQ(kvtest::freeze_dump_lines(kvtest::freeze_dumps_in(dir.path()), false), "")
      << "a clean start judged a wedge\n" << p.output();

  const long long frame_before = heartbeat_frame(dir.path());
  ASSERT_EQ(kvtest::wedge_guest_in_exception_handler(port), "");

  const auto hard_dumps = [&] {
    int n = 0;
    for (const FreezeDumpSeen& d : kvtest::freeze_dumps_in(dir.path())) n += d.kind == "hard_freeze";
    return n;
  };
  if (!p.pump(30.0, [&] { return hard_dumps() > 0; })) {
    // Judged only once the watchdog has sampled a whole window of the
    // stopped counter: a starved watchdog may not have yet.
    const std::vector<HeartbeatPoint> ring = heartbeat_ring(dir.path());
    size_t stood = 0;
    while (stood < ring.size() && ring[ring.size() - 1 - stood].frame == ring.back().frame) ++stood;
    ASSERT_GE(stood, 2u) << "the guest went on\n" << p.output();
    ASSERT_LT(stood, kvtest::kWatchdogWindow) << "the frame counter stood without a dump\n" << p.output();
    GTEST_SKIP() << "the watchdog took " << stood << " samples of the stopped frame counter in 30 s";
  }
  p.pump(1.0);
  const std::vector<FreezeDumpSeen> dumps = kvtest::freeze_dumps_in(dir.path());
  const std::string lines = kvtest::freeze_dump_lines(dumps, true) + kvtest::freeze_dump_lines(dumps, false);
  EXPECT_EQ(hard_dumps(), 1) << lines;
  EXPECT_EQ(kvtest::freeze_dump_lines(dumps, false), "") << lines;
  for (const FreezeDumpSeen& d : dumps) EXPECT_TRUE(d.kind != "hard_freeze" || d.frame >= frame_before) << lines;
  // The guest clock ran on while the frame counter stood.
  const std::vector<HeartbeatPoint> ring = heartbeat_ring(dir.path());
  ASSERT_GE(ring.size(), 20u);
  EXPECT_EQ(ring.back().frame, ring[ring.size() - 20].frame);
  EXPECT_GT(ring.back().cycles, ring[ring.size() - 20].cycles);
}

}  // namespace
