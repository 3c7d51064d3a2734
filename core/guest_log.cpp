// Follows the guest kernel's log ring and prints its new lines.
#include "core/guest_log.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kMaxRing = 64 * 1024;  // a size field beyond this is not a ring

uint32_t s_seen = 0;  // the head at the last pump
bool s_following = false;
char s_line[GUEST_LOG_LINE_MAX + 1];
size_t s_len = 0;

void stderr_sink(const char* line, size_t len) {
  std::fprintf(stderr, "kestrovan guest: %.*s\n", int(len), line);
}
GuestLogSink s_sink = stderr_sink;

uint32_t ram_word(const uint8_t* ram, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, ram + off, 4);
  return v;
}

void flush_line() {
  s_line[s_len] = 0;
  s_sink(s_line, s_len);
  s_len = 0;
}

void take(char c) {
  if (c == '\n') {
    flush_line();
    return;
  }
  if (c == '\r') return;
  s_line[s_len++] = c;
  if (s_len == GUEST_LOG_LINE_MAX) flush_line();
}

}  // namespace

void guest_log_flush() {
  guest_log_pump();
  if (s_len != 0) flush_line();
}

void guest_log_reset() {
  s_seen = 0;
  s_following = false;
  s_len = 0;
}

void guest_log_set_sink(GuestLogSink sink) { s_sink = sink ? sink : stderr_sink; }

void guest_log_pump() {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return;
  const uint32_t size = ram_word(ram, GUEST_LOG_RING_PHYS + 4);
  if (ram_word(ram, GUEST_LOG_RING_PHYS) != GUEST_LOG_RING_MAGIC || size == 0 || size > kMaxRing) {
    s_following = false;
    return;
  }
  const uint32_t head = ram_word(ram, GUEST_LOG_RING_PHYS + 8);
  if (!s_following) {
    // A ring seen for the first time: all it holds is new.
    s_following = true;
    s_seen = 0;
    s_len = 0;
  } else if (head < s_seen) {
    // The head went backwards (a loaded state): go on from there rather
    // than print its older lines a second time.
    s_seen = head;
    s_len = 0;
  }
  uint32_t from = s_seen;
  if (head - from > size) {
    from = head - size;  // the oldest bytes are gone: the line they held is cut
    s_len = 0;
  }
  const uint8_t* data = ram + GUEST_LOG_RING_PHYS + kHeaderSize;
  for (uint32_t i = from; i != head; ++i) take(char(data[i % size]));
  s_seen = head;
}
