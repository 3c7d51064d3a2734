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

#include <cstdint>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/resident_memory.h"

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

// Before any case registers (the registry's entries are the first heap a
// test process fills): the heap's first extent is made resident in one call
// instead of a page fault per page as it fills. Contents stay as they are.
__attribute__((constructor(101))) void heap_resident() {
  void* first = malloc(1);
  if (!first) return;
  const auto lo = uintptr_t(first);
  const auto hi = uintptr_t(sbrk(0));
  if (hi > lo && hi - lo <= (uintptr_t(1) << 20)) platform::touch_pages(first, hi - lo);
  free(first);
}

}  // namespace
