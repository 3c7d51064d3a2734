/* The A0 library calls that live in ROM: string, memory and number
   conversions, rand, sorting and searching, and the console input and
   output calls (no input: end of input). */
#include "krom.h"

#pragma GCC optimize("no-tree-loop-distribute-patterns")

static int is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* todigit (A0:0Ah): the value of a digit or letter (base up to 36), else
   0x9999999 as the console answers. */
s32 k_todigit(s32 c) {
  c &= 0xFF;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0x9999999;
}

/* strtoul / strtol (A0:0Ch / 0Dh): blanks, a sign, then digits of base
   (0: "0x" hexadecimal, "0" octal, else decimal). *end points past the
   last digit used, or at s when there was none. No overflow clamp: the
   value wraps as the console's does. */
static u32 to_number(const char *s, char **end, s32 base, int *neg) {
  const char *p = s;
  u32 v = 0;
  int any = 0;
  *neg = 0;
  if (!s) {
    if (end) *end = 0;
    return 0;
  }
  while (is_space(*p)) p++;
  if (*p == '-' || *p == '+') *neg = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char *q = p + 2;
    if (k_todigit(*q) < 16) {
      p = q;
      base = 16;
    }
  }
  if (base == 0) base = *p == '0' ? 8 : 10;
  if (base < 2 || base > 36) base = 10;
  for (;; p++) {
    s32 d = k_todigit(*p);
    if (d >= base) break;
    v = v * (u32)base + (u32)d;
    any = 1;
  }
  if (end) *end = (char *)(any ? p : s);
  return v;
}
u32 k_strtoul(const char *s, char **end, s32 base) {
  int neg;
  u32 v = to_number(s, end, base, &neg);
  return neg ? -v : v;
}
s32 k_strtol(const char *s, char **end, s32 base) { return (s32)k_strtoul(s, end, base); }
s32 k_abs(s32 v) { return v < 0 ? -v : v; }
s32 k_atoi(const char *s) { return k_strtol(s, 0, 10); }

/* atob (A0:12h): *out = the number (any base strtol takes with base 0);
   returns the end of the digits. */
char *k_atob(const char *s, s32 *out) {
  char *end;
  s32 v = k_strtol(s, &end, 0);
  if (out) *out = v;
  return end;
}

char *k_strcat(char *dst, const char *src) {
  if (!dst || !src) return 0;
  char *d = dst + k_strlen(dst);
  while ((*d++ = *src++)) {
  }
  return dst;
}

char *k_strncat(char *dst, const char *src, s32 n) {
  if (!dst || !src) return 0;
  char *d = dst + k_strlen(dst);
  while (n-- > 0 && *src) *d++ = *src++;
  *d = 0;
  return dst;
}

s32 k_strncmp(const char *a, const char *b, s32 n) {
  if (!a || !b) return (a != 0) - (b != 0);
  for (; n > 0; n--, a++, b++) {
    if (*a != *b || !*a) return (s32)(u8)*a - (s32)(u8)*b;
  }
  return 0;
}

char *k_strcpy(char *dst, const char *src) {
  if (!dst || !src) return 0;
  char *d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

/* strncpy (A0:1Ah): at most n bytes, the rest of the n zero-filled. */
char *k_strncpy(char *dst, const char *src, s32 n) {
  if (!dst || !src) return 0;
  s32 i = 0;
  for (; i < n && src[i]; i++) dst[i] = src[i];
  for (; i < n; i++) dst[i] = 0;
  return dst;
}

/* strchr / index (A0:1Eh / 1Ch), strrchr / rindex (A0:1Fh / 1Dh): the
   terminating zero counts as part of the string. */
char *k_strchr(const char *s, s32 c) {
  if (!s) return 0;
  for (;; s++) {
    if (*s == (char)c) return (char *)s;
    if (!*s) return 0;
  }
}
char *k_strrchr(const char *s, s32 c) {
  const char *last = 0;
  if (!s) return 0;
  for (;; s++) {
    if (*s == (char)c) last = s;
    if (!*s) return (char *)last;
  }
}

char *k_strpbrk(const char *s, const char *set) {
  if (!s || !set) return 0;
  for (; *s; s++)
    if (k_strchr(set, *s) && *s) return (char *)s;
  return 0;
}

s32 k_strspn(const char *s, const char *set) {
  s32 n = 0;
  if (!s || !set) return 0;
  while (s[n] && k_strchr(set, s[n])) n++;
  return n;
}

s32 k_strcspn(const char *s, const char *set) {
  s32 n = 0;
  if (!s || !set) return 0;
  while (s[n] && !k_strchr(set, s[n])) n++;
  return n;
}

/* strtok (A0:23h): the next token of s (null: of the string before). */
static char *s_tok;
char *k_strtok(char *s, const char *delim) {
  if (s) s_tok = s;
  if (!s_tok || !delim) return 0;
  s_tok += k_strspn(s_tok, delim);
  if (!*s_tok) {
    s_tok = 0;
    return 0;
  }
  char *tok = s_tok;
  s_tok += k_strcspn(s_tok, delim);
  if (*s_tok)
    *s_tok++ = 0;
  else
    s_tok = 0;
  return tok;
}

char *k_strstr(const char *s, const char *sub) {
  if (!s || !sub) return 0;
  s32 n = k_strlen(sub);
  for (; *s; s++)
    if (k_strncmp(s, sub, n) == 0) return (char *)s;
  return n == 0 ? (char *)s : 0;
}

s32 k_toupper(s32 c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
s32 k_tolower(s32 c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

/* memmove (A0:2Ch): overlapping areas copied as if through a buffer. */
void *k_memmove(void *dst, const void *src, s32 n) {
  if (!dst) return 0;
  if (!src || n <= 0) return dst;
  u8 *d = dst;
  const u8 *s = src;
  if (d < s)
    while (n-- > 0) *d++ = *s++;
  else
    while (n-- > 0) d[n] = s[n];
  return dst;
}

/* bcopy (A0:27h): memmove with the operands the other way round. */
void k_bcopy(const void *src, void *dst, s32 n) { k_memmove(dst, src, n); }
void k_bzero(void *dst, s32 n) { k_memset(dst, 0, n); }

/* memcmp / bcmp (A0:2Dh / 29h): difference of the first differing bytes. */
s32 k_memcmp(const void *a, const void *b, s32 n) {
  const u8 *x = a, *y = b;
  if (!a || !b) return 0;
  for (; n > 0; n--, x++, y++)
    if (*x != *y) return (s32)*x - (s32)*y;
  return 0;
}

void *k_memchr(const void *s, s32 c, s32 n) {
  const u8 *p = s;
  if (!s) return 0;
  for (; n > 0; n--, p++)
    if (*p == (u8)c) return (void *)p;
  return 0;
}

/* rand / srand (A0:2Fh / 30h): the console's generator, 15 bits a call. */
static u32 s_seed;
void kr_libc_init(void) { s_seed = 1; }
s32 k_rand(void) {
  s_seed = s_seed * 0x41C64E6D + 0x3039;
  return (s32)((s_seed >> 16) & 0x7FFF);
}
void k_srand(u32 seed) { s_seed = seed; }

typedef s32 (*cmp_fn)(const void *, const void *);

static void swap_bytes(u8 *a, u8 *b, u32 n) {
  while (n--) {
    u8 t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

/* qsort (A0:31h): Shell's sort with the caller's comparison; n elements of
   width bytes. */
void k_qsort(void *base, u32 n, u32 width, cmp_fn cmp) {
  if (!base || !cmp || !width || n < 2) return;
  u8 *b = base;
  u32 gap = 1;
  while (gap < n / 3) gap = gap * 3 + 1;
  for (; gap > 0; gap /= 3)
    for (u32 i = gap; i < n; i++)
      for (u32 j = i; j >= gap && cmp(b + (j - gap) * width, b + j * width) > 0; j -= gap)
        swap_bytes(b + (j - gap) * width, b + j * width, width);
}

/* bsearch (A0:36h): base sorted by cmp; null when key is not there. */
void *k_bsearch(const void *key, const void *base, u32 n, u32 width, cmp_fn cmp) {
  const u8 *b = base;
  u32 lo = 0, hi = n;
  if (!base || !cmp || !width) return 0;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    s32 r = cmp(key, b + mid * width);
    if (r == 0) return (void *)(b + mid * width);
    if (r < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return 0;
}

/* lsearch (A0:35h): the first element equal to key by cmp, or null. */
void *k_lsearch(const void *key, const void *base, u32 n, u32 width, cmp_fn cmp) {
  const u8 *b = base;
  if (!base || !cmp) return 0;
  for (u32 i = 0; i < n; i++)
    if (cmp(key, b + i * width) == 0) return (void *)(b + i * width);
  return 0;
}

/* getchar / gets (A0:3Bh / 3Dh): there is no console input: end of input,
   and gets returns null with an empty string. */
s32 k_getchar(void) { return -1; }
char *k_gets(char *s) {
  if (s) *s = 0;
  return 0;
}

/* puts (A0:3Eh): the string and a newline into the log ring. */
s32 k_puts(const char *s) {
  if (s)
    while (*s) k_putchar(*s++);
  k_putchar('\n');
  return 1;
}

/* What the compiler and the boot loader's shared sources call. */
void *memcpy(void *dst, const void *src, size_t n) { return k_memcpy(dst, src, (s32)n); }
void *memset(void *dst, int c, size_t n) { return k_memset(dst, c, (s32)n); }
