// docs/mods.md as a user follows it: every state.toml example in it is put
// beside a copy of the program with the shipped packages and the manifest
// examples installed, and its command line is run on the demo. Each example
// must commit without a warning, keep its feature switched on in the
// rewritten state.toml, and show its plugin's own start-up line where it
// prints one. The manifest example, installed where its first line says,
// must change the demo's save as the document says: with no state.toml (its
// feature is on by default) and with the state.toml that picks its option.
// The examples of docs/debug-server.md are sent to a running program and
// must answer as the page prints them. The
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
#include "support/demo_card_save.h"
#include "support/demo_title.h"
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

// The examples of docs/mods.md: its command lines, its state.toml files,
// and its manifests (a block whose first line is "# mods/packages/...").
struct ModsDoc {
  std::vector<std::string> commands;
  std::vector<std::string> states;
  std::map<std::string, std::string> manifests;  // path under mods/ -> text
};

ModsDoc mods_doc() {
  ModsDoc doc;
  for (const Block& b : fenced_blocks(fs::path(KV_SOURCE_DIR) / "docs/mods.md")) {
    if (b.lang == "sh") {
      std::istringstream in(b.text);
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) doc.commands.push_back(l);
    } else if (b.lang == "toml" && b.text.rfind("# mods/packages/", 0) == 0) {
      const size_t eol = b.text.find('\n');
      doc.manifests[b.text.substr(7, eol - 7)] = b.text;
    } else if (b.lang == "toml") {
      doc.states.push_back(b.text);
    }
  }
  return doc;
}

// A copy of the program in `dir` with the shipped packages and the
// document's manifests installed beside it.
fs::path place_program_with_packages(const fs::path& dir, const ModsDoc& doc) {
  const fs::path program = place_program(dir);
  fs::create_directories(dir / "mods");
  fs::copy(fs::path(KV_BUILD_DIR) / "mods/packages", dir / "mods/packages", fs::copy_options::recursive);
  for (const auto& [rel, text] : doc.manifests) {
    fs::create_directories((dir / "mods" / rel).parent_path());
    write_text(dir / "mods" / rel, text);
  }
  return program;
}

// A command line of the document with its build/ paths naming the test's
// program and the build's demo.
std::vector<std::string> command_args(const std::string& command, const fs::path& program) {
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
  return args;
}

TEST(DocsMods, EveryExampleRunsAsWritten) {
  const ModsDoc doc = mods_doc();
  ASSERT_FALSE(doc.commands.empty());
  ASSERT_FALSE(doc.states.empty());
  for (const std::string& command : doc.commands) {
    for (const std::string& state : doc.states) {
      TempDir dir;
      const fs::path program = place_program_with_packages(dir.path(), doc);
      write_text(dir / "mods/state.toml", state);
      std::vector<std::string> args = command_args(command, program);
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

// The value of `key = ...` on its own line of a TOML text ("" when absent),
// without its quotes.
std::string toml_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) != 0) continue;
    std::string v = line.substr(key.size() + 3);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.find('"', 1) - 1);
    return v;
  }
  return "";
}

// Hex bytes as a manifest writes them (spaces allowed).
std::string hex_text_bytes(const std::string& hex) {
  std::string digits, out;
  for (char c : hex)
    if (c != ' ' && c != '_') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The manifest example: a default-enabled feature whose patches give the
// demo's save one title per value of its option. Installed, it retitles the
// save with no state.toml, and the document's state.toml for it picks the
// other title.
TEST(DocsMods, TheManifestExampleChangesTheDemosSave) {
  const ModsDoc doc = mods_doc();
  ASSERT_EQ(doc.manifests.size(), 1u);
  ASSERT_FALSE(doc.commands.empty());
  const std::string manifest = doc.manifests.begin()->second;
  const std::string package = toml_value(manifest, "id");
  std::vector<std::string> patches;  // the text of each [[patch]] table
  for (size_t at = manifest.find("[[patch]]"); at != std::string::npos;) {
    const size_t next = manifest.find("[[", at + 1);
    patches.push_back(manifest.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(patches.size(), 2u);
  // The address the document gives is where this build's demo keeps its title.
  const uint32_t address = demo_title_address(fs::path(KV_BUILD_DIR) / "guest/demo/demo.exe");
  for (const std::string& p : patches) {
    EXPECT_EQ(std::stoul(toml_value(p, "address"), nullptr, 0), address)
        << "docs/mods.md's example patches another address than the demo's title";
    EXPECT_EQ(hex_text_bytes(toml_value(p, "expected")), kDemoStockTitle);
  }
  // The title each option value gives.
  const auto title_for = [&](const std::string& value) {
    for (const std::string& p : patches)
      if (toml_value(p, "when_value") == value) return hex_text_bytes(toml_value(p, "replace"));
    return std::string();
  };
  struct Case {
    std::string state;  // "" = no state.toml
    std::string title;
  };
  std::vector<Case> cases = {{"", title_for(toml_value(manifest, "default"))}};
  for (const std::string& state : doc.states)
    if (state.find("package_id = \"" + package + "\"") != std::string::npos)
      cases.push_back({state, title_for(toml_value(state, "title"))});
  ASSERT_EQ(cases.size(), 2u) << "one state.toml example picks the package's option";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_FALSE(c.title.empty());
    TempDir dir;
    const fs::path program = place_program_with_packages(dir.path(), doc);
    if (!c.state.empty()) write_text(dir / "mods/state.toml", c.state);
    std::vector<std::string> args = command_args(doc.commands.front(), program);
    for (const std::string& extra : {std::string("--headless"), std::string("--memcard-dir"), (dir / "cards").string()})
      args.push_back(extra);
    platform::SpawnOptions opts;
    opts.working_dir = dir.path().string();
    platform::ChildProcess child;
    ASSERT_TRUE(platform::spawn_process(args, opts, &child));
    bool saved = false;
    const fs::path card = dir / "cards/card1.mcd";
    const std::string out = read_until_demo_saves(child.output_fd, card, 120.0, saved);
    platform::terminate_process_group(&child);
    EXPECT_NE(out.find("kestrovan: applied mod plan "), std::string::npos) << out;
    for (const char* bad : {"WARNING", "cannot launch", "mods unavailable", "guard failed"})
      EXPECT_EQ(out.find(bad), std::string::npos) << out;
    ASSERT_TRUE(saved) << out;
    const std::string image = read_text(card);
    EXPECT_NE(image.find(c.title), std::string::npos);
    EXPECT_EQ(image.find(kDemoStockTitle), std::string::npos);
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
