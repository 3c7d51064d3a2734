/*
 * Checks how runtime files are located and how a chosen path is remembered between runs. A
 * relative name is tried in the current directory, then in the executable's folder, then in the
 * folders above it. Remembered paths are one-line files beside the executable, written by
 * write_cached_path and read by read_cached_path. The tests share the overridden executable path
 * and the APPIMAGE variable, which the fixture clears after each one.
 */
#include "frontend/runtime_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/exe_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kvtest::ScopedCwd;
using kvtest::TempDir;
using kvtest::write_text;

namespace {

// A game folder G with the executable in G/build, and an unrelated folder
// that the tests start from.
class RuntimePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    game = tmp / "G";
    build = game / "build";
    elsewhere = tmp / "elsewhere";
    fs::create_directories(build);
    fs::create_directories(elsewhere);
    write_text(build / "kestrovan", "");
    platform::set_executable_path_for_test(build / "kestrovan");
  }
  void TearDown() override {
    platform::reset_executable_path();
    unsetenv("APPIMAGE");
  }
  TempDir tmp;
  fs::path game, build, elsewhere;
};

}  // namespace

TEST_F(RuntimePaths, ExeDirComesFromThePlatformFirst) {
  // APPIMAGE and the argument both name other folders, so getting `build` shows that the
  // platform's answer outranks them.
  setenv("APPIMAGE", (elsewhere / "app.AppImage").c_str(), 1);
  EXPECT_EQ(exe_dir_from_argv("/somewhere/else/prog"), build);
}

// With the platform query failing, the folder of APPIMAGE comes first, then the folder of the
// program argument, then "." when the argument is null or empty.
TEST_F(RuntimePaths, ExeDirFallbacksWhenThePlatformCannotTell) {
  platform::set_executable_path_for_test({}, /*fail=*/true);
  EXPECT_EQ(exe_dir_from_argv("/opt/x/prog"), fs::path("/opt/x"));
  setenv("APPIMAGE", "/apps/K.AppImage", 1);
  EXPECT_EQ(exe_dir_from_argv("/opt/x/prog"), fs::path("/apps"));
  unsetenv("APPIMAGE");
  EXPECT_EQ(exe_dir_from_argv(nullptr), fs::path("."));
  EXPECT_EQ(exe_dir_from_argv(""), fs::path("."));
}

TEST_F(RuntimePaths, GameTomlAboveTheBuildFolderIsFoundFromElsewhere) {
  write_text(game / "game.toml", "x");
  // The current directory holds no game.toml here, so the match can only come from climbing out of
  // G/build into G.
  ScopedCwd cwd(elsewhere);
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", "kestrovan"), game / "game.toml");
}

TEST_F(RuntimePaths, CurrentDirectoryWinsOverExecutableFolder) {
  write_text(build / "game.toml", "exe");
  write_text(elsewhere / "game.toml", "cwd");
  ScopedCwd cwd(elsewhere);
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), elsewhere / "game.toml");
}

TEST_F(RuntimePaths, ExecutableFolderWinsOverItsParents) {
  write_text(build / "game.toml", "exe");
  write_text(game / "game.toml", "parent");
  ScopedCwd cwd(elsewhere);
  EXPECT_EQ(resolve_existing_runtime_path("game.toml", nullptr), build / "game.toml");
}

// A file of the same name exists in G and a relative lookup would find it. An absolute path is
// taken as it stands and is not reduced to its file name.
TEST_F(RuntimePaths, AbsoluteMissingPathIsNotSearched) {
  write_text(game / "game.toml", "x");
  ScopedCwd cwd(elsewhere);
  EXPECT_TRUE(resolve_existing_runtime_path((tmp / "nope" / "game.toml").c_str(), nullptr).empty());
}

TEST_F(RuntimePaths, NothingFoundAndEmptyNames) {
  ScopedCwd cwd(elsewhere);
  EXPECT_TRUE(resolve_existing_runtime_path("no-such-file-anywhere.toml", nullptr).empty());
  EXPECT_TRUE(resolve_existing_runtime_path(nullptr, nullptr).empty());
  EXPECT_TRUE(resolve_existing_runtime_path("", nullptr).empty());
  EXPECT_TRUE(find_upward(build, "no-such-file-anywhere.toml").empty());
}

// The result is the folder that holds the name, not the file itself. For "sub/f" the search starts
// in G/build, finds nothing there, and returns G because G/sub/f exists.
TEST_F(RuntimePaths, FindUpwardFromAFileStartsAtItsFolder) {
  write_text(build / "game.toml", "x");
  EXPECT_EQ(find_upward(build / "kestrovan", "game.toml"), build);
  write_text(game / "sub" / "f", "x");
  EXPECT_EQ(find_upward(build, "sub/f"), game);
}

// The text is cut at the first newline, then carriage returns at its end are dropped: "
// lead\r\r\n" gives " lead", and "\nsecond" gives an empty path. Leading and trailing blanks
// survive because file names may contain them.
TEST_F(RuntimePaths, RememberedPathReadsOnlyTheFirstLine) {
  struct Case {
    const char* content;
    const char* expect;
  } cases[] = {
      {"path\r\nmore\n", "path"},
      {"path\nmore", "path"},
      {"/a/b.bin", "/a/b.bin"},
      {"/a/b.bin \n", "/a/b.bin "},  // trailing blanks stay part of the path
      {" lead\r\r\n", " lead"},
      {"", ""},
      {"\nsecond", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    write_text(build / "bios.cfg", c.content);
    EXPECT_EQ(read_cached_path(nullptr, "bios.cfg"), fs::path(c.expect)) << '"' << c.content << '"';
  }
  EXPECT_TRUE(read_cached_path(nullptr, "disc.cfg").empty());
}

// A remembered path that is there but cannot be read is said, naming the
// file and why; a missing one is not (it holds nothing yet).
TEST_F(RuntimePaths, ARememberedPathThatCannotBeReadIsSaid) {
  const fs::path f = build / "bios.cfg";
  struct Case {
    const char* what;
    void (*place)(const fs::path& f);
    const char* said;  // null: nothing
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, nullptr},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  // The pipe row has no writer, and a plain blocking open would wait for one forever, so the file
  // type has to be noticed first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row may have left a pipe or a folder under this name, and remove_all clears
    // either.
    fs::remove_all(f);
    c.place(f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_cached_path(nullptr, "bios.cfg").empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.said ? "kestrovan: WARNING: cannot read " + f.string() + ": " + c.said +
                                "; the path it holds is not used\n"
                          : "");
  }
  fs::remove_all(f);
}

TEST_F(RuntimePaths, RememberedPathRoundTripsBesideTheExecutable) {
  ScopedCwd cwd(elsewhere);
  write_cached_path(nullptr, "disc.cfg", "/discs/My Game (E).cue");
  // One newline is added on writing and removed on reading. Spaces and parentheses in the name
  // pass through unchanged.
  EXPECT_EQ(kvtest::read_text(build / "disc.cfg"), "/discs/My Game (E).cue\n");
  EXPECT_FALSE(fs::exists(elsewhere / "disc.cfg"));
  EXPECT_EQ(read_cached_path(nullptr, "disc.cfg"), fs::path("/discs/My Game (E).cue"));
}

TEST_F(RuntimePaths, UnwritableFolderKeepsTheOldFile) {
  write_text(build / "bios.cfg", "old\n");
  if (geteuid() != 0) {
    // Read and execute still let the folder be entered, but no new file can be created in it.
    fs::permissions(build, fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    // Root ignores folder permissions; a directory where the temporary file
    // must go makes the write fail the same way.
    fs::create_directory(build / "bios.cfg.tmp");
  }
  // The new text goes to a temporary file first, so a failure at that step leaves bios.cfg as it
  // was.
  write_cached_path(nullptr, "bios.cfg", "/new");
  // Write permission has to come back before the temporary tree can be deleted.
  fs::permissions(build, fs::perms::owner_all);
  EXPECT_EQ(kvtest::read_text(build / "bios.cfg"), "old\n");
}
