// The determinism self-check on the demo, the program itself run headless:
// its windows pass, an injected fault is caught as a cold frame while the
// window still passes, and the rewinds it makes leave no freeze dump.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/freeze_files.h"
#include "support/program_copy.h"
#include "support/child_output.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

using kvtest::TempDir;

const std::string& kProgram = kvtest::shared_program();
const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs the demo with the self-check until `until` appears; the output.
// When it does not within 120 s, `slow` says so if the demo still made
// frames then (a machine too slow to judge), and stays empty if it stood.
std::string run_demo(const TempDir& dir, std::vector<std::string> env, const std::string& until,
                     std::string* slow = nullptr) {
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  opts.extra_env = std::move(env);
  platform::ChildProcess child;
  if (!platform::spawn_process({kProgram, "--headless", "--memcard-dir", (dir / "cards").string(), "--game",
                                kDemo + "game.toml", "--disc", kDemo + "demo_disc.cue"},
                               opts, &child))
    return "(not started)";
  std::string out = kvtest::read_until(child.output_fd, until, 120.0);
  if (slow && out.find(until) == std::string::npos) {
    const long long at = kvtest::heartbeat_frame(dir.path());
    out += kvtest::read_until(child.output_fd, until, 2.0);
    const long long then = kvtest::heartbeat_frame(dir.path());
    if (then >= 0 && then != at)
      *slow = "no \"" + until + "\" in 120 s; the demo was at frame " + std::to_string(then) + ", still running";
  }
  // The rest of the line.
  out += kvtest::read_until(child.output_fd, "\n", 1.0);
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the demo is still running\n" << out;
  platform::terminate_process_group(&child);
  return out;
}

TEST(SelfCheckDemo, WindowsPassAndTheWatchdogSeesNoFreeze) {
  TempDir dir;
  std::string slow;
  const std::string out = run_demo(
      dir, {"PSX_RB_SELFCHECK=1", "PSX_RB_SELFCHECK_SPAN=4", "PSX_RB_SELFCHECK_INTERVAL=120"},
      "kestrovan: selfcheck win#2 PASS", &slow);
  if (!slow.empty()) GTEST_SKIP() << slow;
  EXPECT_NE(out.find("kestrovan: selfcheck enabled interval=120 span=4 fault=0 prime=1"), std::string::npos) << out;
  EXPECT_GE(count_of(out, " PASS warm-resim(#2vs#3) "), 2) << out;
  // Replays agree with each other; replay #1 against the live recording
  // (restore drift) is reported, not judged.
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; "
                     "restore-drift "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#2 PASS"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
  // Every reload set the frame counter back; no freeze dump followed but
  // those the program's own pace explains (a window without a rewind that
  // made fewer than ten frames, which a busy machine can do).
  const std::vector<kvtest::FreezeDumpSeen> dumps = kvtest::freeze_dumps_in(dir.path());
  EXPECT_EQ(kvtest::freeze_dump_lines(dumps, false), "") << out;
  EXPECT_EQ(kvtest::json_problem((dir / "psx_freeze_heartbeat.json").string()), "") << out;
  const std::string paced = kvtest::paced_dumps_skip(dumps);
  if (!paced.empty()) GTEST_SKIP() << paced;
}

TEST(SelfCheckDemo, InjectedFaultShowsAsColdAndTheWindowStillPasses) {
  TempDir dir;
  const std::string out = run_demo(dir,
                                   {"PSX_RB_SELFCHECK=1", "PSX_RB_SELFCHECK_SPAN=4", "PSX_RB_SELFCHECK_INTERVAL=120",
                                    "PSX_RB_SELFCHECK_FAULT=1"},
                                   "kestrovan: selfcheck win#1 PASS");
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 fault injected idx=2"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 COLD idx=2 parts=ram"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan: selfcheck win#1 PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=1/4"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

}  // namespace
