// The text form of write-trace range lists: "lo,hi; lo,hi; ..." with numbers
// in C notation (0x hexadecimal, leading 0 octal, else decimal) and white
// space allowed around every number, comma and semicolon. A plain text
// function with no state, so that the fuzz target can build it alone.
#pragma once
#include <cstdint>

struct WriteTraceRange {
  uint32_t lo, hi;  // [lo, hi), both masked with 0x1FFFFFFF
};

// Parses text into out (capacity entries): the number of ranges, 0 for an
// empty or blank text, -1 for a syntax error, a range with lo >= hi, a null
// argument or a negative capacity, -2 when more ranges than the capacity are
// given. Ranges parsed before an error stay in out.
int psx_debug_parse_trace_ranges(const char* text, WriteTraceRange* out, int capacity);
