// The capture store's temporary files that a killed write left behind are
// removed when the program next starts: `kestrovan --headless` on the demo
// with game.toml's overlay_cache on, the store beside the executable with
// leftovers of a process that has ended, in the store's folder, its
// additive folder and beside them. Files of a writer that still runs, and
// names the store does not write, stay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and been waited for).
long ended_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return long(p);
}

TEST(CaptureStoreLeftovers, AKilledWritesTemporaryFilesGoAtTheNextStart) {
  kvtest::TempDir dir;
  const fs::path program = kvtest::place_program(dir.path());
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  const std::string toml = "[game]\nname = \"Kestrovan Demo\"\nid = \"KVDEMO\"\n"
                           "exe = \"" + demo + "demo.exe\"\ndisc = \"" + demo + "demo_disc.cue\"\n\n"
                           "[recompiler]\nseeds = \"" + demo + "demo_seeds.txt\"\n\n"
                           "[runtime]\noverlay_cache = true\n";
  kvtest::write_text(dir / "game.toml", toml);
  const fs::path store = dir / "overlay_captures.json";
  const fs::path additive = dir / "overlay_captures.json.d";
  fs::create_directories(additive);
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(long(::getpid()));
  const std::vector<fs::path> leftovers = {
      dir / ("overlay_captures.json." + gone + ".3.tmp"),
      additive / ("00112233445566AA.json." + gone + ".3.tmp"),
      additive / ("00112233445566AA-1.json." + gone + ".12.tmp"),
  };
  const std::vector<fs::path> kept = {
      dir / ("overlay_captures.json." + alive + ".3.tmp"),  // its writer still runs
      additive / "00112233445566AA.json",                   // a capture
      dir / ("other.json." + gone + ".3.tmp"),               // not the store's name
      dir / "overlay_captures.json.tmp",                    // no process id
  };
  for (const fs::path& p : leftovers) kvtest::write_text(p, "{\"half\":");
  for (const fs::path& p : kept) kvtest::write_text(p, "[]");

  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  opts.extra_env = {"PSX_OVERLAY_AUTOCOMPILE_OFF=1"};
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                       "--game", (dir / "game.toml").string()},
                                      opts, &child));
  const std::string line = "kestrovan: additive overlay capture store = " + store.string() + " (+ .d history)\n";
  std::string out = kvtest::read_until(child.output_fd, line, 60.0);
  out += kvtest::read_until(child.output_fd, "kestrovan guest: demo: card result", 60.0);
  platform::terminate_process_group(&child);
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan guest: demo: card result"), std::string::npos) << "the run goes on\n" << out;
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
