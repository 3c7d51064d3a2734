/*
 * Checks where a BIOS image is found for a given text, by building small directory trees and
 * comparing the path that comes back. The result depends on two pieces of process-wide state, the
 * current directory and the executable path, so each test sets both before it asks. One test walks
 * a table of trees through the search steps, and the other covers null, empty and absolute texts.
 */
#include "frontend/bios_location.h"

#include <gtest/gtest.h>

#include "platform/exe_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The executable lives in <root>/app/bin; the search starts elsewhere, in
// <root>/cwd.
class BiosLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_dir = tree.path() / "app/bin";
    cwd = tree.path() / "cwd";
    fs::create_directories(exe_dir);
    fs::create_directories(cwd);
    // Only the path is set; no such file is created. The override outlives the test body, so
    // TearDown has to undo it.
    platform::set_executable_path_for_test(exe_dir / "kestrovan");
  }
  void TearDown() override { platform::reset_executable_path(); }
  kvtest::TempDir tree;
  fs::path exe_dir, cwd;
};

}  // namespace

TEST_F(BiosLocation, SearchSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the tree; a trailing '/' makes a folder
    const char* text;
    std::string expected;  // relative to the tree; "=" + text for the text unchanged
  };
  // Where a case lists two candidates, the expected one shows which step wins: the text as given
  // beats the bios folder, and the executable's own directory beats its parent. The single-file
  // cases leave the earlier steps nothing to find.
  const Case cases[] = {
      {"the text as given, made absolute", {"cwd/SCPH1001.BIN", "cwd/bios/scph1001.bin"}, "SCPH1001.BIN",
       "cwd/SCPH1001.BIN"},
      {"a bios folder in the current directory", {"cwd/bios/scph1001.bin"}, "SCPH1001.BIN", "cwd/bios/scph1001.bin"},
      {"the executable's directory", {"app/bin/SCPH1001.BIN", "app/SCPH1001.BIN"}, "SCPH1001.BIN",
       "app/bin/SCPH1001.BIN"},
      {"an ancestor of the executable's directory", {"app/SCPH1001.BIN"}, "SCPH1001.BIN", "app/SCPH1001.BIN"},
      {"same model in the executable's bios folder", {"app/bin/bios/psx-scph1001.rom"}, "SCPH1001.BIN",
       "app/bin/bios/psx-scph1001.rom"},
      {"same model beside an ancestor", {"app/scph-x-scph1001.bin"}, "SCPH1001.BIN", "app/scph-x-scph1001.bin"},
      {"a kestrovan-v4 folder above", {"kestrovan-v4/SCPH1001.BIN"}, "SCPH1001.BIN", "kestrovan-v4/SCPH1001.BIN"},
      {"a relative folder text", {"app/kestrovan-v4/bios/SCPH1001.BIN"}, "bios/SCPH1001.BIN",
       "app/kestrovan-v4/bios/SCPH1001.BIN"},
      {"a .bak name never qualifies", {"app/bin/bios/SCPH1001.BIN.bak", "cwd/bios/scph1001.rom.bak"}, "SCPH1001.BIN",
       "=SCPH1001.BIN"},
      {"a folder of the model's name does not qualify", {"app/bin/scph1001.bin/"},
       "SCPH1001.BIN", "=SCPH1001.BIN"},
      {"a folder is found as it is", {"cwd/dumps/"}, "dumps", "cwd/dumps"},
      {"nothing found", {}, "SCPH1001.BIN", "=SCPH1001.BIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that files from an earlier one cannot satisfy a later search.
    // The fixture's own tree is not used here.
    kvtest::TempDir t;
    const fs::path root = t.path();
    fs::create_directories(root / "app/bin");
    fs::create_directories(root / "cwd");
    platform::set_executable_path_for_test(root / "app/bin/kestrovan");
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        fs::create_directories(root / f);
      else
        kvtest::write_text(root / f, "rom");
    }
    // Declared after t, so it is destroyed first and the tree is removed last.
    kvtest::ScopedCwd in(root / "cwd");
    // "=SCPH1001.BIN" expects the bare relative text back, while "cwd/dumps" expects that path
    // below this case's root.
    const fs::path expected = c.expected[0] == '=' ? fs::path(c.expected.substr(1)) : root / c.expected;
    EXPECT_EQ(resolve_bios_path(c.text, "kestrovan"), expected);
  }
}

TEST_F(BiosLocation, EmptyAndAbsoluteTexts) {
  kvtest::ScopedCwd in(cwd);
  EXPECT_EQ(resolve_bios_path(nullptr, "kestrovan"), fs::path());
  EXPECT_EQ(resolve_bios_path("", "kestrovan"), fs::path());
  // An absolute path that does not exist is not searched for elsewhere.
  kvtest::write_text(exe_dir / "SCPH1001.BIN", "rom");
  // Neither the file nor its dumps folder exists yet, so the text comes back unchanged although
  // the executable's directory holds a file of that name.
  const std::string missing = (tree.path() / "dumps/SCPH1001.BIN").string();
  EXPECT_EQ(resolve_bios_path(missing.c_str(), "kestrovan"), fs::path(missing));
  // ... but a same-model file beside it is taken.
  kvtest::write_text(tree.path() / "dumps/bios/scph1001.rom", "rom");
  // The match sits in a bios folder under the missing file's directory and differs in case and
  // extension. It must be written only after the check above, whose answer it changes.
  EXPECT_EQ(resolve_bios_path(missing.c_str(), "kestrovan"), tree.path() / "dumps/bios/scph1001.rom");
}
