#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform {

namespace {

void (*s_flush_hook)(const std::filesystem::path&) = nullptr;

// Tells the test hook which file the descriptor names.
void note_flush(int fd) {
  if (!s_flush_hook) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  s_flush_hook(target);
}

bool sync_fd(int fd) {
  const bool ok = ::fsync(fd) == 0;
  if (ok) note_flush(fd);
  return ok;
}

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

bool flush_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sync_fd(fd);
  return ::close(fd) == 0 && ok;
}

// What lstat found at a temporary file's name, other than a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something other than a file";
}

}  // namespace

int open_temp_fd(const char* tmp) {
  int fd = -1;
  // A second program writing the same file can create its temporary between
  // our removal and our create: the name is then cleared and taken again.
  for (int attempt = 1; fd < 0; ++attempt) {
    struct stat st;
    if (::lstat(tmp, &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
      }
      if (::unlink(tmp) != 0 && errno != ENOENT) return -1;
    }
    // O_EXCL creates a new file or fails with EEXIST: it never opens what
    // stands at the name, so it follows no link and never waits on a pipe.
    fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 64)) return -1;
  }
  return fd;
}

const char* temp_name_taken_by(const char* tmp) {
  struct stat st;
  if (::lstat(tmp, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  return kind_of(st.st_mode);
}

int create_temp_file(const std::filesystem::path& tmp, std::string* error) {
  const int fd = open_temp_fd(tmp.c_str());
  if (fd >= 0) return fd;
  const int e = errno;
  if (const char* kind = e == EEXIST ? temp_name_taken_by(tmp.c_str()) : nullptr) {
    if (error) *error = "cannot create " + tmp.string() + ": " + kind + " is in its place";
    errno = EEXIST;
    return -1;
  }
  errno = e;
  fail(error, "cannot create " + tmp.string());
  return -1;
}

std::FILE* create_temp_stdio(const std::filesystem::path& tmp, std::string* error) {
  const int fd = create_temp_file(tmp, error);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    fail(error, "cannot create " + tmp.string());
  }
  return f;
}

bool write_flushed_file(const std::filesystem::path& tmp, const void* data, size_t size, std::string* error) {
  const int fd = create_temp_file(tmp, error);
  if (fd < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return fail(error, "cannot write " + tmp.string());
    }
    p += n;
    left -= size_t(n);
  }
  const bool synced = sync_fd(fd);
  int e = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (synced) e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail(error, "cannot flush " + tmp.string());
  }
  return true;
}

bool finish_file(std::FILE* f) {
  if (!f) return false;
  const bool ok = !std::ferror(f) && std::fflush(f) == 0 && sync_fd(fileno(f));
  return std::fclose(f) == 0 && ok;
}

bool flush_folder(const std::filesystem::path& dir) {
  return flush_path(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

bool create_folders_durable(const std::filesystem::path& dir, std::string* error) {
  namespace fs = std::filesystem;
  if (dir.empty()) return true;
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (p.filename().empty()) p = p.parent_path();  // a trailing separator
    if (p.empty()) break;
    const fs::file_status st = fs::status(p, ec);
    if (st.type() != fs::file_type::not_found) break;
    missing.push_back(p);
    if (p == p.parent_path() || !p.has_parent_path()) break;
  }
  bool ok = true;
  std::vector<fs::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      created.push_back(*it);
    } else if (errno != EEXIST) {
      ok = fail(error, "cannot create " + it->string());
      break;
    }
  }
  if (ok && !fs::is_directory(dir, ec)) {
    errno = ENOTDIR;
    ok = fail(error, "cannot create " + dir.string());
  }
  // Each new entry is on the disk once the folder holding it is flushed:
  // the first folder that existed holds the topmost new one.
  const int failed_with = errno;
  if (!created.empty()) {
    const fs::path& top = created.front();
    flush_folder(top.has_parent_path() ? top.parent_path() : fs::path("."));
  }
  for (const fs::path& p : created) flush_folder(p);
  if (!ok) errno = failed_with;
  return ok;
}

bool rename_durable(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return fail(error, "cannot rename " + from.string() + " to " + to.string());
  // The new content is in place once renamed; a failed folder flush only
  // leaves the rename's durability to the system, so it is not reported.
  flush_folder(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
  return true;
}

bool flush_tree(const std::filesystem::path& root) {
  std::error_code ec;
  bool ok = true;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const auto type = it->symlink_status(ec2).type();
    if (type == std::filesystem::file_type::regular)
      ok = flush_path(it->path(), O_RDONLY) && ok;
    else if (type == std::filesystem::file_type::directory)
      ok = flush_folder(it->path()) && ok;
  }
  return !ec && flush_folder(root) && ok;
}

bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size, std::string* error) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  if (!write_flushed_file(tmp, data, size, error)) return false;
  if (!rename_durable(tmp, path, error)) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

void set_flush_hook_for_test(void (*hook)(const std::filesystem::path&)) { s_flush_hook = hook; }

}  // namespace platform
