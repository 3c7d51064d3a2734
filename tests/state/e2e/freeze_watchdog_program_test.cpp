// The freeze watchdog in whole runs of the program on the demo: the rewinds
// of the self-check and a start starved of CPU leave no freeze dump, and a
// guest that stops after a clean start still leaves its hard-freeze dump.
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
#include "support/program_copy.h"
#include "support/temp_dir.h"
#include "support/xvfb_self.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

// One heartbeat sample: its frame count and guest clock.
struct Sample {
  long long frame, cycles;
};

long long number_after(const std::string& s, size_t at) { return std::atoll(s.c_str() + at); }

// The heartbeat file's ring, oldest first (empty while there is none).
std::vector<Sample> heartbeat_ring(const fs::path& dir) {
  const std::string hb = kvtest::read_text(dir / "psx_freeze_heartbeat.json");
  std::vector<Sample> ring;
  for (size_t at = hb.find("{\"wall\":"); at != std::string::npos; at = hb.find("{\"wall\":", at + 1)) {
    const size_t f = hb.find("\"frame\":", at), c = hb.find("\"cyc\":", at);
    if (f == std::string::npos || c == std::string::npos) break;
    ring.push_back({number_after(hb, f + 8), number_after(hb, c + 6)});
  }
  return ring;
}

long long heartbeat_frame(const fs::path& dir) {
  const std::vector<Sample> ring = heartbeat_ring(dir);
  return ring.empty() ? -1 : ring.back().frame;
}

// The freeze dumps left in `dir`, one "<kind name> at frame <n>" line each.
std::string freeze_dumps(const fs::path& dir) {
  std::string list;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
    const std::string text = kvtest::read_text(e.path());
    const size_t k = text.find("\"wedge_kind_name\":");
    const size_t f = text.find("\"frame_count\":");
    list += (k == std::string::npos ? "?" : text.substr(k + 18, text.find(',', k) - k - 18)) + " at frame " +
            (f == std::string::npos ? "?" : std::to_string(number_after(text, f + 14))) + "\n";
  }
  return list;
}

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

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The self-check on a machine short of CPU: while each of its first two
// windows records and replays, the program runs 10 ms of every 100, so that
// a replay spans several samples and the frame counter is set back at every
// one. The watchdog windows whose ends straddle a replay then show fewer
// than ten frames, none, or fewer than none; every one of them holds a
// rewind and is no freeze. The windows between, where the demo runs freely,
// are judged as ever.
TEST(FreezeWatchdogProgram, SelfCheckReplaysOnAStarvedMachineLeaveNoFreezeDump) {
  TempDir dir;
  Program p(dir.path(), kvtest::shared_program(), {"--headless"},
            {"PSX_RB_SELFCHECK=1", "PSX_RB_SELFCHECK_INTERVAL=300"});
  ASSERT_TRUE(p.started());
  for (int w = 1; w <= 2; ++w) {
    const std::string win = "kestrovan: selfcheck win#" + std::to_string(w);
    ASSERT_TRUE(p.pump_until(win + " snap ", 60.0)) << p.output();
    ASSERT_TRUE(p.starve(10, 90, 60.0, [&] { return p.output().find(win + " PASS") != std::string::npos; }))
        << p.output();
  }
  p.pump(3.0);
  EXPECT_GE(count_of(p.output(), " PASS warm-resim(#2vs#3) "), 2) << p.output();
  EXPECT_EQ(p.output().find(" FAIL "), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("aborted"), std::string::npos) << p.output();
  EXPECT_EQ(freeze_dumps(dir.path()), "") << p.output();
  EXPECT_GE(heartbeat_ring(dir.path()).size(), 64u);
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
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return;
  }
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
    const std::vector<Sample> ring = heartbeat_ring(dir.path());
    int slow_start_windows = 0;
    for (size_t k = 19; k < ring.size(); ++k)
      if (ring[k - 19].cycles == 0 && ring[k].frame >= 1 && ring[k].frame <= 9) ++slow_start_windows;
    p.pump(6.0);
    EXPECT_TRUE(drew) << p.output();
    EXPECT_GT(slow_start_windows, 0) << "the start was not slow enough to show the case\n" << p.output();
    EXPECT_GT(heartbeat_frame(dir.path()), 60) << p.output();
    EXPECT_EQ(freeze_dumps(dir.path()), "") << p.output();
  }
  std::_Exit(testing::Test::HasFailure() ? 3 : 0);
}

// A guest that stops after a clean start: once the demo has run past its
// first watchdog windows, the debug server rewrites the kernel's exception
// entry so that the next interrupt enters a loop it never leaves. The frame
// counter stops while the guest clock runs on: a hard freeze, dumped once
// (after the slow frames of the window that saw the last frames, maybe).
TEST(FreezeWatchdogProgram, GuestStoppingAfterACleanStartLeavesAHardFreezeDump) {
  TempDir dir;
  const uint16_t port = kvtest::free_loopback_port();
  Program p(dir.path(), kvtest::shared_program(), {"--headless", "--debug-port", std::to_string(port)}, {});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.pump(90.0, [&] {
    return heartbeat_ring(dir.path()).size() >= 30 && heartbeat_frame(dir.path()) >= 300;
  })) << p.output();
  ASSERT_EQ(freeze_dumps(dir.path()), "") << "a clean start judged a wedge\n" << p.output();

  const auto words = [&](uint32_t addr, int count) {
    const std::string r = kvtest::request(port, "{\"cmd\":\"mem_words\",\"id\":1,\"addr\":\"" + hex(addr) +
                                                    "\",\"count\":" + std::to_string(count) + "}\n");
    std::vector<uint32_t> out;
    for (size_t at = r.find("\"0x", r.find("\"words\"")); at != std::string::npos && int(out.size()) < count;
         at = r.find("\"0x", at + 1))
      out.push_back(uint32_t(std::strtoul(r.c_str() + at + 1, nullptr, 16)));
    return out;
  };
  const auto write_byte = [&](uint32_t addr, uint32_t value) {
    return kvtest::request(port, "{\"cmd\":\"write_ram\",\"id\":2,\"addr\":\"" + hex(addr) + "\",\"val\":\"" +
                                     hex(value) + "\"}\n");
  };
  // The vector at 0x80000080 loads the kernel's handler into k0 (LUI,
  // ADDIU); its unused words at 0x80000090 become "j 0x80000090; nop".
  const std::vector<uint32_t> vec = words(0x80000080u, 6);
  ASSERT_EQ(vec.size(), 6u);
  ASSERT_EQ(vec[0] >> 16, 0x3C1Au) << "lui k0";
  ASSERT_EQ(vec[1] >> 16, 0x275Au) << "addiu k0, k0";
  ASSERT_EQ(vec[4], 0u);
  ASSERT_EQ(vec[5], 0u);
  const uint32_t entry = (vec[0] << 16) + uint32_t(int32_t(int16_t(vec[1] & 0xFFFF)));
  // The handler's seventh word is a load delay slot (NOP) before a load:
  // it becomes "j 0x80000090". Written a byte at a time, low byte first, it
  // is "and zero, zero, zero" until its last byte lands.
  const std::vector<uint32_t> handler = words(entry, 8);
  ASSERT_EQ(handler.size(), 8u);
  ASSERT_EQ(handler[6], 0u) << std::hex << entry;
  const long long frame_before = heartbeat_frame(dir.path());
  for (const auto& [addr, value] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x80000090u, 0x24}, {0x80000093u, 0x08}, {entry + 24, 0x24}, {entry + 27, 0x08}})
    ASSERT_NE(write_byte(addr, value).find("\"ok\":true"), std::string::npos);

  ASSERT_TRUE(p.pump(30.0, [&] { return freeze_dumps(dir.path()).find("\"hard_freeze\"") != std::string::npos; }))
      << freeze_dumps(dir.path()) << p.output();
  p.pump(1.0);
  // One hard-freeze dump at the frame the guest stopped at. The window that
  // saw its last frames may have dumped them as slow frames just before
  // (the dump of the other kinds, which the hard freeze then joins).
  const std::string dumps = freeze_dumps(dir.path());
  const size_t hard = dumps.find("\"hard_freeze\" at frame ");
  const long long stopped_at = number_after(dumps, hard + 23);
  EXPECT_GE(stopped_at, frame_before) << dumps;
  EXPECT_EQ(count_of(dumps, "\"hard_freeze\""), 1) << dumps;
  const std::string slow = "\"slow_frames\" at frame " + std::to_string(stopped_at) + "\n";
  EXPECT_TRUE(count_of(dumps, "\n") == 1 || (count_of(dumps, "\n") == 2 && dumps.find(slow) != std::string::npos))
      << dumps;
  // The guest clock ran on while the frame counter stood.
  const std::vector<Sample> ring = heartbeat_ring(dir.path());
  ASSERT_GE(ring.size(), 20u);
  EXPECT_EQ(ring.back().frame, ring[ring.size() - 20].frame);
  EXPECT_GT(ring.back().cycles, ring[ring.size() - 20].cycles);
}

}  // namespace
