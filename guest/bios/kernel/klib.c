/* The kernel's A0 library calls and the log ring that putchar and printf
   write to. */
#include "../common/format.h"
#include "kernel.h"

/* The loops below must stay loops: they are the memcpy and memset that
   the compiler would otherwise call. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")

typedef struct {
  u32 magic;
  u32 size;
  u32 head; /* bytes written since start; the next goes to data[head % size] */
  u32 reserved;
} log_ring_t;

#define RING ((volatile log_ring_t *)LOG_RING)
#define RING_DATA ((volatile u8 *)LOG_RING_DATA)

void k_log_init(void) {
  RING->magic = LOG_RING_MAGIC;
  RING->size = LOG_RING_SIZE;
  RING->head = 0;
  RING->reserved = 0;
}

/* Each time the head reaches a multiple of the ring's size, a store to the
   drain port lets a reader take the whole lap before it is overwritten
   (the console has nothing there: the store does nothing). */
static void log_putc(void *ctx, char c) {
  (void)ctx;
  u32 h = RING->head;
  RING_DATA[h & (LOG_RING_SIZE - 1)] = (u8)c;
  RING->head = ++h;
  if ((h & (LOG_RING_SIZE - 1)) == 0) LOG_DRAIN = 0;
}

/* memcpy (A0:2Ah): returns dst; nothing is copied for a null pointer or a
   length of 0 or less, and a null dst returns 0. */
void *k_memcpy(void *dst, const void *src, s32 n) {
  if (!dst) return 0;
  if (!src || n <= 0) return dst;
  u8 *d = dst;
  const u8 *s = src;
  if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
    for (; n >= 4; n -= 4, d += 4, s += 4) *(u32 *)d = *(const u32 *)s;
  }
  while (n-- > 0) *d++ = *s++;
  return dst;
}

/* memset (A0:2Bh): the same rules as memcpy. */
void *k_memset(void *dst, s32 c, s32 n) {
  if (!dst) return 0;
  u8 *d = dst;
  while (n-- > 0) *d++ = (u8)c;
  return dst;
}

/* strlen (A0:1Bh): 0 for a null pointer. */
s32 k_strlen(const char *s) {
  s32 n = 0;
  if (s)
    while (s[n]) n++;
  return n;
}

/* strcmp (A0:17h): difference of the first differing bytes (unsigned); a
   null pointer sorts before any string. */
s32 k_strcmp(const char *a, const char *b) {
  if (!a || !b) return (a != 0) - (b != 0);
  while (*a && *a == *b) a++, b++;
  return (s32)(u8)*a - (s32)(u8)*b;
}

/* putchar (A0:3Ch): one byte into the log ring. */
s32 k_putchar(s32 c) {
  log_putc(0, (char)c);
  return c;
}

/* printf (A0:3Fh): formats into the log ring; returns the length. */
s32 k_printf(const char *fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = fmt_vformat(log_putc, 0, fmt, ap);
  va_end(ap);
  return n;
}
