// The freeze watchdog and the exit report in whole processes: a child whose
// frame counter never moves leaves one hard-freeze dump with a walk of its
// main thread while its heartbeat file is rewritten every 100 ms; closing
// the window leaves its exit origin in the report. (The demo under the
// self-check, which must leave no freeze dump, is in selfcheck_demo_test.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <SDL.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "frontend/startup_devices.h"
#include "frontend/startup_launch.h"
#include "host/host_loop.h"
#include "core/psx_cycles.h"
#include "platform/clock.h"
#include "tests/support/xvfb_self.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "state/crash_trace.h"
#include "state/freeze_watchdog.h"
#include "state/psx_netplay.h"
#include "support/self_child.h"
#include "support/starvation_probe.h"
#include "support/temp_dir.h"

namespace {

using kvtest::TempDir;
using Clock = std::chrono::steady_clock;

int count_files(const TempDir& dir, const std::string& prefix, std::string* last = nullptr) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      ++n;
      if (last) *last = e.path().string();
    }
  }
  return n;
}

// Samples in the heartbeat's ring.
int ring_samples(const std::string& heartbeat) {
  int n = 0;
  for (size_t at = heartbeat.find("{\"wall\":"); at != std::string::npos; at = heartbeat.find("{\"wall\":", at + 1))
    ++n;
  return n;
}

TEST(FreezeWatchdogChild, StoppedFrameCounterLeavesOneHardFreezeDump) {
  // The child runs until its heartbeat file holds this many samples (the
  // window of 20 and a few more), however long a busy machine takes: until
  // the ring holds one more, as the file is written after each sample.
  constexpr int kSamples = 25;
  constexpr double kChildLimit = 60.0;  // seconds; then it ends with 77
  if (kvtest::child_mode()) {
    // A guest that ran (its clock moved) and then stopped at frame 500.
    s_frame_count = 500;
    psx_cycle_count = 500ull * 564480;
    if (!freeze_heartbeat_start("psx-runtime")) std::_Exit(2);
    // The main thread waits with its counter stopped; the watchdog's stack
    // capture signal interrupts the sleep now and then.
    const auto end = Clock::now() + std::chrono::duration<double>(kChildLimit);
    while (freeze_ring_count() <= kSamples && Clock::now() < end) platform::sleep_ns(10 * 1000000ull);
    std::_Exit(freeze_ring_count() > kSamples ? 0 : 77);
  }
  TempDir dir;
  platform::ChildProcess child;
  const kvtest::StarvationProbe probe;  // tells a machine too busy for the stack walk's 200 ms
  const auto started = Clock::now();
  ASSERT_TRUE(kvtest::spawn_self_child(kvtest::self_child("stall", dir.path().string()), &child));
  // Watch the heartbeat file change while the child runs.
  std::set<std::string> versions;
  const std::string hb_path = (dir / "psx_freeze_heartbeat.json").string();
  const auto deadline = started + std::chrono::duration<double>(kChildLimit + 30);
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    if (std::filesystem::exists(hb_path)) versions.insert(kvtest::read_text(hb_path));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double ran = std::chrono::duration<double>(Clock::now() - started).count();
  if (Clock::now() >= deadline) platform::terminate_process_group(&child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the watchdog took fewer than " << kSamples << " samples in " << kChildLimit << " s ("
                 << ring_samples(kvtest::read_text(hb_path)) << "): too busy a machine";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // One dump: the first of the process, a hard freeze with one walk of the
  // main thread.
  std::string dump;
  ASSERT_EQ(count_files(dir, "psx_freeze_dump_", &dump), 1);
  EXPECT_TRUE(std::regex_search(dump, std::regex("/psx_freeze_dump_psx-runtime_\\d+_0\\.json$"))) << dump;
  EXPECT_EQ(kvtest::json_problem(dump), "");
  const std::string text = kvtest::read_text(dump);
  EXPECT_NE(text.find("\"wedge_kind\":1,\n  \"wedge_kind_name\":\"hard_freeze\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"frame_count\":500,"), std::string::npos) << text;
  // The walk waits 200 ms for the main thread to record its frames: an empty
  // one is a fault unless this machine kept threads from running that long.
  const bool walked = std::regex_search(text, std::regex("\"main_stack\":\\[\\{\"depth\":0,\"addr\":\"0x[0-9A-F]{16}\""));
  if (!walked && (probe.starved() || probe.longest_ms() >= 200))
    GTEST_SKIP() << "the dump's main-thread walk is empty and " << probe.figures() << ": too busy a machine";
  EXPECT_TRUE(walked) << text;
  EXPECT_NE(text.find("\"main_stack_samples\":[]"), std::string::npos) << text;

  // The heartbeat: whole at every look, a sample every 100 ms.
  EXPECT_EQ(kvtest::json_problem(hb_path), "");
  const std::string hb = kvtest::read_text(hb_path);
  EXPECT_NE(hb.find("\"backend\":\"psx-runtime\",\n"), std::string::npos) << hb;
  EXPECT_NE(hb.find("\"automatic_freeze_dumps\":1,\n"), std::string::npos) << hb;
  EXPECT_NE(hb.find("\"automatic_freeze_dump_limit\":2,\n"), std::string::npos) << hb;
  EXPECT_NE(hb.find("\"fatal\":null"), std::string::npos) << hb;
  for (const std::string& v : versions) EXPECT_EQ(v.substr(v.size() - 3), "\n}\n") << "a torn heartbeat file";
  // Run time over 100 ms, at most; a loaded machine may stretch the sleeps.
  const int samples = ring_samples(hb);
  EXPECT_LE(samples, int(ran * 10) + 1);
  EXPECT_GE(samples, kSamples);
  EXPECT_GE(int(versions.size()), samples / 2) << "the file is rewritten with every sample";
}

TEST(ExitReportChild, ClosingTheWindowLeavesTheWindowCloseOrigin) {
  if (kvtest::child_mode()) {
    psx_crash_trace_install_handlers();
    // input.ini and keybinds.ini go beside the executable: the child's own
    // folder stands in for it.
    platform::set_executable_path_for_test(std::filesystem::current_path() / "kestrovan");
    StartupLaunch launch;
    launch.bios_path = std::string(KV_BUILD_DIR) + "/bios/openbios.bin";
    launch.memcard_dir = "cards";
    g_video_renderer = 0;
    NetplayConfig netplay{};
    if (startup_init_devices(launch, nullptr, netplay) != 0) std::_Exit(2);
    // What SDL reports when the last window is closed.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    sdl_vblank_present();
    std::_Exit(3);  // the host loop ends the process
  }
  const std::vector<std::string> xvfb = kvtest::xvfb_run_prefix();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb not installed";
  TempDir dir;
  const auto r =
      kvtest::run_self_child(kvtest::self_child("window", dir.path().string(), {"SDL_AUDIODRIVER=dummy"}, xvfb));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(kvtest::json_problem((dir / "psx_last_run_report.json").string()), "");
  const std::string report = kvtest::read_text(dir / "psx_last_run_report.json");
  EXPECT_NE(report.find("\"reason\": \"atexit\",\n  \"exit_origin\": \"sdl_window_close\",\n"), std::string::npos)
      << report;
}

}  // namespace
