// Directory listings and final (link-free) paths.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// One name found in a directory, with what lstat tells about it (a symbolic
// link is reported as a link, not as what it leads to).
struct DirEntry {
  std::string name;
  bool is_regular = false;  // a regular file (not a link)
  bool is_directory = false;
  bool is_symlink = false;
  uint64_t mtime_ns = 0;    // last modification, nanoseconds since the epoch
};

// The entries of `dir` other than "." and "..", sorted by name (the system's
// order is arbitrary). False when the directory cannot be opened; entries
// that vanish while being listed are left out.
bool list_directory(const std::string& dir, std::vector<DirEntry>* out);

// The absolute path with every symbolic link, "." and ".." resolved, or ""
// when the path does not exist or cannot be resolved.
std::string real_path(const std::string& path);

// 1 when `path` names an existing regular file once every link is followed.
bool is_regular_file(const std::string& path);

// Opens `path` for reading in binary when it is a regular file, or returns
// null with errno set (EISDIR for a directory, EINVAL for a pipe, socket or
// device). The open itself never waits, so a named pipe cannot hang it.
std::FILE* open_regular_file(const std::string& path);

// What an open_regular_file failure's errno means, for a message that names
// the file: "not a regular file" for a pipe, socket or device, else the
// system's own text.
std::string open_error_text(int err);

// Reads all of the regular file `path` into *out through open_regular_file.
// False with *why set ("not a regular file", "larger than N bytes", the
// system's text) and *out cleared when it is missing, refused, larger than
// max_bytes or cannot be read; *err, when given, keeps the errno (ENOENT for
// a missing file, EFBIG for one too large).
bool read_regular_file(const std::string& path, size_t max_bytes, std::string* out, std::string* why,
                       int* err = nullptr);

// What stands at `path` when it is something other than a regular file
// (links followed), for a message that names the file: "a folder", "a named
// pipe (FIFO)", "a character device", "a block device" or "a socket", with
// "a symbolic link to <target>, " before it when a link leads there and ",
// not a regular file" after it; or "a symbolic link to <target>, which does
// not exist". "" for a regular file and for nothing at all. Only lstat and
// stat are used: nothing is opened.
std::string non_regular_kind(const std::string& path);

// Renames `from` to `to` only when nothing is at `to`; false with *err set
// (EEXIST when something is) otherwise. Nothing is ever replaced.
bool rename_no_replace(const std::string& from, const std::string& to, int* err = nullptr);

}  // namespace platform
