/*
 * Searches for files around the current directory and the executable, and keeps single paths in
 * small text files beside the executable. File system errors come back as error codes or reasons,
 * never as a stop of the program: a failed search gives an empty path, which callers must test
 * for.
 */
#include "frontend/runtime_paths.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/directory.h"

namespace fs = std::filesystem;

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

fs::path absolute_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// With `rel` "bios/a.bin" present only under /opt, a start of /opt/game/bin yields /opt.
fs::path find_upward(fs::path start, const fs::path& rel) {
  fs::path d = absolute_quiet(start);
  if (d.empty()) {
    std::error_code ec;
    d = fs::current_path(ec);
    if (ec) return {};
  }
  std::error_code ec;
  // A start that names a file, or nothing that exists, begins at its parent.
  if (!fs::is_directory(d, ec)) d = d.parent_path();
  for (;;) {
    if (exists_quiet(d / rel)) return d;
    // The root is its own parent, which ends the climb.
    if (!d.has_parent_path() || d.parent_path() == d) return {};
    d = d.parent_path();
  }
}

fs::path resolve_existing_runtime_path(const char* name, const char* argv0) {
  if (!name || !*name) return {};
  fs::path p(name);
  if (exists_quiet(p)) return absolute_quiet(p);
  // Joining an absolute path to a directory would just give that path again, so searching further
  // is pointless.
  if (p.is_absolute()) return {};
  fs::path e = exe_dir_from_argv(argv0);
  if (exists_quiet(e / p)) return absolute_quiet(e / p);
  fs::path d = find_upward(e, p);
  if (!d.empty()) return absolute_quiet(d / p);
  return {};
}

fs::path read_cached_path(const char* argv0, const char* file_name) {
  fs::path f = exe_dir_from_argv(argv0) / file_name;
  std::string line, why;
  int err = 0;
  if (!platform::read_regular_file(f.string(), 1u << 16, &line, &why, &err)) {
    // A missing file holds nothing yet; one that is there and refused is said.
    if (err != ENOENT)
      std::fprintf(stderr, "kestrovan: WARNING: cannot read %s: %s; the path it holds is not used\n", f.c_str(),
                   why.c_str());
    return {};
  }
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return {};
  return fs::path(line);
}

// A failed write only prints a warning; the caller is not told.
void write_cached_path(const char* argv0, const char* file_name, const fs::path& path) {
  fs::path f = exe_dir_from_argv(argv0) / file_name;
  std::string why;
  if (!platform::write_file_atomic(f, path.string() + "\n", &why))
    std::fprintf(stderr, "kestrovan: WARNING: %s not written: %s\n", f.c_str(), why.c_str());
}
