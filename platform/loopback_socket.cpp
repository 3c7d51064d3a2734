// Loopback TCP sockets over BSD sockets.
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

int loopback_socket_open(int* err) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (err) *err = errno;
    return kInvalidSocket;
  }
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return s;
}

bool loopback_socket_bind_listen(int sock, uint16_t port, int backlog, int* err) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(sock, backlog) != 0) {
    if (err) *err = errno;
    return false;
  }
  return true;
}

int loopback_socket_accept(int listener, int timeout_ms) {
  if (listener < 0) return kInvalidSocket;
  pollfd p{listener, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // Shutting the listener down makes poll report POLLHUP, which ends the wait without calling
  // accept. A signal that interrupts the poll gives the same result as a time-out, so
  // kInvalidSocket alone does not mean that the listener is finished.
  if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(p.revents & POLLIN)) return kInvalidSocket;
  // An accepted socket does not inherit close-on-exec from its listener, so the flag is asked for
  // again to keep connections out of child processes.
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kInvalidSocket : c;
}

int loopback_socket_wait(const int* socks, const uint8_t* want, bool* ready, int n, int timeout_ms) {
  constexpr int kMax = 128;
  pollfd p[kMax];
  if (n > kMax) n = kMax;
  for (int i = 0; i < n; ++i) {
    // A want of 3 asks for both POLLIN and POLLOUT. A want of 0 asks for neither, yet poll still
    // reports a hang-up or an error on that socket.
    const short ev = short(((want[i] & kWantRead) ? POLLIN : 0) | ((want[i] & kWantWrite) ? POLLOUT : 0));
    // poll skips negative descriptors and reports nothing for them, so an entry of kInvalidSocket
    // is never ready.
    p[i] = pollfd{socks[i], ev, 0};
  }
  int r;
  do {
    r = ::poll(p, nfds_t(n), timeout_ms);
  } while (r < 0 && errno == EINTR);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // POLLHUP and POLLERR count as ready even when not asked for, so that the caller's next
    // receive or send meets the close or the error. After a time-out or a failed poll, r is not
    // positive and the entries are all false.
    ready[i] = r > 0 && (p[i].revents & (p[i].events | POLLHUP | POLLERR)) != 0;
    count += ready[i] ? 1 : 0;
  }
  return count;
}

int loopback_socket_wait_readable(const int* socks, bool* ready, int n, int timeout_ms) {
  constexpr int kMax = 128;
  uint8_t want[kMax];
  if (n > kMax) n = kMax;
  for (int i = 0; i < n; ++i) want[i] = kWantRead;
  return loopback_socket_wait(socks, want, ready, n, timeout_ms);
}

void loopback_socket_set_timeouts(int sock, int recv_ms, int send_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  const timeval rt{recv_ms / 1000, (recv_ms % 1000) * 1000};
  const timeval st{send_ms / 1000, (send_ms % 1000) * 1000};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &st, sizeof st);
}

void loopback_socket_set_send_buffer(int sock, int bytes) {
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

long loopback_socket_recv(int sock, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(sock, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // On a blocking socket these codes mean that the time-out from loopback_socket_set_timeouts
    // passed. They are kept apart from 0, which is the peer's orderly close.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimedOut : -1;
    return long(n);
  }
}

long loopback_socket_send(int sock, const void* buf, size_t len) {
  for (;;) {
    // The count sent may be smaller than len, and sending the rest is left to the caller.
    const ssize_t n = ::send(sock, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : long(n);
  }
}

long loopback_socket_recv_nowait(int sock, void* buf, size_t len) {
  for (;;) {
    // MSG_DONTWAIT affects this call alone; the socket itself stays in its present mode for
    // loopback_socket_recv.
    const ssize_t n = ::recv(sock, buf, len, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimedOut : -1;
    return long(n);
  }
}

long loopback_socket_send_nowait(int sock, const void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::send(sock, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimedOut : -1;
    return long(n);
  }
}

void loopback_socket_shutdown(int sock) {
  // The descriptor stays open, so its number cannot be reused while another thread is still waking
  // up from a call on it. loopback_socket_close is still needed afterwards.
  if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

void loopback_socket_shutdown_write(int sock) {
  if (sock >= 0) ::shutdown(sock, SHUT_WR);
}

void loopback_socket_close(int sock) {
  if (sock >= 0) ::close(sock);
}

bool loopback_socket_local_address(int sock, char* out, size_t out_size, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  // inet_ntop fails when out_size is too small for the text; *port is then left untouched.
  if (!::inet_ntop(AF_INET, &a.sin_addr, out, socklen_t(out_size))) return false;
  if (port) *port = ntohs(a.sin_port);
  return true;
}

bool loopback_wakeup_open(int* read_end, int* write_end) {
  int fds[2];
  // Both helpers below depend on O_NONBLOCK: a signal must not wait on a full pipe, and a drain
  // ends when a read finds the pipe empty.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

void loopback_wakeup_signal(int write_end) {
  if (write_end < 0) return;
  const char one = 1;
  // A full pipe already wakes the waiter: the byte is not needed then.
  while (::write(write_end, &one, 1) < 0 && errno == EINTR) {
  }
}

void loopback_wakeup_drain(int read_end) {
  if (read_end < 0) return;
  char sink[256];
  for (;;) {
    // Reads until nothing is left, so many signals merge into one wake-up: 300 pending bytes take
    // reads of 256 and 44, and a third that finds none.
    const ssize_t n = ::read(read_end, sink, sizeof sink);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace platform
