// A plain TCP client for the debug server tests: one request per connection,
// the reply read until the server closes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "debug/debug_server.h"

namespace kvtest {

// A port nothing listens on right now (the system picks it).
inline uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// rcvbuf > 0 caps the client's receive buffer and window before it connects
// (a client that takes a large reply slowly).
inline int connect_loopback(uint16_t port, int rcvbuf = 0) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ::setsockopt(s, IPPROTO_TCP, TCP_WINDOW_CLAMP, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything the server sends until it closes (or timeout_ms passes);
// *closed tells whether the server closed in time.
inline std::string read_all(int s, int timeout_ms = 10000, bool* closed = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  bool done = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      done = true;
      break;
    }
    out.append(buf, size_t(n));
  }
  if (closed) *closed = done;
  return out;
}

// True while the server has neither sent anything on s nor closed it.
inline bool still_waiting(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Sends `request` as is (add the line feed yourself) and reads the reply.
inline std::string request(uint16_t port, const std::string& req, int timeout_ms = 10000) {
  const int s = connect_loopback(port);
  if (s < 0) return "<connect failed>";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string r = read_all(s, timeout_ms);
  ::close(s);
  return r;
}

// Stands in for the emulation thread: polls every millisecond.
class PollPump {
 public:
  PollPump()
      : t_([this] {
          while (!stop_) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PollPump() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Runs one request line on the calling thread as a poll would and returns
// the reply with its line feeds removed.
inline std::string run_joined(const std::string& req) {
  std::string r = debug_server_execute_for_test(req.c_str()), out;
  for (char c : r)
    if (c != '\n') out += c;
  return out;
}

}  // namespace kvtest
