/*
 * File system helpers that report failure through return values, errno or an error argument
 * instead of exceptions. The reading path runs from read_regular_file through open_regular_file,
 * which refuses folders, pipes and devices, to open_error_text for the wording. non_regular_kind
 * describes in words why a path would not qualify, and rename_no_replace moves a file without
 * overwriting an existing target.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

bool list_directory(const std::string& dir, std::vector<DirEntry>* out) {
  out->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat reports a link as a link, not as its target. An entry that cannot be examined, for
    // instance because it was just deleted, is left out without failing the listing.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    DirEntry entry;
    entry.name = name;
    entry.is_regular = S_ISREG(st.st_mode);
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.is_symlink = S_ISLNK(st.st_mode);
    entry.mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec);
    out->push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting by name makes the result repeatable.
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

std::string real_path(const std::string& path) {
  if (path.empty()) return {};
  // With a null buffer realpath allocates the result, which must be released with free.
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return {};
  std::string out(p);
  std::free(p);
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::FILE* open_regular_file(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would block here. The type is then
  // checked on the open descriptor, so it describes the very file that will be read, and the flag
  // is cleared again for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int why = 0;
  if (::fstat(fd, &st) != 0) why = errno;
  else if (S_ISDIR(st.st_mode)) why = EISDIR;
  else if (!S_ISREG(st.st_mode)) why = EINVAL;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = errno;
  std::FILE* f = why ? nullptr : ::fdopen(fd, "rb");
  if (!f) {
    if (!why) why = errno;
    ::close(fd);
    // Restores the reason because close may change errno, which callers read after a null result.
    errno = why;
  }
  return f;
}

std::string open_error_text(int err) {
  if (err == EINVAL) return "not a regular file";
  return std::strerror(err);
}

bool read_regular_file(const std::string& path, size_t max_bytes, std::string* out, std::string* why, int* err) {
  out->clear();
  auto refuse = [&](int e, std::string text) {
    out->clear();
    if (why) *why = std::move(text);
    if (err) *err = e;
    return false;
  };
  std::FILE* f = open_regular_file(path);
  if (!f) {
    const int e = errno;
    return refuse(e, open_error_text(e));
  }
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && st.st_size > 0)
    out->reserve(uint64_t(st.st_size) < max_bytes ? size_t(st.st_size) : max_bytes);
  char buf[65536];
  int e = 0;
  errno = 0;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    // The held size never exceeds max_bytes, so the subtraction cannot wrap. With a limit of
    // 100000, the first full block leaves 34464, and a second read of 34465 bytes is refused.
    if (n > max_bytes - out->size()) {
      std::fclose(f);
      return refuse(EFBIG, "larger than " + std::to_string(max_bytes) + " bytes");
    }
    out->append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) e = errno ? errno : EIO;
      break;
    }
  }
  std::fclose(f);
  if (e) return refuse(e, std::strerror(e));
  if (err) *err = 0;
  return true;
}

std::string non_regular_kind(const std::string& path) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) return {};
  std::string link;
  if (S_ISLNK(lst.st_mode)) {
    std::string target(4096, '\0');
    // readlink writes no terminator, so the string is cut to the returned length.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? size_t(n) : 0);
    link = "a symbolic link to " + target;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return link.empty() ? std::string() : link + ", which does not exist";
  const char* kind = nullptr;
  // A link to a regular file also ends here with an empty result, the same answer as for a path
  // that does not exist.
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) kind = "a folder";
  else if (S_ISFIFO(st.st_mode)) kind = "a named pipe (FIFO)";
  else if (S_ISCHR(st.st_mode)) kind = "a character device";
  else if (S_ISBLK(st.st_mode)) kind = "a block device";
  else if (S_ISSOCK(st.st_mode)) kind = "a socket";
  else kind = "something else";
  return (link.empty() ? std::string() : link + ", ") + kind + ", not a regular file";
}

bool rename_no_replace(const std::string& from, const std::string& to, int* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  // A file system without the flag: a second link cannot replace anything
  // either, and the first name goes once the second is made.
  if (e == EINVAL || e == ENOSYS) {
    // link fails with EEXIST when the target exists, which keeps the no-overwrite rule; its error
    // then replaces the one from renameat2.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    e = errno;
  }
  if (err) *err = e;
  return false;
}

}  // namespace platform
