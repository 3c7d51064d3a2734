// The program with a mods folder beside it whose state.toml holds entries the
// reader does not use: each is named in a warning before the start-up's
// commit writes the file back without it. A state file that cannot be
// written in full stops the launch and says so, and two programs starting
// together from one folder both run.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

struct DemoRun {
  std::string out;
  int exit_code = -1;  // -1: stopped by the test
};

// Runs the demo headless from the program in dir. With `until`, reads its
// output up to that text and stops it; without, lets it end by itself.
// `before` comes first on the command line (a shell that sets a limit).
DemoRun run_demo(const fs::path& dir, const std::string& until, std::vector<std::string> before = {}) {
  const fs::path program = place_program(dir);
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  platform::SpawnOptions opts;
  opts.working_dir = dir.string();
  platform::ChildProcess child;
  DemoRun r;
  std::vector<std::string> argv = std::move(before);
  for (const std::string& a : {program.string(), std::string("--headless"), std::string("--memcard-dir"),
                               (dir / "cards").string(), std::string("--game"), demo + "game.toml",
                               std::string("--disc"), demo + "demo_disc.cue"})
    argv.push_back(a);
  if (!platform::spawn_process(argv, opts, &child)) return r;
  // Without `until` the output ends when the program does.
  r.out = read_until(child.output_fd, until.empty() ? std::string("\x01 never printed") : until, 120.0);
  pollfd hangup{child.output_fd, POLLIN, 0};
  const bool output_ended = ::poll(&hangup, 1, 0) > 0 && (hangup.revents & POLLHUP);
  if (until.empty() && output_ended) {
    r.exit_code = platform::wait_process(&child);
  } else {
    // Past the wait, a program that should have ended is stopped: the test
    // fails on its exit code instead of waiting for good.
    platform::terminate_process_group(&child);
    r.out += read_available(child.output_fd);
  }
  ::close(child.output_fd);
  return r;
}

// A package with one feature: its options are the feature's, never the
// package's.
const char kManifest[] =
    "format_version = 5\nid = \"kv.feat\"\nversion = \"1.0.0\"\nname = \"Feature package\"\n"
    "[[feature]]\nid = \"main\"\nname = \"Main\"\n"
    "[[option]]\nfeature = \"main\"\nid = \"n\"\nlabel = \"N\"\ntype = \"boolean\"\n"
    "[[target]]\ngame_id = \"*\"\n";

TEST(ModStateProgram, DroppedEntriesAreNamedBeforeTheFileIsWrittenBack) {
  TempDir dir;
  write_text(dir / "mods/packages/kv.feat/1.0.0/manifest.toml", kManifest);
  write_text(dir / "mods/state.toml",
             "format_version = 1\n"
             "[[package]]\nid = \"kv.feat\"\n[package.values]\nn = true\n"
             "[[feature]]\npackage_id = \"kv.feat\"\nid = \"main\"\nenabled = true\n");
  const std::string out = run_demo(dir.path(), "kestrovan: headless frontend enabled").out;
  ASSERT_NE(out.find("kestrovan: headless frontend enabled"), std::string::npos) << out;
  const std::string state = (dir / "mods/state.toml").string();
  EXPECT_NE(out.find("kestrovan: WARNING: " + state +
                     ": [[package]] \"kv.feat\": table [package.values] is not used (it counts only for an installed "
                     "package without features) and is left out when the file is rewritten"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: WARNING: " + state +
                     ": [[feature]] \"kv.feat/main\" is not used in a file of format_version = 1 and is left out when "
                     "the file is rewritten; write format_version = 2 to keep it\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("kestrovan: mods unavailable"), std::string::npos) << out;
  // What the warnings said: the commit wrote the file back without both.
  EXPECT_EQ(read_text(dir / "mods/state.toml"), "format_version = 2\n\n[[package]]\nid = \"kv.feat\"\n");
}

// A full disk, as a file size limit of nothing (its signal ignored, so that
// the write fails instead): the first file the start-up writes is the state
// (its comment is not kept, so the commit rewrites it).
TEST(ModStateProgram, AStateFileThatCannotBeFinishedStopsTheLaunch) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh to set the limit";
  TempDir dir;
  const std::string old = "format_version = 2\n# written by hand\n";
  write_text(dir / "mods/state.toml", old);
  const DemoRun r = run_demo(dir.path(), "", {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\""});
  EXPECT_NE(r.out.find("kestrovan: cannot launch with selected mods: cannot finish " +
                       (dir / "mods/state.toml.tmp").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(read_text(dir / "mods/state.toml"), old);
}

// Two programs started together from one folder share its mods state, and
// each start commits the selections: neither refuses the other's start. The
// state holds a comment the rewrite leaves out, so both write it.
TEST(ModStateProgram, TwoProgramsStartingTogetherFromOneFolderBothRun) {
  TempDir dir;
  write_text(dir / "mods/packages/kv.feat/1.0.0/manifest.toml", kManifest);
  const fs::path program = place_program(dir.path());
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  const std::string started = "kestrovan: headless frontend enabled";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write_text(dir / "mods/state.toml", "format_version = 2\n# written by hand\n");
    platform::ChildProcess children[2];
    for (int i = 0; i < 2; ++i) {
      platform::SpawnOptions opts;
      opts.working_dir = dir.path().string();
      ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir",
                                           (dir / ("cards" + std::to_string(i))).string(), "--game",
                                           demo + "game.toml", "--disc", demo + "demo_disc.cue"},
                                          opts, &children[i]));
    }
    for (platform::ChildProcess& child : children) {
      const std::string out = read_until(child.output_fd, started, 120.0);
      platform::terminate_process_group(&child);
      ::close(child.output_fd);
      EXPECT_NE(out.find(started), std::string::npos) << out;
      EXPECT_EQ(out.find("cannot launch"), std::string::npos) << out;
    }
    EXPECT_EQ(read_text(dir / "mods/state.toml"), "format_version = 2\n");
  }
}

}  // namespace
