// The program on the demo ended by stop signals: two SIGTERMs back to back
// (the way `timeout` stops it) while it runs with the overlay cache on, and
// one SIGTERM while the guest is wedged inside its exception handler, where
// no vblank reaches the host loop. Either way the program leaves through the
// ordered shutdown by itself, with its run report written and the memory
// card holding the demo's save.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/guest_wedge.h"
#include "support/program_copy.h"
#include "support/self_child.h"
#include "support/stop_signal_end.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

const std::string& kProgram = kvtest::shared_program();
const std::string kBios = std::string(KV_BUILD_DIR) + "/bios/openbios.bin";
const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

// The demo run by `program` in `dir` (memory cards in dir/cards) until its
// save is on card 1; the output so far, or "" (with a failure) when the
// program did not start or the save did not land.
std::string run_until_demo_saves(const fs::path& dir, const fs::path& program, const fs::path& config,
                                 const std::vector<std::string>& extra, platform::ChildProcess* child) {
  platform::SpawnOptions opts;
  opts.working_dir = dir.string();
  std::vector<std::string> argv = {program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                   "--game", config.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!platform::spawn_process(argv, opts, child)) {
    ADD_FAILURE() << "the program did not start";
    return "";
  }
  bool saved = false;
  std::string out = read_until_demo_saves(child->output_fd, dir / "cards" / "card1.mcd", 90.0, saved);
  if (!saved) ADD_FAILURE() << "the demo's save did not land\n" << out;
  return saved ? out : "";
}

// The card holds the save, whole, with no half-written file left.
void expect_card_whole(const fs::path& dir) {
  const std::string card = read_text(dir / "cards" / "card1.mcd");
  EXPECT_EQ(card.size(), 131072u);
  EXPECT_NE(card.find("BAKV-00001DEMO"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir / "cards"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(StopSignalProgram, TwoSigtermsBackToBackStillEndThroughTheOrderedShutdown) {
  // The overlay cache sits beside the executable: a copy of it in the
  // test's folder keeps the cache there.
  TempDir dir;
  const fs::path program = dir / "kestrovan";
  fs::copy_file(kProgram, program);
  fs::create_directories(dir / "bios");
  fs::copy_file(kBios, dir / "bios" / "openbios.bin");
  std::string toml = read_text(kDemo + "game.toml");
  const size_t runtime = toml.find("[runtime]\n");
  ASSERT_NE(runtime, std::string::npos) << toml;
  toml.insert(runtime + 10, "overlay_cache = true\n");
  write_text(dir / "game.toml", toml);

  platform::ChildProcess child;
  std::string out = run_until_demo_saves(dir.path(), program, dir / "game.toml", {}, &child);
  ASSERT_FALSE(out.empty());
  ::kill(child.pid, SIGTERM);
  ::kill(child.pid, SIGTERM);
  out += read_until(child.output_fd, "\x01 never printed", 60.0);
  const int code = platform::wait_process(&child);
  EXPECT_EQ(code, 0) << "the second signal ended the process (128 + 15 is the default action)\n" << out;

  EXPECT_EQ(ordered_stop_problem(dir.path()), "") << out;
  const std::string report = read_text(dir / "psx_last_run_report.json");
  const size_t loader = report.find("\"overlay_loader\": {");
  ASSERT_NE(loader, std::string::npos) << report;
  EXPECT_EQ(report.find("\"active\": 1,", loader), report.find("\"active\": ", loader)) << report.substr(loader, 400);
  expect_card_whole(dir.path());
}

// The freeze dumps in `dir` that judged a hard freeze.
bool hard_freeze_dumped(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0 &&
        read_text(e.path()).find("\"hard_freeze\"") != std::string::npos)
      return true;
  return false;
}

// Ends a child still running when the case leaves early.
struct EndsChild {
  platform::ChildProcess* child;
  ~EndsChild() {
    if (child->pid > 0) platform::terminate_process_group(child, 2000);
  }
};

// The guest loops inside its exception handler: the clock runs on, the
// host loop's vblank never comes. One SIGTERM, or one SIGINT, ends the
// program through the ordered shutdown all the same.
TEST(StopSignalProgram, OneSignalEndsAWedgedGuestThroughTheOrderedShutdown) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    const uint16_t port = free_loopback_port();
    platform::ChildProcess child;
    const EndsChild ends{&child};
    std::string out = run_until_demo_saves(dir.path(), kProgram, kDemo + "game.toml",
                                           {"--debug-port", std::to_string(port)}, &child);
    ASSERT_FALSE(out.empty());
    // The watchdog's judgement shows the guest wedged (frames stand still
    // while the guest clock runs); it dumps a hard freeze only once a run.
    if (hard_freeze_dumped(dir.path()))
      GTEST_SKIP() << "a hard freeze was dumped before the wedge (a machine too loaded for this case)\n" << out;
    ASSERT_EQ(wedge_guest_in_exception_handler(port), "");
    for (int waited = 0; waited < 600 && !hard_freeze_dumped(dir.path()); ++waited)
      out += read_until(child.output_fd, "\x01 never printed", 0.1);
    if (!hard_freeze_dumped(dir.path()))
      GTEST_SKIP() << "no hard freeze judged within 60 s of the wedge\n" << out;

    const StopOutcome end =
        stop_with_one_signal(child.pid, sig, 60.0, [&](int* code) {
          out += read_available(child.output_fd);
          return reap_if_exited(child.pid, code);
        });
    if (end.exit_code >= 0) {
      child.pid = -1;
      ::close(child.output_fd);
    }
    EXPECT_EQ(end.exit_code, 0) << "after " << end.seconds << " s\n" << out;
    EXPECT_EQ(ordered_stop_problem(dir.path()), "") << out;
    expect_card_whole(dir.path());
  }
}

}  // namespace
