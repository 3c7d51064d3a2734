#include "platform/confined_path.h"

#include <string>
#include <system_error>

namespace platform {

bool confine_output_path(const char* dir, const char* name, std::filesystem::path* out) {
  namespace fs = std::filesystem;
  if (!dir || !*dir || !name || !*name) return false;
  const fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
  for (const fs::path& part : rel)
    if (part == "..") return false;
  if (!rel.has_filename()) return false;

  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path target = root / rel.lexically_normal();
  // Walk down to the file's folder, creating what is missing; a link on the
  // way could lead outside, so none is followed.
  fs::path cur = root;
  for (const fs::path& part : rel.lexically_normal().parent_path()) {
    cur /= part;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (fs::is_symlink(st)) return false;
    if (!fs::exists(st)) {
      if (!fs::create_directory(cur, ec) || ec) return false;
    } else if (!fs::is_directory(st)) {
      return false;
    }
  }
  // The directory the file lands in, with every link resolved, must still be
  // inside the output folder, and the file itself must not be a link.
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return false;
  const std::string r = root.native(), p = parent.native();
  const bool inside = p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
                                 (r.back() == '/' || p[r.size()] == '/'));
  if (!inside) return false;
  const fs::file_status st = fs::symlink_status(parent / target.filename(), ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) return false;
  if (out) *out = parent / target.filename();
  return true;
}

}  // namespace platform
