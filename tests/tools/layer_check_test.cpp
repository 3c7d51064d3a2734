// tools/layers.py: the include layering of the source folders, checked on
// small trees made here and on the project's own tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/python3.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_text;

// Runs the layer script in a python process of its own over the tree at `root`. Callers assert
// `started` before anything else, since without a process the exit code and output say nothing
// about the script. With -B python writes no bytecode cache.
platform::ProcessResult check(const fs::path& root) {
  return platform::run_process_capture({kvtest::python3_program(), "-B", KV_LAYERS_PY, "--root", root.string()});
}

TEST(LayerCheck, ReportsEachUpwardIncludeAndFails) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    int want_rc;
    // Matched as substrings of the whole output: the "\n" closing an entry pins the end of its
    // line, while the start stays free.
    std::vector<std::string> want_lines;  // each must appear in the output
    // A bare "->" here rules out findings between any two layers, as each reported include and
    // each summary line holds one.
    std::vector<std::string> never;       // none may appear
  };
  // The line numbers count blank lines too: in the first text the host include follows <cstdint>,
  // an empty line and core/bus.h, hence bus.cpp:4. Included files such as mods/mod_runtime.h need
  // not exist in the tree, so the layer has to come from the path as written.
  const std::vector<Case> cases = {
      {"an include from the console into the host loop",
       {{"core/bus.cpp", "#include <cstdint>\n\n#include \"core/bus.h\"\n#include \"host/host_loop.h\"\n"},
        {"host/host_loop.h", "#pragma once\n"}},
       1,
       {"core/bus.cpp:4: core -> host (host/host_loop.h)\n", "core -> host: 1 include runs upward\n"},
       {"no include runs upward"}},
      {"the platform reaching a service, in a nested header, spaced",
       {{"platform/sub/dialog.h", "  #  include \"mods/mod_runtime.h\"\n"}},
       1,
       {"platform/sub/dialog.h:1: platform -> mods (mods/mod_runtime.h)\n"},
       {}},
      {"angle brackets count too; two in one pair are summed",
       {{"gpu/gpu.cpp", "#include <frontend/startup.h>\n#include \"frontend/main.h\"\n"}},
       1,
       {"gpu/gpu.cpp:1: gpu -> frontend (frontend/startup.h)\n", "gpu/gpu.cpp:2: gpu -> frontend (frontend/main.h)\n",
        "gpu -> frontend: 2 includes run upward\n"},
       {}},
      {"downward and same-layer includes pass",
       {{"frontend/main.cpp", "#include \"host/host_loop.h\"\n#include \"debug/server.h\"\n#include \"platform/x.h\"\n"},
        {"state/save.cpp", "#include \"mods/mod_runtime.h\"\n#include \"core/bus.h\"\n"},
        {"core/bus.cpp", "#include \"gpu/gpu.h\"\n#include \"generated/table.h\"\n"}},
       0,
       {"no include runs upward\n"},
       {"->"}},
      {"comments, other files and folders outside the layers are not sources",
       {{"core/bus.cpp", "// #include \"host/host_loop.h\"\nint x; // #include \"frontend/a.h\"\n"},
        {"core/notes.txt", "#include \"host/host_loop.h\"\n"},
        {"tests/core/bus_test.cpp", "#include \"frontend/startup.h\"\n"},
        {"tools/x/main.cpp", "#include \"frontend/startup.h\"\n"}},
       0,
       {"no include runs upward\n"},
       {"->"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that no case sees the files of another; it is also removed when the
    // ASSERT below leaves the test early.
    TempDir tree;
    for (const auto& [path, text] : c.files) write_text(tree / path, text);
    const platform::ProcessResult r = check(tree.path());
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, c.want_rc) << r.output;
    for (const std::string& line : c.want_lines) EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
    for (const std::string& text : c.never) EXPECT_EQ(r.output.find(text), std::string::npos) << r.output;
  }
}

// Exit code 2 keeps "nothing to check" apart from 0 (passed) and 1 (upward includes), so a wrong
// root cannot pass as a good tree. The include in src/core.cpp would point upward from core, but
// src is no layer folder.
TEST(LayerCheck, ATreeWithoutLayerFoldersIsAnError) {
  TempDir tree;
  write_text(tree / "src/core.cpp", "#include \"host/host_loop.h\"\n");
  const platform::ProcessResult r = check(tree.path());
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("holds none of the layer folders; nothing checked"), std::string::npos) << r.output;
}

TEST(LayerCheck, ThisTreeHasNoUpwardInclude) {
  const platform::ProcessResult r = check(KV_SOURCE_DIR);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Compared whole, not searched: one extra line of output fails the test.
  EXPECT_EQ(r.output, "no include runs upward\n");
}

}  // namespace
