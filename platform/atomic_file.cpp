#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* error) {
  const std::string target = path.string();
  const std::string tmp = target + ".tmp";
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + tmp + ": " + std::strerror(errno);
    return false;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create");
  const auto* p = static_cast<const unsigned char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return fail("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  int e = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (synced) e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail("cannot flush");
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    if (error) *error = "cannot rename " + tmp + " to " + target + ": " + std::strerror(errno);
    return false;
  }
  // Make the rename itself durable; a failure here leaves the new content in
  // place, so it is not reported.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace platform
