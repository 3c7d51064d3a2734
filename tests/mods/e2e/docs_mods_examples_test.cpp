// docs/mods.md as a user follows it: every state.toml example in it is put
// beside a copy of the program with the shipped packages, and its command
// line is run on the demo. Each example must commit without a warning, keep
// its feature switched on in the rewritten state.toml, and show its plugin's
// own start-up line where it prints one. The reply examples of
// docs/debug-server.md are sent to a running program and must succeed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "debug/debug_client.h"
#include "platform/process.h"
#include "support/child_output.h"
#include "support/program_copy.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace kvtest;

struct Block {
  std::string lang;
  std::string text;
};

// The fenced blocks of a Markdown file with their language word.
std::vector<Block> fenced_blocks(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Block> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) out.push_back({line.substr(3), ""});
      inside = !inside;
      continue;
    }
    if (inside) out.back().text += line + "\n";
  }
  EXPECT_FALSE(inside) << file << ": a fenced block is not closed";
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The lines a package's plugin prints when it runs (packages not listed print
// none in a headless run).
const std::map<std::string, std::string> kPluginLines = {
    {"psx.enhancement.cd-speed", "kestrovan: disc speed divisor="},
    {"psx.enhancement.fast-loading", "kestrovan: mod selected 4x load acceleration"},
    {"psx.enhancement.pgxp", "kestrovan: geometry correction on, perspective texturing on"},
    {"psx.enhancement.widescreen", "kestrovan: widescreen "},
};

std::string package_of(const std::string& state) {
  const size_t at = state.find("package_id = \"");
  if (at == std::string::npos) return "";
  const size_t from = at + 14;
  return state.substr(from, state.find('"', from) - from);
}

TEST(DocsMods, EveryExampleRunsAsWritten) {
  const std::vector<Block> blocks = fenced_blocks(fs::path(KV_SOURCE_DIR) / "docs/mods.md");
  std::vector<std::string> commands;
  std::vector<std::string> states;
  for (const Block& b : blocks) {
    if (b.lang == "sh") {
      std::istringstream in(b.text);
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) commands.push_back(l);
    }
    if (b.lang == "toml") states.push_back(b.text);
  }
  ASSERT_FALSE(commands.empty());
  ASSERT_FALSE(states.empty());
  for (const std::string& command : commands) {
    for (const std::string& state : states) {
      TempDir dir;
      const fs::path program = place_program(dir.path());
      fs::create_directories(dir / "mods");
      fs::copy(fs::path(KV_BUILD_DIR) / "mods/packages", dir / "mods/packages", fs::copy_options::recursive);
      write_text(dir / "mods/state.toml", state);
      // The command's build/ paths name the test's program and the build's demo.
      std::vector<std::string> args;
      for (const std::string& w : words(command)) {
        if (w == "build/kestrovan") {
          args.push_back(program.string());
        } else if (w.rfind("build/", 0) == 0) {
          args.push_back((fs::path(KV_BUILD_DIR) / w.substr(6)).string());
        } else {
          args.push_back(w);
        }
      }
      ASSERT_EQ(args.front(), program.string()) << command;
      const uint16_t port = free_loopback_port();
      for (const char* extra : {"--headless", "--memcard-dir"}) args.push_back(extra);
      args.push_back((dir / "cards").string());
      args.push_back("--debug-port");
      args.push_back(std::to_string(port));
      platform::SpawnOptions opts;
      opts.working_dir = dir.path().string();
      platform::ChildProcess child;
      ASSERT_TRUE(platform::spawn_process(args, opts, &child));
      const std::string out = read_until(child.output_fd, "kestrovan: debug server LISTENING", 60.0);
      const std::string pong = request(port, "{\"cmd\":\"ping\",\"id\":1}\n");
      platform::terminate_process_group(&child);

      const std::string package = package_of(state);
      SCOPED_TRACE(package);
      EXPECT_NE(pong.find("\"ok\":true"), std::string::npos) << out;
      for (const char* bad : {"WARNING", "cannot launch", "mods unavailable"})
        EXPECT_EQ(out.find(bad), std::string::npos) << out;
      if (const auto it = kPluginLines.find(package); it != kPluginLines.end()) {
        EXPECT_NE(out.find(it->second), std::string::npos) << out;
      }
      const std::string saved = read_text(dir / "mods/state.toml");
      EXPECT_NE(saved.find("package_id = \"" + package + "\"\nid = "), std::string::npos) << saved;
      EXPECT_NE(saved.find("enabled = true"), std::string::npos) << saved;
    }
  }
}

// The request of every row of docs/debug-server.md's table, and the ping of
// its first example, answered with "ok":true by the demo.
TEST(DocsDebugServer, EveryExampleRequestSucceeds) {
  std::ifstream in(fs::path(KV_SOURCE_DIR) / "docs/debug-server.md");
  std::vector<std::string> requests;
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find("`{\"cmd\""); at != std::string::npos; at = line.find("`{\"cmd\"", at + 1)) {
      const size_t end = line.find('`', at + 1);
      requests.push_back(line.substr(at + 1, end - at - 1));
    }
  }
  ASSERT_GE(requests.size(), 10u);
  TempDir dir;
  const fs::path program = place_program(dir.path());
  const uint16_t port = free_loopback_port();
  const fs::path demo = fs::path(KV_BUILD_DIR) / "guest/demo";
  platform::SpawnOptions opts;
  opts.working_dir = dir.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process({program.string(), "--headless", "--memcard-dir", (dir / "cards").string(),
                                       "--game", (demo / "game.toml").string(), "--disc",
                                       (demo / "demo_disc.cue").string(), "--debug-port", std::to_string(port)},
                                      opts, &child));
  const std::string out = read_until(child.output_fd, "kestrovan: debug server LISTENING", 60.0);
  for (const std::string& r : requests) {
    const std::string reply = request(port, r + "\n");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << r << " -> " << reply << "\n" << out;
  }
  platform::terminate_process_group(&child);
}

}  // namespace
