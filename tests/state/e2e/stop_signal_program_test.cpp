// The program itself stopped the way `timeout` stops it: two SIGTERMs back
// to back while it runs the demo with the overlay cache on. The second
// signal must not cut the run short: the program still leaves through the
// host loop and the ordered shutdown, with its run report written and the
// memory card holding the demo's save.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

const std::string kProgram = std::string(KV_BUILD_DIR) + "/kestrovan";
const std::string kBios = std::string(KV_BUILD_DIR) + "/bios/openbios.bin";
const std::string kDemo = std::string(KV_BUILD_DIR) + "/guest/demo/";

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

  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                       "--game", (dir / "game.toml").string()},
                                      opts, &child));
  bool saved = false;
  std::string out = read_until_demo_saves(child.output_fd, dir / "cards" / "card1.mcd", 90.0, saved);
  ASSERT_TRUE(saved) << out;
  ::kill(child.pid, SIGTERM);
  ::kill(child.pid, SIGTERM);
  out += read_until(child.output_fd, "\x01 never printed", 60.0);
  const int code = platform::wait_process(&child);
  EXPECT_EQ(code, 0) << "the second signal ended the process (128 + 15 is the default action)\n" << out;

  const fs::path report_path = dir / "psx_last_run_report.json";
  ASSERT_TRUE(fs::exists(report_path)) << out;
  ASSERT_EQ(json_problem(report_path.string()), "");
  const std::string report = read_text(report_path);
  EXPECT_NE(report.find("\"reason\": \"atexit\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"exit_origin\": \"stop_signal\""), std::string::npos) << report;
  const size_t loader = report.find("\"overlay_loader\": {");
  ASSERT_NE(loader, std::string::npos) << report;
  EXPECT_EQ(report.find("\"active\": 1,", loader), report.find("\"active\": ", loader)) << report.substr(loader, 400);

  // The card holds the save, whole, with no half-written file left.
  const std::string card = read_text(dir / "cards" / "card1.mcd");
  EXPECT_EQ(card.size(), 131072u);
  EXPECT_NE(card.find("BAKV-00001DEMO"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir / "cards"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
