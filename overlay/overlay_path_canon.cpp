/*
 * Resolves cache paths through platform::real_path and compares them with the root as text;
 * overlay_cache_file_confined joins the two, so its root must already be canonical while its path
 * need not be.
 */
#include "overlay/overlay_path_canon.h"

#include <cstring>

#include "platform/directory.h"

int overlay_path_canonicalize(const char* path, char* buf, size_t size) {
  if (!path || !*path || !buf || size <= 1) return 0;
  const std::string real = platform::real_path(path);
  if (real.empty() || real.size() + 1 > size) return 0;
  std::memcpy(buf, real.c_str(), real.size() + 1);
  return 1;
}

int cache_path_has_root(const char* canonical_root, const char* canonical_path) {
  if (!canonical_root || !canonical_path) return 0;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  size_t n = std::strlen(canonical_root);
  while (n > 0 && is_sep(canonical_root[n - 1])) --n;
  if (n == 0) return is_sep(canonical_path[0]) ? 1 : 0;
  if (std::strncmp(canonical_root, canonical_path, n) != 0) return 0;
  // Root "/a/cache" matches the first 8 bytes of "/a/cache2/x.so", but the byte after them is '2',
  // so the path is refused.
  return is_sep(canonical_path[n]) ? 1 : 0;
}

int overlay_cache_file_confined(const std::string& canonical_root, const std::string& path) {
  if (canonical_root.empty()) return 0;
  const std::string real = platform::real_path(path);
  if (real.empty() || !platform::is_regular_file(real)) return 0;
  return cache_path_has_root(canonical_root.c_str(), real.c_str());
}
