/*
 * Keeps the stack-usage counters and the sample ring, and prints them as one JSON object into the
 * caller's buffer.
 */
#include "host/stack_profile.h"

#include <cstdio>

#include "state/diagnostic_hooks.h"

uint64_t g_stack_frame_now = 0;
uint32_t g_stack_used_now_kb = 0;
uint32_t g_stack_used_max_kb = 0;
uint32_t g_stack_prof_seq = 0;
StackProfileSample g_stack_prof[512] = {};

size_t stack_profile_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  size_t len = 0;
  // Appends the printed text, cut at the buffer's end.
  auto grow = [&](int n) {
    // snprintf returns the length it wanted, not what it wrote; the cap at size - 1 keeps size -
    // len from wrapping.
    if (n > 0) len = len + size_t(n) < size ? len + size_t(n) : size - 1;
  };
  // Read once, so that count and the ring index below agree while the writer moves on.
  const uint32_t seq = g_stack_prof_seq;
  const uint32_t count = seq < 512 ? seq : 512;
  grow(std::snprintf(buf, size, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                     static_cast<unsigned>(g_stack_frame_now), g_stack_used_now_kb, g_stack_used_max_kb, 128u, count));
  // A sample takes at most 33 characters, so 48 bytes hold it whole and leave room for the closing
  // brackets.
  for (uint32_t i = 0; i < count && size - len >= 48; ++i) {
    // With seq 600 and count 512, i = 0 reads slot 88, the oldest sample still held.
    const StackProfileSample& s = g_stack_prof[(i + seq - count) % 512];
    grow(std::snprintf(buf + len, size - len, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.used_kb));
  }
  grow(std::snprintf(buf + len, size - len, "]}"));
  return len;
}

void stack_profile_install_diagnostic_hooks() { g_diagnostic_hooks.stack_profile_json = stack_profile_json; }
