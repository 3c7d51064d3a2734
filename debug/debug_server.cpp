// Debug server core: the loopback listener and its I/O thread, the hand-off
// of one request at a time to the emulation thread, the reply buffer, the
// request field readers, the command table and the phase sampler.
#include "debug/debug_server.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_state.h"
#include "core/interpreter.h"
#include "core/lockstep.h"
#include "core/psx_dispatch.h"
#include "core/interrupts.h"
#include "core/starvation_ring.h"
#include "devices/device_hooks.h"
#include "gpu/gpu_hooks.h"
#include "debug/debug_control.h"
#include "debug/debug_dispatch.h"
#include "debug/debug_frames.h"
#include "debug/debug_interp.h"
#include "debug/debug_overlay.h"
#include "debug/debug_probe.h"
#include "debug/debug_profile.h"
#include "debug/debug_watch.h"
#include "debug/debug_sound.h"
#include "debug/debug_thread_trace.h"
#include "host/host_loop.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/exe_path.h"
#include "platform/loopback_socket.h"


namespace {

constexpr size_t kReqSize = 8192;                // request line with its NUL
constexpr size_t kRespInitial = 65536;
constexpr size_t kRespCap = 0x4000000;           // 64 MiB
static_assert(kDebugReplyTableBytes >= 2 * kRespCap, "the table holds at least two whole replies");
constexpr size_t kSendChunk = 1048576;
constexpr int kSendCallMs = 2000;
constexpr uint64_t kSendTotalMs = 15000;
constexpr int kBusyDefaultMs = 30000;
constexpr int kRequestReadDefaultMs = 3000;
constexpr int kBacklog = 16;
constexpr char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// Every family's table; the lookup walks them in this order.
const DebugCommand* const s_families[] = {
    g_debug_control_commands, g_debug_thread_trace_commands, g_debug_profile_commands, g_debug_interp_commands,
    g_debug_overlay_commands,
    g_debug_dispatch_commands, g_debug_cdrom_commands, g_debug_sio_commands, g_debug_memcard_commands,
    g_debug_sound_commands, g_debug_geometry_commands,
    // frames, GPU, renderer, watch and probe families
    g_debug_frames_commands, g_debug_gpu_commands, g_debug_render_commands,
    g_debug_watch_commands, g_debug_probe_commands, g_debug_freeze_commands};

int32_t s_port = 4370;
std::atomic<int> s_listen{platform::kInvalidSocket};
int32_t s_listen_err = 0;
SDL_Thread* s_io_thread = nullptr;
std::atomic<int> s_io_running{0};
SDL_mutex* s_io_mutex = nullptr;
SDL_cond* s_io_req_cv = nullptr;
SDL_cond* s_io_resp_cv = nullptr;
// 0 idle, 1 request pending, 2 response ready. Written under s_io_mutex;
// read without it only as the poll's cheap first test.
std::atomic<int> s_io_state{0};
// Set when the client of the pending request got the busy reply: the
// request still runs, its reply is thrown away.
bool s_io_abandoned = false;
char s_io_req[kReqSize];

char* s_resp_buf = nullptr;
size_t s_resp_len = 0;
size_t s_resp_cap = 0;
// Why the reply being built cannot go out whole: 0 fine, 1 too large,
// 2 out of memory.
int s_resp_failed = 0;
int s_in_command = 0;
std::atomic<uint64_t> s_tcp_send_stall_ms{0};
CPUState* s_cpu = nullptr;

std::atomic<int> s_busy_ms{kBusyDefaultMs};
std::atomic<int> s_request_read_ms{kRequestReadDefaultMs};
std::atomic<int> s_send_buffer_bytes{0};
std::atomic<uint64_t> s_send_total_ms{kSendTotalMs};

DebugPhaseTables s_phase;
std::atomic<bool> s_sampler_started{false};

uint64_t now_ms() { return platform::monotonic_ns() / 1000000u; }

// --- Phase sampler ---------------------------------------------------------------

void phase_sampler_main() {
  for (;;) {
    platform::sleep_ns(1000000);
    const uint64_t second = SDL_GetTicks64() / 1000;
    const uint32_t slot = uint32_t(second % kPhaseSlots);
    DebugPhaseTables& t = s_phase;
    if (t.sec[slot] != second) {
      t.sec[slot] = second;
      t.total[slot] = t.interp[slot] = t.native[slot] = t.statik[slot] = t.gpu[slot] = t.exc[slot] = 0;
    }
    ++t.total[slot];
    ++t.samples_all;
    switch (psx_exec_phase()) {
      case 1:
        ++t.interp[slot];
        ++t.interp_all;
        break;
      case 2: {
        ++t.native[slot];
        ++t.hot_native_total;
        if (const uint32_t a = overlay_loader_native_inprogress()) debug_phase_hot_count(t.hot_addr, t.hot_cnt, &t.hot_drops, a);
        break;
      }
      case 3: {
        ++t.statik[slot];
        ++t.hot_static_total;
        if (const uint32_t a = g_psx_last_fn_entry) debug_phase_hot_count(t.hots_addr, t.hots_cnt, &t.hots_drops, a);
        break;
      }
      case 4:
        ++t.gpu[slot];
        break;
      default:
        break;
    }
    if (psx_get_in_exception()) ++t.exc[slot];
  }
}

// --- I/O thread --------------------------------------------------------------------

// The emulation thread wakes the I/O thread through this channel when it has
// finished a request; the I/O thread never blocks on the hand-off itself.
int s_wake_rd = platform::kInvalidSocket;
int s_wake_wr = platform::kInvalidSocket;

// Replies on their way out. Each is sent as far as its peer takes it,
// without waiting, so a client that does not read its reply holds up only
// itself: it has the send budget (2 s without progress, 15 s in all) and is
// then cut off. Once sent, the write side is shut and unread input drained
// for a moment, so the peer sees the reply and an orderly end, not a reset.
// The table is bounded in entries and in the bytes it holds for all clients
// together; a reply that needs room cuts off the entry that has waited
// longest, so a new client is always answered.
constexpr int kMaxOutgoing = 64;
constexpr uint64_t kDrainMs = 200;
constexpr size_t kDrainMax = 1u << 20;
struct Outgoing {
  int sock = platform::kInvalidSocket;
  std::string data;  // the part not sent yet, copied: the emulation thread's buffer is free at once
  size_t sent = 0;
  uint64_t start = 0;
  uint64_t progress = 0;  // the last send that moved bytes
  bool counted = false;   // an emulation-thread reply still being sent
  bool closing = false;   // sent or given up: draining the peer's input
  uint64_t close_by = 0;
  size_t drained = 0;
};
std::vector<Outgoing> s_outgoing;
std::atomic<size_t> s_outgoing_bytes{0};
std::atomic<size_t> s_outgoing_peak{0};
// Emulation-thread replies not yet sent (or given up): a quit request waits
// for its reply to go out before the process ends.
std::atomic<int> s_unsent_replies{0};
std::atomic<int> s_send_stall_ms{kSendCallMs};

void hold_bytes(size_t n) {
  const size_t now = s_outgoing_bytes.fetch_add(n) + n;
  size_t peak = s_outgoing_peak.load();
  while (now > peak && !s_outgoing_peak.compare_exchange_weak(peak, now)) {
  }
}

// Ends the sending of o (whole or not): its bytes are let go and the write
// side is shut, and what the peer still sends is drained for a moment.
void finish_sending(Outgoing& o, uint64_t now) {
  s_tcp_send_stall_ms.fetch_add(now - o.start, std::memory_order_relaxed);
  if (o.counted) s_unsent_replies.fetch_sub(1);
  o.counted = false;
  s_outgoing_bytes.fetch_sub(o.data.size());
  std::string().swap(o.data);
  platform::loopback_socket_shutdown_write(o.sock);
  o.closing = true;
  o.close_by = now + kDrainMs;
}

// Sends what the peer takes now; false once the connection is closed and
// the entry can go.
bool pump_outgoing(Outgoing& o, uint64_t now) {
  if (!o.closing) {
    bool done = false;
    while (!done) {
      if (o.sent >= o.data.size() || now - o.start >= s_send_total_ms.load()) {
        done = true;
        break;
      }
      const size_t left = o.data.size() - o.sent;
      const size_t n = left < kSendChunk ? left : kSendChunk;
      const long r = platform::loopback_socket_send_nowait(o.sock, o.data.data() + o.sent, n);
      if (r > 0) {
        o.sent += size_t(r);
        o.progress = now;
        starvation_watchdog_heartbeat();
      } else if (r == platform::kSocketTimedOut) {
        if (now - o.progress >= uint64_t(s_send_stall_ms.load())) done = true;
        break;
      } else {
        done = true;  // the peer went away: the rest is cut off
      }
    }
    if (!done) return true;
    finish_sending(o, now);
  }
  char sink[4096];
  for (;;) {
    if (now >= o.close_by || o.drained >= kDrainMax) break;
    const long r = platform::loopback_socket_recv_nowait(o.sock, sink, sizeof sink);
    if (r == platform::kSocketTimedOut) return true;
    if (r <= 0) break;
    o.drained += size_t(r);
  }
  platform::loopback_socket_close(o.sock);
  return false;
}

// Cuts off the entry that has waited longest (one draining its peer first)
// until there is room for one more entry holding `bytes`.
void make_room(size_t bytes, uint64_t now) {
  while (!s_outgoing.empty() &&
         (int(s_outgoing.size()) >= kMaxOutgoing || s_outgoing_bytes.load() + bytes > kDebugReplyTableBytes)) {
    size_t victim = 0;
    for (size_t i = 1; i < s_outgoing.size(); ++i) {
      const Outgoing& a = s_outgoing[i];
      const Outgoing& v = s_outgoing[victim];
      if (a.closing != v.closing ? a.closing : a.start < v.start) victim = i;
    }
    Outgoing& o = s_outgoing[victim];
    if (!o.closing) finish_sending(o, now);
    platform::loopback_socket_close(o.sock);
    if (victim + 1 != s_outgoing.size()) o = std::move(s_outgoing.back());
    s_outgoing.pop_back();
  }
}

// Hands a reply to the sending side: what the peer takes at once goes
// straight from `data`; only the rest is copied into the table.
void queue_reply(int sock, const char* data, size_t len, bool counted) {
  const uint64_t now = now_ms();
  size_t sent = 0;
  bool gone = false;
  while (sent < len) {
    const size_t left = len - sent;
    const long r = platform::loopback_socket_send_nowait(sock, data + sent, left < kSendChunk ? left : kSendChunk);
    if (r > 0) {
      sent += size_t(r);
    } else {
      gone = r != platform::kSocketTimedOut;
      break;
    }
  }
  const size_t rest = gone ? 0 : len - sent;
  make_room(rest, now);
  Outgoing o;
  o.sock = sock;
  o.data.assign(data + sent, rest);
  hold_bytes(rest);
  o.start = o.progress = now;
  o.counted = counted;
  if (pump_outgoing(o, now)) s_outgoing.push_back(std::move(o));
}

// The time until the entry next needs a look on its own (a budget or the
// drain ending), in milliseconds.
uint64_t outgoing_due_in(const Outgoing& o, uint64_t now) {
  const uint64_t due = o.closing ? o.close_by
                                 : std::min(o.start + s_send_total_ms.load(),
                                            o.progress + uint64_t(s_send_stall_ms.load()));
  return due > now ? due - now : 0;
}

// Connections whose request line is still arriving. The I/O thread reads
// whichever has data, so a client that connects and stays silent holds no
// one else up; each has the request-read time-out to complete its line, and
// when the table is full a new connection takes the place of the one that
// has been silent longest.
constexpr int kMaxWaiting = 32;
struct Waiting {
  int sock;
  uint64_t deadline;
  size_t len;
  char buf[kReqSize + 1];  // the line, its line feed and a NUL
};
Waiting s_waiting[kMaxWaiting];
int s_nwaiting = 0;

void drop_waiting(int i) {
  s_waiting[i].sock = s_waiting[s_nwaiting - 1].sock;
  s_waiting[i].deadline = s_waiting[s_nwaiting - 1].deadline;
  s_waiting[i].len = s_waiting[s_nwaiting - 1].len;
  std::memcpy(s_waiting[i].buf, s_waiting[s_nwaiting - 1].buf, s_waiting[i].len + 1);
  --s_nwaiting;
}

// What one receive made of a waiting connection's line.
enum class LineState { kPending, kComplete, kTooLong, kGone };

// Receives what the connection has; a complete line is left in w.buf with
// its line feed (and a carriage return before it) removed.
LineState receive_line(Waiting& w) {
  const long r = platform::loopback_socket_recv_nowait(w.sock, w.buf + w.len, kReqSize - w.len);
  if (r == platform::kSocketTimedOut) return LineState::kPending;
  if (r <= 0) return LineState::kGone;
  const size_t from = w.len;
  w.len += size_t(r);
  w.buf[w.len] = 0;
  char* lf = static_cast<char*>(std::memchr(w.buf + from, '\n', w.len - from));
  if (!lf) return w.len >= kReqSize ? LineState::kTooLong : LineState::kPending;
  *lf = 0;
  size_t len = size_t(lf - w.buf);
  if (len > 0 && w.buf[len - 1] == '\r') w.buf[--len] = 0;
  return LineState::kComplete;
}

// Requests waiting for the emulation thread, oldest first. Each keeps its
// own time-out from the moment its line arrived; the front one is posted
// (s_io_req) once the hand-off is free. A request whose client got the busy
// reply stays in the queue without its client and still runs in its turn,
// its reply going to no one. The I/O thread alone touches the queue, so it
// goes on serving everyone else while these wait.
constexpr size_t kMaxHeld = 32;
struct Held {
  int sock;  // kInvalidSocket once the client has had the busy reply
  uint64_t deadline;
  std::string line;
};
std::deque<Held> s_held;
bool s_posted = false;  // the front of s_held is the request in s_io_req

// A line is a ping when its "cmd" field names ping.
bool is_ping(const char* line) {
  char name[8];
  return json_get_str(line, "cmd", name, sizeof name) && std::strcmp(name, "ping") == 0;
}

// Moves the hand-off on: a finished request's reply goes out, a client
// whose request is past its time-out gets the busy reply, and the next
// request is posted. The mutex is held.
void advance_handoff_locked(uint64_t now) {
  if (s_posted) {
    const int st = s_io_state.load();
    if (st == 2 && s_held.front().sock != platform::kInvalidSocket) {
      s_unsent_replies.fetch_add(1);
      queue_reply(s_held.front().sock, s_resp_buf, s_resp_len, true);
    }
    if (st == 2) {
      s_io_state.store(0);
      SDL_CondBroadcast(s_io_resp_cv);
    }
    if (st != 1) {  // answered, or run for no one (the poll has set idle)
      s_held.pop_front();
      s_posted = false;
    }
  }
  for (size_t i = 0; i < s_held.size(); ++i) {
    Held& h = s_held[i];
    if (h.sock == platform::kInvalidSocket || now < h.deadline) continue;
    queue_reply(h.sock, kBusy, sizeof kBusy - 1, false);
    h.sock = platform::kInvalidSocket;
    if (i == 0 && s_posted) s_io_abandoned = true;
  }
  if (!s_posted && !s_held.empty() && s_io_state.load() == 0) {
    const Held& h = s_held.front();
    std::memcpy(s_io_req, h.line.c_str(), h.line.size() + 1);
    s_io_abandoned = h.sock == platform::kInvalidSocket;
    s_io_state.store(1);
    SDL_CondSignal(s_io_req_cv);
    s_posted = true;
  }
}

void advance_handoff(uint64_t now) {
  SDL_LockMutex(s_io_mutex);
  advance_handoff_locked(now);
  SDL_UnlockMutex(s_io_mutex);
}

// Answers one complete request line: a ping and an empty line at once, any
// other request once the emulation thread has run it (or its time-out has
// passed). The reply goes out through the sending side, which closes the
// connection after it.
void serve_line(int sock, const char* line) {
  if (is_ping(line)) {
    queue_reply(sock, kPong, sizeof kPong - 1, false);
    return;
  }
  if (line[0] == 0) {  // an empty request gets no bytes
    queue_reply(sock, "", 0, false);
    return;
  }
  if (s_held.size() >= kMaxHeld) {  // the emulation thread is behind by this many already: not run
    queue_reply(sock, kBusy, sizeof kBusy - 1, false);
    return;
  }
  const uint64_t now = now_ms();
  s_held.push_back(Held{sock, now + uint64_t(s_busy_ms.load()), line});
  advance_handoff(now);
}

// A line that reached the limit without its line feed would run cut short:
// it gets this answer instead and runs nothing.
constexpr char kTooLong[] = "{\"ok\":false,\"error\":\"request line longer than 8191 bytes\"}\n";

// Takes the connections that have arrived; a full table of waiting
// connections gives up the one that has been silent longest.
void accept_new(int listener) {
  for (int k = 0; k < kMaxWaiting; ++k) {
    const int sock = platform::loopback_socket_accept(listener, 0);
    if (sock == platform::kInvalidSocket) return;
    if (const int b = s_send_buffer_bytes.load()) platform::loopback_socket_set_send_buffer(sock, b);
    if (s_nwaiting == kMaxWaiting) {
      int oldest = 0;
      for (int i = 1; i < s_nwaiting; ++i)
        if (s_waiting[i].deadline < s_waiting[oldest].deadline) oldest = i;
      platform::loopback_socket_close(s_waiting[oldest].sock);
      drop_waiting(oldest);
    }
    Waiting& w = s_waiting[s_nwaiting++];
    w.sock = sock;
    w.deadline = now_ms() + uint64_t(s_request_read_ms.load());
    w.len = 0;
    w.buf[0] = 0;
  }
}

int io_thread_main(void*) {
  constexpr int kMaxSocks = 2 + kMaxWaiting + kMaxOutgoing;
  int socks[kMaxSocks];
  uint8_t want[kMaxSocks];
  bool ready[kMaxSocks];
  s_outgoing.reserve(kMaxOutgoing);
  while (s_io_running.load()) {
    const int listener = s_listen.load();
    int n = 0;
    socks[n] = s_wake_rd;
    want[n++] = platform::kWantRead;
    const int listen_at = listener != platform::kInvalidSocket ? n : -1;
    if (listen_at >= 0) {
      socks[n] = listener;
      want[n++] = platform::kWantRead;
    }
    const int first_waiting = n;
    for (int i = 0; i < s_nwaiting; ++i) {
      socks[n] = s_waiting[i].sock;
      want[n++] = platform::kWantRead;
    }
    const int first_outgoing = n;
    const int nout = int(s_outgoing.size());
    for (const Outgoing& o : s_outgoing) {
      socks[n] = o.sock;
      want[n++] = o.closing ? platform::kWantRead : platform::kWantWrite;
    }
    uint64_t now = now_ms();
    uint64_t wait_ms = 100;
    for (int i = 0; i < s_nwaiting; ++i) {
      const uint64_t left = s_waiting[i].deadline > now ? s_waiting[i].deadline - now : 0;
      wait_ms = std::min(wait_ms, left);
    }
    for (const Held& h : s_held) {
      if (h.sock != platform::kInvalidSocket) wait_ms = std::min(wait_ms, h.deadline > now ? h.deadline - now : 0);
    }
    for (const Outgoing& o : s_outgoing) wait_ms = std::min(wait_ms, outgoing_due_in(o, now));
    platform::loopback_socket_wait(socks, want, ready, n, int(wait_ms));
    if (ready[0]) platform::loopback_wakeup_drain(s_wake_rd);

    // Replies on their way out first: each takes what its peer accepts.
    now = now_ms();
    for (int i = nout - 1; i >= 0; --i) {
      Outgoing& o = s_outgoing[size_t(i)];
      if (!ready[first_outgoing + i] && outgoing_due_in(o, now) > 0) continue;
      if (!pump_outgoing(o, now)) {
        if (size_t(i) + 1 != s_outgoing.size()) o = std::move(s_outgoing.back());
        s_outgoing.pop_back();
      }
    }
    advance_handoff(now);

    for (int i = s_nwaiting - 1; i >= 0; --i) {
      if (!ready[first_waiting + i]) continue;
      Waiting& w = s_waiting[i];
      const LineState st = receive_line(w);
      if (st == LineState::kPending) continue;
      const int sock = w.sock;
      if (st == LineState::kComplete) {
        static char line[kReqSize];
        std::memcpy(line, w.buf, kReqSize);
        line[kReqSize - 1] = 0;
        drop_waiting(i);
        serve_line(sock, line);
      } else {
        drop_waiting(i);
        if (st == LineState::kTooLong) queue_reply(sock, kTooLong, sizeof kTooLong - 1, false);
        else platform::loopback_socket_close(sock);
      }
    }
    now = now_ms();
    for (int i = s_nwaiting - 1; i >= 0; --i) {
      if (now < s_waiting[i].deadline) continue;
      platform::loopback_socket_close(s_waiting[i].sock);
      drop_waiting(i);
    }
    if (listen_at >= 0 && ready[listen_at]) accept_new(listener);
  }

  // Stopping: requests still waiting get the busy reply as far as their
  // peers take it at once; a request still running has no one to answer.
  SDL_LockMutex(s_io_mutex);
  if (s_posted && s_io_state.load() == 1) s_io_abandoned = true;
  if (s_posted && s_io_state.load() == 2) s_io_state.store(0);
  s_posted = false;
  SDL_UnlockMutex(s_io_mutex);
  for (const Held& h : s_held) {
    if (h.sock == platform::kInvalidSocket) continue;
    platform::loopback_socket_send_nowait(h.sock, kBusy, sizeof kBusy - 1);
    platform::loopback_socket_close(h.sock);
  }
  s_held.clear();
  for (int i = 0; i < s_nwaiting; ++i) platform::loopback_socket_close(s_waiting[i].sock);
  s_nwaiting = 0;
  for (Outgoing& o : s_outgoing) {
    if (o.counted) s_unsent_replies.fetch_sub(1);
    platform::loopback_socket_close(o.sock);
  }
  s_outgoing.clear();
  s_outgoing_bytes.store(0);
  return 0;
}

// --- Emulation-thread side ---------------------------------------------------------

const DebugCommand* find_command(const char* name) {
  for (const DebugCommand* family : s_families)
    for (const DebugCommand* c = family; c->name; ++c)
      if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// Replaces a reply that could not be built whole by one error object.
void finish_reply(int32_t id) {
  if (!s_resp_failed) return;
  const char* why = s_resp_failed == 1 ? "reply too large" : "oom";
  s_resp_len = size_t(std::snprintf(s_resp_buf, s_resp_cap, "{\"id\":%d,\"ok\":false,\"error\":\"%s\"}\n", id, why));
}

void begin_reply() {
  if (!s_resp_buf) {
    s_resp_buf = static_cast<char*>(std::malloc(kRespInitial));
    s_resp_cap = s_resp_buf ? kRespInitial : 0;
  }
  s_resp_len = 0;
  s_resp_failed = 0;
  if (s_resp_buf) s_resp_buf[0] = 0;
}

// Runs one handler; a field that is not wholly a number ends it before it
// acts, and the reply is that field's error alone.
void run_handler(DebugHandler handler, int32_t id, const char* req) {
  try {
    handler(id, req);
  } catch (const BadField& bad) {
    begin_reply();  // what the handler wrote before the field is dropped
    char key[kJsonEscapeSize];
    json_escape_string(key, bad.key);
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s is not a %snumber\"}", id, key,
                          bad.hex ? "hexadecimal " : "");
  }
}

void run_request(const char* req) {
  char name[64];
  if (!json_get_str(req, "cmd", name, sizeof name)) {
    std::strncpy(name, req, sizeof name - 1);
    name[sizeof name - 1] = 0;
    size_t n = std::strlen(name);
    while (n > 0 && (name[n - 1] == '\r' || name[n - 1] == ' ' || name[n - 1] == '\t')) name[--n] = 0;
  }
  const int32_t id = json_get_int(req, "id", 0);
  if (const DebugCommand* c = find_command(name)) {
    ls_suppress_begin();
    run_handler(c->handler, id, req);
    ls_suppress_end();
  } else {
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, "unknown command");
  }
  finish_reply(id);  // never a cut object
}

}  // namespace

// --- Lifecycle ---------------------------------------------------------------------------

void debug_server_init(int32_t port) {
  if (s_listen.load() != platform::kInvalidSocket) return;  // already listening
  g_psx_diag_armed = 1;  // a client may read the diagnostic records from now on
  if (port > 0) s_port = port;

  int err = 0;
  const int sock = platform::loopback_socket_open(&err);
  if (sock == platform::kInvalidSocket) {
    s_listen_err = err;
    std::printf("kestrovan: debug server socket() FAILED\n");
    std::fflush(stdout);
    return;
  }
  if (!platform::loopback_socket_bind_listen(sock, uint16_t(s_port), kBacklog, &err)) {
    s_listen_err = err;
    std::printf("kestrovan: debug server bind(%d) FAILED\n", s_port);
    std::fflush(stdout);
    platform::loopback_socket_close(sock);
    return;
  }
  s_listen.store(sock);
  std::printf("kestrovan: debug server LISTENING on 127.0.0.1:%d\n", s_port);
  std::fflush(stdout);

  if (!s_sampler_started.exchange(true)) std::thread(phase_sampler_main).detach();

  if (!s_io_mutex) s_io_mutex = SDL_CreateMutex();
  if (!s_io_req_cv) s_io_req_cv = SDL_CreateCond();
  if (!s_io_resp_cv) s_io_resp_cv = SDL_CreateCond();
  if (!s_resp_buf) {
    s_resp_buf = static_cast<char*>(std::malloc(kRespInitial));
    if (s_resp_buf) {
      s_resp_cap = kRespInitial;
      s_resp_buf[0] = 0;
    }
  }
  if (s_wake_rd == platform::kInvalidSocket && !platform::loopback_wakeup_open(&s_wake_rd, &s_wake_wr))
    s_wake_rd = s_wake_wr = platform::kInvalidSocket;
  if (s_io_mutex && s_io_req_cv && s_io_resp_cv && s_resp_buf && s_wake_rd != platform::kInvalidSocket) {
    s_io_running.store(1);
    s_io_thread = SDL_CreateThread(io_thread_main, "psx-dbg-io", nullptr);
    if (!s_io_thread) s_io_running.store(0);
  }
  // The function-trace state and its environment switches.
  debug_dispatch_on_server_start();
  debug_sound_on_server_start();
  debug_frames_on_server_start();
  debug_watch_on_server_start();
  debug_probe_on_server_start();
  // Injected pad input reaches the guest through the host's pad sampling.
  host_loop_set_input_override_source(debug_server_get_input_override, debug_server_get_axis_override);
}

void debug_server_shutdown() {
  s_io_running.store(0);
  const int sock = s_listen.load();
  if (sock != platform::kInvalidSocket) platform::loopback_socket_shutdown(sock);
  platform::loopback_wakeup_signal(s_wake_wr);
  if (s_io_thread) {
    if (s_io_mutex) {
      SDL_LockMutex(s_io_mutex);
      SDL_CondBroadcast(s_io_resp_cv);
      SDL_UnlockMutex(s_io_mutex);
    }
    SDL_WaitThread(s_io_thread, nullptr);
    s_io_thread = nullptr;
  }
  if (sock != platform::kInvalidSocket) {
    s_listen.store(platform::kInvalidSocket);
    platform::loopback_socket_close(sock);
  }
}

void debug_server_poll() {
  starvation_watchdog_heartbeat();
  if (s_io_state.load(std::memory_order_acquire) != 1 || !s_io_mutex || s_in_command) return;
  static char req[kReqSize];
  SDL_LockMutex(s_io_mutex);
  if (s_io_state.load() != 1) {
    SDL_UnlockMutex(s_io_mutex);
    return;
  }
  std::memcpy(req, s_io_req, kReqSize);
  SDL_UnlockMutex(s_io_mutex);

  begin_reply();
  s_in_command = 1;
  if (req[0]) run_request(req);
  s_in_command = 0;

  SDL_LockMutex(s_io_mutex);
  if (s_io_state.load() == 1) {
    if (s_io_abandoned) {
      s_io_abandoned = false;
      s_io_state.store(0);
    } else {
      s_io_state.store(2);
    }
    SDL_CondBroadcast(s_io_resp_cv);
  }
  SDL_UnlockMutex(s_io_mutex);
  platform::loopback_wakeup_signal(s_wake_wr);

  if (debug_control_take_quit()) {
    // The process ends only once the I/O thread has sent the reply (or its
    // send budget ran out), and then through the ordered shutdown so that
    // memory cards are flushed.
    const uint64_t deadline = now_ms() + 5000;
    SDL_LockMutex(s_io_mutex);
    while ((s_io_state.load() == 2 || s_unsent_replies.load() > 0) && now_ms() < deadline)
      SDL_CondWaitTimeout(s_io_resp_cv, s_io_mutex, 50);
    SDL_UnlockMutex(s_io_mutex);
    host_exit_program("tcp_quit");
  }
}

void debug_server_wait_if_paused() {}

void debug_server_get_status(int32_t* listening, uint32_t* port, int32_t* last_error) {
  if (listening) *listening = s_listen.load() != platform::kInvalidSocket ? 1 : 0;
  if (port) *port = uint32_t(s_port);
  if (last_error) *last_error = s_listen_err;
}

int32_t debug_server_is_connected() { return 0; }

void debug_server_set_cpu(CPUState* ctx) {
  s_cpu = ctx;
  debug_cpu_ptr = ctx;
  g_gpu_hooks.cpu = ctx;
  g_diagnostic_hooks.cpu = ctx;
}

void debug_server_install_hooks() {
  g_device_hooks.sio_poll = debug_server_poll;
  g_device_hooks.sio_write_logged = debug_server_log_sio_write;
  DiagnosticHooks& d = g_diagnostic_hooks;
  d.server_status = debug_server_get_status;
  d.server_poll = debug_server_poll;
  d.tcp_stall_ms = debug_server_get_tcp_stall_ms;
  d.tcp_drops = debug_server_get_tcp_drops;
  d.dispatch_seq = crash_trace_dispatch_seq_get;
  d.dispatch_ring = crash_trace_dispatch_ring_get;
  d.unknown_seq = crash_trace_unknown_seq_get;
  d.unknown_get = crash_trace_unknown_get;
  d.ce_profile_json = ce_profile_json;
  d.wtrace_all_json = debug_server_freeze_dump_wtrace_all_json;
  d.wtrace_json = debug_server_freeze_dump_wtrace_json;
  d.frame_history_json = debug_server_freeze_dump_frame_history_json;
  d.sio_pc_json = debug_server_freeze_dump_sio_pc_json;
  d.thread_trace_json = debug_server_freeze_dump_thread_trace_json;
  d.restore_trace_json = debug_server_freeze_dump_restore_trace_json;
  d.fn_entry_json = debug_server_freeze_dump_fn_entry_json;
  d.dirty_block_json = debug_server_freeze_dump_dirty_block_json;
}

uint32_t debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[PSX_REG_RA] : 0; }

uint32_t debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[PSX_REG_SP] : 0; }

uint64_t debug_server_get_tcp_stall_ms() { return s_tcp_send_stall_ms.load(std::memory_order_relaxed); }

int32_t debug_server_get_tcp_drops() { return 0; }

void debug_server_set_send_limits_for_test(int32_t buffer_bytes, int32_t total_ms, int32_t stall_ms) {
  s_send_buffer_bytes.store(buffer_bytes > 0 ? buffer_bytes : 0);
  s_send_total_ms.store(total_ms > 0 ? uint64_t(total_ms) : kSendTotalMs);
  s_send_stall_ms.store(stall_ms > 0 ? stall_ms : kSendCallMs);
}

DebugReplyTableBytes debug_server_reply_table_bytes_for_test(bool reset_peak) {
  const DebugReplyTableBytes b{s_outgoing_bytes.load(), s_outgoing_peak.load()};
  if (reset_peak) s_outgoing_peak.store(s_outgoing_bytes.load());
  return b;
}

void debug_server_set_timeouts_for_test(int32_t busy_ms, int32_t request_read_ms) {
  s_busy_ms.store(busy_ms > 0 ? busy_ms : kBusyDefaultMs);
  s_request_read_ms.store(request_read_ms > 0 ? request_read_ms : kRequestReadDefaultMs);
}

std::string debug_server_execute_for_test(const char* request) {
  begin_reply();
  s_in_command = 1;
  if (request[0]) run_request(request);
  s_in_command = 0;
  return std::string(s_resp_buf, s_resp_len);
}

std::string debug_server_run_handler_for_test(int32_t id, void (*handler)(int32_t, const char*)) {
  begin_reply();
  s_in_command = 1;
  run_handler(handler, id, "");
  s_in_command = 0;
  finish_reply(id);
  return std::string(s_resp_buf, s_resp_len);
}

// --- Replies -------------------------------------------------------------------------------

void debug_server_send_line(const char* text) {
  if (!s_in_command || s_resp_failed || !text) return;
  const size_t n = std::strlen(text);
  const size_t need = s_resp_len + n + 2;
  if (need > s_resp_cap) {
    size_t cap = s_resp_cap ? s_resp_cap : kRespInitial;
    while (cap < need) cap *= 2;
    if (cap > kRespCap) {
      s_resp_failed = 1;
      return;
    }
    char* grown = static_cast<char*>(std::realloc(s_resp_buf, cap));
    if (!grown) {
      s_resp_failed = 2;
      return;
    }
    s_resp_buf = grown;
    s_resp_cap = cap;
  }
  std::memcpy(s_resp_buf + s_resp_len, text, n);
  s_resp_len += n;
  s_resp_buf[s_resp_len++] = '\n';
  s_resp_buf[s_resp_len] = 0;
}

void debug_server_send_fmt(const char* fmt, ...) {
  static char local[65536];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) < sizeof local) {
    debug_server_send_line(local);
    return;
  }
  char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
  if (!big) {
    if (s_in_command) s_resp_failed = 2;
    return;
  }
  va_start(ap, fmt);
  std::vsnprintf(big, size_t(n) + 1, fmt, ap);
  va_end(ap);
  debug_server_send_line(big);
  std::free(big);
}

// --- Client paths --------------------------------------------------------------------------

bool debug_server_confine_path(const char* client_path, std::filesystem::path* resolved, std::string* error) {
  namespace fs = std::filesystem;
  const auto refuse = [&] {
    if (error) *error = "path outside debug_out";
    return false;
  };
  if (!client_path || !*client_path) return refuse();
  const fs::path rel(client_path);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return refuse();
  for (const fs::path& part : rel)
    if (part == "..") return refuse();
  const fs::path exe = platform::executable_path();
  if (exe.empty()) return refuse();
  std::error_code ec;
  const fs::path base_dir = exe.parent_path() / "debug_out";
  fs::create_directories(base_dir, ec);
  const fs::path base = fs::canonical(base_dir, ec);
  if (ec) return refuse();
  // Follows every link that exists along the way, the file itself included.
  const fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return refuse();
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == full.end() || *f != *b) return refuse();
  if (f == full.end()) return refuse();  // debug_out itself is not a file
  if (resolved) *resolved = full;
  return true;
}

void debug_server_reply_path_error(int32_t id, const char* client_path, const std::string& error) {
  char esc[kJsonEscapeSize];
  json_escape_string(esc, client_path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\",\"path\":\"%s\"}", id, error.c_str(), esc);
}

// --- Phase sampler tables --------------------------------------------------------------

void debug_phase_hot_count(uint32_t* addrs, uint64_t* counts, uint64_t* drops, uint32_t addr) {
  const uint32_t h = (addr >> 2) * 0x9E3779B1u;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t slot = (h + i) % kPhaseHotSlots;
    if (addrs[slot] == addr) {
      ++counts[slot];
      return;
    }
    if (addrs[slot] == 0) {
      addrs[slot] = addr;
      counts[slot] = 1;
      return;
    }
  }
  ++*drops;
}

const DebugPhaseTables& debug_server_phase_tables() { return s_phase; }
