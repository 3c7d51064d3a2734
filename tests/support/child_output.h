// Reading a child program's output in end-to-end tests.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kvtest {

// Reads the child's output until `needle` appears or `seconds` pass.
inline std::string read_until(int fd, const std::string& needle, double seconds) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// What the child has written so far, without waiting: the program's output
// is line-buffered, so every line it printed before a state the test saw is
// already in the pipe.
inline std::string read_available(int fd) {
  std::string out;
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace kvtest
