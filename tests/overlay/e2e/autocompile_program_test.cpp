// The whole program, started from another folder, with a compile command
// that names its tool by a path relative to the job's working folder (the
// game's project root): the start-up check finds the tool where each compile
// run starts it, so a tool that is there degrades nothing at start and its
// real failure, three runs in a row, is what the warning and the run report
// give; a tool that is not there is the reason from the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_output.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

// The demo's game.toml with the overlay cache on.
std::string demo_game_toml() {
  std::string text = kvtest::read_text(fs::path(KV_BUILD_DIR) / "guest/demo/game.toml");
  const size_t at = text.find("\n[runtime]\n");
  if (at == std::string::npos) return "";
  text.insert(at + 11, "overlay_cache = true\n");
  return text;
}

TEST(AutocompileProgram, RelativeToolIsLookedForInTheWorkingFolder) {
  const std::string game = demo_game_toml();
  ASSERT_FALSE(game.empty());
  struct Case {
    const char* tool;        // the command's first word
    bool in_game_toml;       // the command is game.toml's, else the environment's
    std::string start_line;  // what the start-up says of it ("%s": the run's folder)
    std::string reason;      // the run report's degraded reason begins so
  };
  // Both texts name the folder the tool was looked for in, and the failure
  // report the place the command came from.
  const Case cases[] = {
      {"bin/tool.sh", false, "kestrovan: overlay autocompile interpreter: %s/bin/tool.sh\n",
       "overlay autocompile failed 3 consecutive runs (last exit 1); nothing is being compiled to native code, so "
       "overlay execution stays in the interpreter. Check PSX_OVERLAY_AUTOCOMPILE_CMD: every path "
       "in it must resolve from the job's working folder \\\"%s\\\".\""},
      {"bin/tool.sh", true, "kestrovan: overlay autocompile interpreter: %s/bin/tool.sh\n",
       "overlay autocompile failed 3 consecutive runs (last exit 1); nothing is being compiled to native code, so "
       "overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: every path "
       "in it must resolve from the job's working folder \\\"%s\\\".\""},
      {"bin/missing.sh", false,
       "kestrovan: overlay autocompile interpreter 'bin/missing.sh' is not found in the job's working folder "
       "\"%s\" \xE2\x80\x94 every compile run will fail.\n",
       "overlay autocompile interpreter \\\"bin/missing.sh\\\" is not found in the job's working folder "
       "\\\"%s\\\"; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.in_game_toml ? " in game.toml" : " in the environment"));
    TempDir dir;
    const fs::path program = kvtest::place_program(dir.path());
    kvtest::write_text(dir / "CMakeLists.txt", "");  // the project root: the job's working folder
    std::string text = game;
    if (c.in_game_toml)
      text.insert(text.find("\n[runtime]\n") + 11, "overlay_autocompile_cmd = \"" + std::string(c.tool) + " --x\"\n");
    kvtest::write_text(dir / "game.toml", text);
    kvtest::write_text(dir / "bin/tool.sh", "#!/bin/sh\necho \"tool ran with $1\"\nexit 1\n");
    fs::permissions(dir / "bin/tool.sh", fs::perms::owner_all);

    // Started from another folder: only the job's working folder holds the tool.
    fs::create_directories(dir / "elsewhere");
    platform::SpawnOptions opts;
    opts.working_dir = (dir / "elsewhere").string();
    if (!c.in_game_toml) opts.extra_env = {std::string("PSX_OVERLAY_AUTOCOMPILE_CMD=") + c.tool + " --x"};
    platform::ChildProcess child;
    ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--game", (dir / "game.toml").string(),
                                         "--memcard-dir", (dir / "cards").string()},
                                        opts, &child));
    const std::string warning = "kestrovan: WARNING: overlay autocompile has failed 3 consecutive runs";
    std::string out = kvtest::read_until(child.output_fd, warning, 180.0);
    const bool warned = out.find(warning) != std::string::npos;
    ::kill(child.pid, SIGTERM);
    out += kvtest::read_until(child.output_fd, "\x01 never printed", 60.0);
    const int exit_code = platform::wait_process(&child);
    ::close(child.output_fd);

    auto in_dir = [&](std::string text) {
      if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, dir.path().string());
      return text;
    };
    EXPECT_NE(out.find(in_dir(c.start_line)), std::string::npos) << out;
    if (std::string(c.tool) == "bin/tool.sh") {
      EXPECT_EQ(out.find("does not resolve on PATH"), std::string::npos) << out;
      const std::string origin =
          c.in_game_toml ? "[runtime] overlay_autocompile_cmd in game.toml" : "PSX_OVERLAY_AUTOCOMPILE_CMD";
      EXPECT_NE(out.find(in_dir("  Check " + origin +
                                ": every path in it must resolve from the\n  job's working folder \"%s\", and the "
                                "recompiler")),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("  Last compiler output:\ntool ran with --x\n"), std::string::npos) << out;
    }
    ASSERT_TRUE(warned) << out;
    EXPECT_EQ(exit_code, 0) << out;
    const std::string report = kvtest::read_text(dir / "elsewhere/psx_last_run_report.json");
    EXPECT_NE(report.find("\"autocompile_degraded\": 1,\n  \"autocompile_degraded_reason\": \"" + in_dir(c.reason)),
              std::string::npos)
        << report;
  }
}

}  // namespace
