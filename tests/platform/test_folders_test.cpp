// The test binaries' own folders: what a child of a test leaves in its temp
// folder goes with a folder its parent owns, and a forked child never
// removes its parent's folders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& p, const fs::path& dir) {
  const fs::path rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(dir));
  return !rel.empty() && *rel.begin() != "..";
}

// A folder made where the child's temp folder is and never removed: the
// child leaves by _Exit.
[[noreturn]] void abandon_a_folder() {
  const kvtest::TempDir dir;
  kvtest::write_text(dir / "left.txt", "x");
  std::printf("folder=%s\n", dir.path().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// One folder for the whole binary, as the shared copy of the program has.
const kvtest::TempDir& shared_folder() {
  static const kvtest::TempDir dir;
  return dir;
}

TEST(TestFolders, ForkedChildThatExitsLeavesItsParentsSharedFolder) {
  const fs::path dir = shared_folder().path();
  kvtest::write_text(dir / "kept.txt", "x");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);  // destroys the child's copy of the static folder
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(dir / "kept.txt"));
}

TEST(TestFolders, SelfChildsAbandonedFolderGoesWithTheParentsFolder) {
  if (kvtest::child_mode()) abandon_a_folder();
  fs::path left;
  {
    kvtest::TempDir cwd;
    const auto r = kvtest::run_self_child(kvtest::self_child("abandon", cwd.path().string()));
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t at = r.output.find("folder=");
    ASSERT_NE(at, std::string::npos) << r.output;
    left = r.output.substr(at + 7, r.output.find('\n', at) - at - 7);
    EXPECT_TRUE(fs::exists(left / "left.txt")) << left;
    EXPECT_TRUE(inside(left, cwd.path())) << left << " outside " << cwd.path();
  }
  EXPECT_FALSE(fs::exists(left)) << left;
}

// A death test in the threadsafe style runs in a fresh start of this binary:
// started in the build tree by CTest, it works in its parent's run folder,
// which the parent removes when it ends.
TEST(TestFolders, ThreadsafeDeathTestChildKeepsItsTempFilesInTheParentsRunFolder) {
  const char* run_folder = std::getenv("KV_TEST_RUN_FOLDER");
  if (!run_folder || !*run_folder) GTEST_SKIP() << "not started in the build tree";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string pattern;
  for (const char c : std::string(run_folder) + "/kvtest-") {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_') pattern += '\\';
    pattern += c;
  }
  EXPECT_EXIT(
      {
        const kvtest::TempDir dir;
        std::fprintf(stderr, "folder=%s\n", dir.path().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "folder=" + pattern);
}

}  // namespace
