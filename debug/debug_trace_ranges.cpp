/*
 * Turns text into address ranges in a single left-to-right pass, with no allocation. The cursor
 * moves past a number only when parse_u32 accepts it, and the first failure ends the parse.
 */
#include "debug/debug_trace_ranges.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* skip_space(const char* p) {
  while (is_space(*p)) ++p;
  return p;
}

// One unsigned 32-bit number at p (no sign): false for no digits or a value
// past 32 bits.
bool parse_u32(const char** p, uint32_t* out) {
  if (**p == '-' || **p == '+') return false;
  // strtoull sets errno only on failure, so an ERANGE left from earlier would look like an
  // overflow here.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(*p, &end, 0);
  if (end == *p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *p = end;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int psx_debug_parse_trace_ranges(const char* text, WriteTraceRange* out, int capacity) {
  if (!text || !out || capacity < 0) return -1;
  const char* p = skip_space(text);
  if (!*p) return 0;
  int n = 0;
  for (;;) {
    p = skip_space(p);
    uint32_t lo = 0, hi = 0;
    if (!parse_u32(&p, &lo)) return -1;
    p = skip_space(p);
    if (*p != ',') return -1;
    p = skip_space(p + 1);
    if (!*p || !parse_u32(&p, &hi)) return -1;
    // 0x80079EB0 becomes 0x79EB0. Masking comes before the order check, so lo and hi are compared
    // as stored.
    lo &= 0x1FFFFFFFu;
    hi &= 0x1FFFFFFFu;
    if (lo >= hi) return -1;
    if (n >= capacity) return -2;
    out[n++] = {lo, hi};
    p = skip_space(p);
    if (!*p) return n;
    if (*p != ';') return -1;
    p = skip_space(p + 1);
    if (!*p) return -1;  // a trailing ';'
  }
}
