#include "host/exe_dir.h"

#include <cstdlib>
#include <system_error>

#include "platform/exe_path.h"

namespace fs = std::filesystem;

fs::path absolute_quiet(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? fs::path() : a;
}

fs::path exe_dir_from_argv(const char* argv0) {
  fs::path exe = platform::executable_path();
  if (!exe.empty()) return exe.parent_path();
  if (const char* app = std::getenv("APPIMAGE"); app && *app) {
    fs::path a = absolute_quiet(app);
    if (!a.empty()) return a.parent_path();
  }
  if (argv0 && *argv0) {
    fs::path a = absolute_quiet(argv0);
    if (!a.empty()) return a.parent_path();
  }
  return ".";
}
