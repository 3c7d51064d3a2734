// TCP sockets on the loopback interface only. A listener is always bound to
// 127.0.0.1: callers choose the port, never the address. Connections carry
// receive and send time-outs, and sending to a peer that has gone away gives
// an error instead of a SIGPIPE.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

constexpr int kInvalidSocket = -1;

// Opens an IPv4 TCP socket with SO_REUSEADDR (on this system that lets a
// restarted server rebind a port left in TIME_WAIT; it never lets two
// listeners share one). Returns the socket or kInvalidSocket with *err set to
// the errno.
int loopback_socket_open(int* err);
// Binds the socket to 127.0.0.1:port and listens with `backlog`. Returns
// false with *err set on failure (the socket stays open).
bool loopback_socket_bind_listen(int sock, uint16_t port, int backlog, int* err);
// Waits up to timeout_ms for a connection. Returns the connected socket, or
// kInvalidSocket on a time-out, an error or a listener that was shut down.
int loopback_socket_accept(int listener, int timeout_ms);
// Waits up to timeout_ms until any of the n sockets has data to read (or
// was closed by its peer): ready[i] is set to 1 for each such socket and 0
// for the others. Returns how many are ready, 0 on a time-out.
int loopback_socket_wait_readable(const int* socks, bool* ready, int n, int timeout_ms);
// Waits up to timeout_ms until any of the n sockets is ready for what
// want[i] asks (kWantRead: data to read or closed by its peer; kWantWrite:
// room to send, or an error). ready[i] tells each; returns how many are
// ready, 0 on a time-out. At most 128 sockets are watched.
constexpr uint8_t kWantRead = 1;
constexpr uint8_t kWantWrite = 2;
int loopback_socket_wait(const int* socks, const uint8_t* want, bool* ready, int n, int timeout_ms);
// Receive and send time-outs (milliseconds, 0 = none) of a connection.
void loopback_socket_set_timeouts(int sock, int recv_ms, int send_ms);
// The connection's send buffer size in bytes (the system may round it).
void loopback_socket_set_send_buffer(int sock, int bytes);
// One receive: bytes read, 0 when the peer closed, kSocketTimedOut when the
// receive time-out passed, -1 on an error.
constexpr long kSocketTimedOut = -2;
long loopback_socket_recv(int sock, void* buf, size_t len);
// One send without SIGPIPE: bytes sent, -1 on an error or time-out.
long loopback_socket_send(int sock, const void* buf, size_t len);
// The same two without waiting: kSocketTimedOut when the receive has no
// data yet or the send no room.
long loopback_socket_recv_nowait(int sock, void* buf, size_t len);
long loopback_socket_send_nowait(int sock, const void* buf, size_t len);
// Wakes a thread waiting in accept or receive on the socket.
void loopback_socket_shutdown(int sock);
// Ends the sending side only (the peer reads an orderly end of data).
void loopback_socket_shutdown_write(int sock);
void loopback_socket_close(int sock);
// The IPv4 address and port the socket is bound to, as "a.b.c.d" in out
// (at least 16 bytes); false when it cannot be told.
bool loopback_socket_local_address(int sock, char* out, size_t out_size, uint16_t* port);

// A wake-up channel for a thread that waits in loopback_socket_wait: the
// read end is watched for kWantRead like a socket, any thread signals the
// write end, and the waiter drains the read end before it looks again.
// Both ends are non-blocking. False when it cannot be made.
bool loopback_wakeup_open(int* read_end, int* write_end);
void loopback_wakeup_signal(int write_end);
void loopback_wakeup_drain(int read_end);

}  // namespace platform
