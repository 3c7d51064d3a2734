// Final paths of files in the overlay cache and the rule that keeps module
// loads inside the cache root: the cache directory is the trust boundary, and
// only regular files that really lie inside it (after every link is
// resolved) are ever opened as modules.
#pragma once
#include <cstddef>
#include <string>

// 1 with the final path (links, "." and ".." resolved) in buf, 0 when the
// path is null or empty, does not exist, or the result does not fit size
// bytes with its terminating NUL.
int overlay_path_canonicalize(const char* path, char* buf, size_t size);

// 1 when the canonical path lies inside the canonical root: trailing
// separators of the root are ignored; the path must begin with the root and
// continue with a separator. An empty root admits only paths that begin with
// a separator. Compared byte for byte: names on this platform's file systems
// differ by case.
int cache_path_has_root(const char* canonical_root, const char* canonical_path);

// 1 when path names a regular file (a link is followed) whose final path lies
// inside canonical_root; the scan and the preflight take no other file.
int overlay_cache_file_confined(const std::string& canonical_root, const std::string& path);
