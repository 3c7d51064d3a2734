/* Heap test: InitHeap, then 1,000 mallocs, frees and reallocs chosen by a
   fixed generator over a table of blocks, each block filled with its own
   pattern; every free and realloc checks the bytes it keeps, and the table
   is checked for overlaps and bounds along the way. Then the edge cases of
   malloc, calloc and realloc, and the kernel's own allocation. expected.h
   lists the words. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "expected.h"

static u8 s_area[HEAP_TEST_AREA] __attribute__((aligned(8)));

typedef struct {
  u8 *p;
  u32 size;
  u8 tag;
} slot_t;
static slot_t s_slots[HEAP_TEST_SLOTS];
static u32 s_bad, s_overlaps, s_outside, s_misaligned;
static u32 s_seed = 12345;

static u32 next(void) {
  s_seed = s_seed * 1103515245u + 12345u;
  return s_seed >> 8;
}

static void fill(slot_t *s) {
  for (u32 i = 0; i < s->size; i++) s->p[i] = (u8)(s->tag + i * 7);
}
static int intact(const slot_t *s, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (s->p[i] != (u8)(s->tag + i * 7)) return 0;
  return 1;
}

static void check_table(void) {
  for (u32 i = 0; i < HEAP_TEST_SLOTS; i++) {
    slot_t *a = &s_slots[i];
    if (!a->p) continue;
    if (a->p < s_area || a->p + a->size > s_area + HEAP_TEST_AREA) s_outside++;
    if ((u32)a->p & 3) s_misaligned++;
    if (!intact(a, a->size)) s_bad++;
    for (u32 j = i + 1; j < HEAP_TEST_SLOTS; j++) {
      slot_t *b = &s_slots[j];
      if (b->p && a->p < b->p + b->size && b->p < a->p + a->size) s_overlaps++;
    }
  }
}

int main(void) {
  res_begin(RESULT_ID('H', 'E', 'A', 'P'));
  printf("test heap: start\n");
  InitHeap(s_area, HEAP_TEST_AREA);

  u32 allocs = 0, tag = 1;
  for (u32 op = 0; op < HEAP_TEST_OPS; op++) {
    u32 r = next();
    slot_t *s = &s_slots[r % HEAP_TEST_SLOTS];
    u32 size = 1 + (r >> 5) % HEAP_TEST_MAX_BLOCK;
    if (!s->p) {
      s->p = malloc(size);
      if (s->p) {
        allocs++;
        s->size = size;
        s->tag = (u8)tag++;
        fill(s);
      }
    } else if ((r >> 20) % 3 == 0) {
      if (!intact(s, s->size)) s_bad++;
      free(s->p);
      s->p = 0;
    } else {
      u8 *q = realloc(s->p, size);
      if (q) {
        allocs++;
        s->p = q;
        if (!intact(s, size < s->size ? size : s->size)) s_bad++;
        s->size = size;
        fill(s);
      } else if (!intact(s, s->size)) {
        s_bad++; /* a failed realloc leaves the block as it was */
      }
    }
    if (op % 50 == 49) check_table();
  }
  check_table();
  res_put(HEAP_TEST_OPS);
  res_put(allocs);
  res_put(s_bad);
  res_put(s_overlaps);
  res_put(s_outside);
  res_put(s_misaligned);

  for (u32 i = 0; i < HEAP_TEST_SLOTS; i++) {
    free(s_slots[i].p);
    s_slots[i].p = 0;
  }
  u8 *whole = malloc(HEAP_TEST_AREA - 64);
  res_put(whole != 0);
  free(whole);

  res_put((u32)malloc(0));
  res_put((u32)malloc(HEAP_TEST_AREA * 2));
  u8 *z = malloc(256);
  for (u32 i = 0; i < 256; i++) z[i] = 0xEE;
  free(z);
  u8 *c = calloc(16, 16);
  u32 zeroed = c != 0;
  for (u32 i = 0; c && i < 256; i++)
    if (c[i]) zeroed = 0;
  res_put(zeroed);
  res_put((u32)calloc(0x10000, 0x10001));
  u8 *rn = realloc(0, 40);
  res_put(rn != 0);
  res_put((u32)realloc(rn, 0));

  u8 *k = alloc_kernel_memory(64);
  res_put(k && (u32)k >= 0x80008600u && (u32)k + 64 <= 0x80009000u);
  res_put((u32)free_kernel_memory(k));
  res_put((u32)free_kernel_memory(s_area));

  printf("test heap: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
