/* The printf test's cases: formats with their arguments, printed by the
   guest through the kernel's printf and by the host through C's. Shared
   with the host tests. Integer arguments are 32-bit words. */
#ifndef KV_PRINTF_CASES_H
#define KV_PRINTF_CASES_H

#include "../../lib/types.h"

/* A format taking two integer arguments (a width or precision of '*'
   takes the first). Long is 32 bits, as on the console: a host whose long
   is wider compares with the format without its 'l'. */
typedef struct {
  const char *fmt;
  u32 a, b;
} printf_int_case;

static const printf_int_case printf_int_cases[] = {
    {"%d|%i", 42, (u32)-42},
    {"%u|%o", 4000000000u, 8},
    {"%x|%X", 0xDEADBEEF, 0xDEADBEEF},
    {"%#10x|%#X", 0x1234, 0xABC},
    {"%#x|%#o", 0, 8},
    {"%#o|%#.0o", 0, 0},
    {"%.0d|%.0x", 0, 0},
    {"%-8d|%-8x|", 42, 0xBEEF},
    {"%08d|%08x", (u32)-42, 0xBEEF},
    {"%-08d|%-08d|", 42, (u32)-42},
    {"%+d|%+d", 5, (u32)-5},
    {"% d|% d", 5, (u32)-5},
    {"%+ d|% +d", 7, 7},
    {"%.5d|%.5x", 42, 0x2A},
    {"%8.3d|%-8.3d|", (u32)-7, 7},
    {"%08.3d|%08.3x", 7, 7},
    {"%+.3d|% 06d", 1, 1},
    {"%#08x|%#-8o|", 0x1F, 8},
    {"%*d|", 6, 9},
    {"%-*d|", 4, 3},
    {"%.*d|", 4, 3},
    {"%*x|", (u32)-5, 0xA},
    {"%hd|%hu", 70000, 70000},
    {"%hx|%ho", 0x12345, 0x12345},
    {"%hhd|%hhx", 300, 0x1FF},
    {"%ld|%lu", (u32)-1, 0xFFFFFFFF},
    {"%lx|%lX", 0xFFFFFFFF, 0xABCDEF},
    {"%i|%d", 0x80000000u, 0x7FFFFFFF},
    {"%c|%3c|", 'A', 'B'},
    {"%-3c|%c%%", 'C', 'D'},
    {"%10.4x|%-+5d|", 0xA, 3},
    {"%o|%#o", 0xFFFFFFFF, 0xFFFFFFFF},
    {"%#x|%#X", 0xFFFFFFFF, 0xFFFFFFFF},
};
#define PRINTF_INT_COUNT (sizeof printf_int_cases / sizeof printf_int_cases[0])

/* A format taking one string and one integer argument. */
typedef struct {
  const char *fmt;
  const char *s;
  u32 n;
} printf_str_case;

static const printf_str_case printf_str_cases[] = {
    {"%s|%d", "abc", 1},
    {"%8s|%-8s|", "abc", 0},
    {"%.2s|%x", "abcdef", 255},
    {"%-6.2s|%u", "abcdef", 3},
    {"%10.3s|", "xyzzy", 0},
};
#define PRINTF_STR_COUNT (sizeof printf_str_cases / sizeof printf_str_cases[0])

#endif
