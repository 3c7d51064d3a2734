// The program with a mods folder beside it whose state.toml is broken: the
// start-up says why mods are unavailable, leaves the file alone and the demo
// boots without mods.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/demo_card_save.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

TEST(ModsUnavailable, MalformedStateFileIsReportedAndTheDemoStillBoots) {
  TempDir dir;
  const fs::path program = place_program(dir.path());
  // The [[package] header lacks its second closing bracket, so the file fails as TOML.
  const std::string broken = "format_version = 2\n[[package]\nid = \"x\"\n";
  write_text(dir / "mods/state.toml", broken);
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";

  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                       "--game", demo + "game.toml", "--disc", demo + "demo_disc.cue"},
                                      opts, &child));
  bool saved = false;
  // The card file lies in the folder passed as --memcard-dir above, so a save there shows that the
  // demo itself ran, beyond the start-up messages.
  const std::string out = read_until_demo_saves(child.output_fd, dir / "cards" / "card1.mcd", 60.0, saved);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
  // ended. This has to come before the group is terminated, or it would say nothing about a crash.
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << out;
  platform::terminate_process_group(&child);

  // The expected text stops after the path, so the parser's own wording is not fixed here.
  const std::string line = "kestrovan: mods unavailable: " + (dir / "mods/state.toml").string() + ": ";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_TRUE(saved) << out;
  EXPECT_EQ(read_text(dir / "mods/state.toml"), broken);
  // The state is written through this temporary file, so its absence shows that no rewrite was
  // left half done.
  EXPECT_FALSE(fs::exists(dir / "mods/state.toml.tmp"));
}

}  // namespace
