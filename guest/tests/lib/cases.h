/* Inputs of the library test, shared with the host, which computes the
   expected words from them with its own C library. */
#ifndef KV_TEST_LIB_CASES_H
#define KV_TEST_LIB_CASES_H

#include "../../lib/types.h"

static const char *const lib_strings[] = {
    "", "a", "abc", "abd", "ab", "Hello, World", "  -123xyz", "0x1fZ", "0777", "+42",
    "-0", "4294967295", "zz top", "a,b,,c", "\t 12 34",
};
#define LIB_STRING_COUNT (sizeof lib_strings / sizeof lib_strings[0])

static const char *const lib_sets[] = {"", "a", "lo", ", ", "0123456789", "xyz"};
#define LIB_SET_COUNT (sizeof lib_sets / sizeof lib_sets[0])

static const int lib_chars[] = {'a', 'l', 'o', 0, ',', 'z', '1'};
#define LIB_CHAR_COUNT (sizeof lib_chars / sizeof lib_chars[0])

static const int lib_bases[] = {0, 10, 16, 8, 36, 2};
#define LIB_BASE_COUNT (sizeof lib_bases / sizeof lib_bases[0])

static const s32 lib_ints[] = {42, -7, 1000, 0, 13, -2147483647 - 1, 99, 5, -300, 2147483647, 64, 1, -1, 77, 8};
#define LIB_INT_COUNT (sizeof lib_ints / sizeof lib_ints[0])
static const s32 lib_keys[] = {42, 3, -1, 2147483647, -2147483647 - 1, 100};
#define LIB_KEY_COUNT (sizeof lib_keys / sizeof lib_keys[0])

static const u32 lib_seeds[] = {1, 12345, 0xFFFFFFFF};
#define LIB_RANDS_PER_SEED 4

/* todigit's inputs: digits, letters of both cases, and characters that are
   neither. */
static const char lib_digit_chars[] = "09afzAFZ@[` /:";

/* FNV-1a over n bytes: how buffers become one result word. */
static inline u32 lib_hash(const void *p, u32 n) {
  const u8 *b = (const u8 *)p;
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < n; i++) h = (h ^ b[i]) * 0x01000193u;
  return h;
}

/* A comparison result as -1, 0 or 1. */
static inline u32 lib_sign(int v) { return v < 0 ? 0xFFFFFFFFu : v > 0 ? 1u : 0u; }

/* A pointer into s as an offset, 0xFFFFFFFF for null. */
static inline u32 lib_offset(const char *p, const char *s) { return p ? (u32)(p - s) : 0xFFFFFFFFu; }

#define LIB_BUF 64

#endif
