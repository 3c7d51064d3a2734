// A test binary started inside the build tree (as CTest starts it, in its
// folder of build/tests) moves into a temporary folder of its own, so that
// what the code under test writes into the current folder (the run report,
// the freeze heartbeat and dumps, the exit trace) never lands in the build
// tree. One started elsewhere (a child a test runs in its own folder) stays
// where it was started. The process that made the folder removes it when it
// ends; forked children leave it alone.
//
// The folder is named in the environment: a child that gtest starts again
// in the build tree (a death test in the "threadsafe" style) works in its
// parent's folder and keeps its temp files there, so that what it leaves
// when it dies or exits without cleaning up goes with the parent's folder.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kFolderVar = "KV_TEST_RUN_FOLDER";

struct RunFolder {
  std::filesystem::path dir;
  pid_t owner = -1;

  RunFolder() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::weakly_canonical(std::filesystem::current_path(ec), ec);
    const std::filesystem::path build = std::filesystem::weakly_canonical(KV_BUILD_DIR, ec);
    const auto rel = cwd.lexically_relative(build);
    if (ec || rel.empty() || *rel.begin() == "..") return;
    if (const char* parent = getenv(kFolderVar); parent && *parent && chdir(parent) == 0) {
      setenv("TMPDIR", parent, 1);
      return;
    }
    std::string name = (std::filesystem::temp_directory_path(ec) / "kvtest-run-XXXXXX").string();
    if (ec || !mkdtemp(name.data())) return;
    if (chdir(name.c_str()) != 0) {
      std::filesystem::remove(name, ec);
      return;
    }
    dir = name;
    owner = getpid();
    setenv(kFolderVar, name.c_str(), 1);
  }
  ~RunFolder() {
    if (dir.empty() || getpid() != owner) return;
    std::error_code ec;
    std::filesystem::current_path(dir.parent_path(), ec);
    std::filesystem::remove_all(dir, ec);
  }
};

const RunFolder s_run_folder;

}  // namespace
