// docs/mods.md as a user follows it: every state.toml example in it is put
// beside a copy of the program with the shipped packages, and its command
// line is run on the demo. Each example must commit without a warning, keep
// its feature switched on in the rewritten state.toml, and show its plugin's
// own start-up line where it prints one. The examples of
// docs/debug-server.md are sent to a running program and must answer as the
// page prints them. The
// BIOS profile example of docs/settings.md, its files written as it names
// them into a copy of the checkout's layout, must boot the demo on the
// build's variant BIOS image.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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

// docs/debug-server.md against the demo: every example pair ("request:"
// then "reply:") answers exactly the reply the page prints, and the request
// of every row of its command table answers "ok":true.
TEST(DocsDebugServer, EveryExampleAnswersAsThePagePrintsIt) {
  std::ifstream in(fs::path(KV_SOURCE_DIR) / "docs/debug-server.md");
  std::vector<std::string> requests;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    request: ", 0) == 0) pending = line.substr(13);
    if (line.rfind("    reply:", 0) == 0 && !pending.empty()) {
      pairs.emplace_back(pending, line.substr(line.find('{')));
      pending.clear();
    }
    for (size_t at = line.find("`{\"cmd\""); at != std::string::npos; at = line.find("`{\"cmd\"", at + 1)) {
      const size_t end = line.find('`', at + 1);
      requests.push_back(line.substr(at + 1, end - at - 1));
    }
  }
  ASSERT_GE(requests.size(), 10u);
  ASSERT_GE(pairs.size(), 5u);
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
  for (const auto& [req, reply] : pairs) EXPECT_EQ(request(port, req + "\n"), reply + "\n") << req << "\n" << out;
  for (const std::string& r : requests) {
    const std::string reply = request(port, r + "\n");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << r << " -> " << reply << "\n" << out;
  }
  platform::terminate_process_group(&child);
}

// The fenced blocks of one "## " section of a Markdown file.
std::vector<Block> section_blocks(const fs::path& file, const std::string& heading) {
  std::ifstream in(file);
  std::ostringstream part;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## " + heading;
    if (inside) part << line << "\n";
  }
  TempDir dir;
  write_text(dir / "part.md", part.str());
  return fenced_blocks(dir / "part.md");
}

TEST(DocsSettings, TheBiosProfileExampleBootsTheVariantImage) {
  const std::vector<Block> blocks = section_blocks(fs::path(KV_SOURCE_DIR) / "docs/settings.md", "A BIOS of one's own");
  // A checkout as the example expects one: the project root's marker, and
  // build/ with the program and the build's guest files.
  TempDir root;
  fs::create_directories(root / ".git");
  const fs::path program = place_program(root / "build");
  fs::create_directory_symlink(fs::path(KV_BUILD_DIR) / "guest", root / "build/guest");
  std::vector<std::string> files, commands;
  for (const Block& b : blocks) {
    if (b.lang == "sh") {
      std::istringstream in(b.text);
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) commands.push_back(l);
      continue;
    }
    // A file's block begins with a "# <path>" line naming where it goes.
    const size_t eol = b.text.find('\n');
    ASSERT_EQ(b.text.rfind("# ", 0), 0u) << b.text;
    const std::string rel = b.text.substr(2, eol - 2);
    write_text(root / rel, b.text.substr(eol + 1));
    files.push_back(rel);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"mybios/variant.toml", "mybios/variant_seeds.txt", "mybios/game.toml"}));
  ASSERT_EQ(commands.size(), 1u);

  std::vector<std::string> args = words(commands[0]);
  ASSERT_EQ(args.front(), "build/kestrovan");
  args.front() = program.string();
  const uint16_t port = free_loopback_port();
  for (const std::string& extra : {std::string("--headless"), std::string("--memcard-dir"), (root / "cards").string(),
                                   std::string("--debug-port"), std::to_string(port)})
    args.push_back(extra);
  platform::SpawnOptions opts;
  opts.working_dir = root.path().string();
  platform::ChildProcess child;
  ASSERT_TRUE(platform::spawn_process(args, opts, &child));
  std::string out = read_until(child.output_fd, "kestrovan: debug server LISTENING", 60.0);
  const std::string info = request(port, "{\"cmd\":\"bios_info\",\"id\":1}\n");
  // The demo boots on it (after the variant's own intro) and shows its
  // picture.
  out += read_until(child.output_fd, "kestrovan guest: demo: start", 120.0);
  std::string gpu;
  for (int tries = 0; tries < 600; ++tries) {
    gpu = request(port, "{\"cmd\":\"gpu_state\",\"id\":2}\n");
    if (gpu.find("\"disabled\":0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out += read_available(child.output_fd);
  platform::terminate_process_group(&child);

  EXPECT_NE(info.find("\"image_id\":\"KVVARIANT\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"match\":1"), std::string::npos) << "the loaded ROM is the profile's image: " << info;
  EXPECT_NE(gpu.find("\"disabled\":0"), std::string::npos) << gpu << "\n" << out;
  const std::string image = (root / "build/guest/bios/openbios_variant.bin").string();
  EXPECT_NE(out.find("kestrovan: BIOS profile " + (root / "mybios/variant.toml").string() +
                     ": image KVVARIANT (524288 bytes, CRC32 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan: BIOS KVVARIANT from " + image + " (a selectable image): named by --bios\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kestrovan runtime: loading BIOS from " + image + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kestrovan guest: demo: start"), std::string::npos) << out;
  for (const char* bad : {"WARNING", "not used", "no such file"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
}

}  // namespace
