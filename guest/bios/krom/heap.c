/* First-fit heap with merged free neighbours. */
#include "heap.h"

#pragma GCC optimize("no-tree-loop-distribute-patterns")

#define USED 1u

/* Header in front of each payload. Its 8 bytes keep the payload 8-byte aligned, and the next
   header is found from size alone, so a wrong size breaks the walk for the blocks behind it. */
typedef struct {
  u32 size; /* payload bytes, a multiple of HEAP_ALIGN */
  u32 flags;
} block_t;

static block_t *first(const heap_t *h) { return (block_t *)h->start; }
static block_t *next(block_t *b) { return (block_t *)((u8 *)b + HEAP_HEADER + b->size); }
static int inside(const heap_t *h, const block_t *b) {
  return (const u8 *)b >= h->start && (const u8 *)b + HEAP_HEADER <= h->end;
}
static u32 round_up(u32 n) { return (n + HEAP_ALIGN - 1) & ~(u32)(HEAP_ALIGN - 1); }

void heap_init(heap_t *h, void *addr, u32 size) {
  /* Start goes up and end goes down to multiples of 8: address 0x1003 with size 0x40 gives 0x1008
     to 0x1040, one free block of 0x30 bytes. */
  uintptr_t a = ((uintptr_t)addr + HEAP_ALIGN - 1) & ~(uintptr_t)(HEAP_ALIGN - 1);
  uintptr_t e = ((uintptr_t)addr + size) & ~(uintptr_t)(HEAP_ALIGN - 1);
  h->start = h->end = 0;
  if (!addr || (uintptr_t)addr + size < (uintptr_t)addr || e < a + HEAP_HEADER + HEAP_ALIGN) return;
  h->start = (u8 *)a;
  h->end = (u8 *)e;
  block_t *b = first(h);
  b->size = (u32)(e - a) - HEAP_HEADER;
  b->flags = 0;
}

/* Cuts b down to size bytes when the rest can hold a block of its own. */
static void split(block_t *b, u32 size) {
  /* Cutting 40 bytes to 24 leaves 16, just enough for a header and 8 bytes; cutting to 32 would
     leave 8, so the block keeps all 40. */
  if (b->size < size + HEAP_HEADER + HEAP_ALIGN) return;
  block_t *rest = (block_t *)((u8 *)b + HEAP_HEADER + size);
  rest->size = b->size - size - HEAP_HEADER;
  rest->flags = 0;
  b->size = size;
}

/* Merges the free blocks after b into it. */
static void absorb(const heap_t *h, block_t *b) {
  for (block_t *n = next(b); inside(h, n) && !(n->flags & USED); n = next(b))
    b->size += HEAP_HEADER + n->size;
}

void *heap_alloc(heap_t *h, u32 size) {
  if (!h->start || size == 0 || size > 0x7FFFFFF0u) return 0;
  size = round_up(size);
  for (block_t *b = first(h); inside(h, b); b = next(b)) {
    if (b->flags & USED) continue;
    /* heap_free joins only the blocks after the freed one; a free block before it is joined here,
       during the search. */
    absorb(h, b);
    if (b->size < size) continue;
    split(b, size);
    b->flags = USED;
    return (u8 *)b + HEAP_HEADER;
  }
  return 0;
}

/* The block whose payload starts at p, or null. */
static block_t *find(const heap_t *h, const void *p) {
  if (!h->start || !p) return 0;
  /* Walking from the start means an inner or foreign pointer is never read as a header. */
  for (block_t *b = first(h); inside(h, b); b = next(b))
    if ((const u8 *)b + HEAP_HEADER == (const u8 *)p) return (b->flags & USED) ? b : 0;
  return 0;
}

int heap_owns(const heap_t *h, const void *p) { return find(h, p) != 0; }

void heap_free(heap_t *h, void *p) {
  block_t *b = find(h, p);
  if (!b) return;
  b->flags = 0;
  absorb(h, b);
}

void *heap_calloc(heap_t *h, u32 n, u32 size) {
  if (size && n > 0xFFFFFFFFu / size) return 0;
  u8 *p = heap_alloc(h, n * size);
  if (p)
    for (u32 i = 0; i < n * size; i++) p[i] = 0;
  return p;
}

void *heap_realloc(heap_t *h, void *p, u32 size) {
  if (!p) return heap_alloc(h, size);
  block_t *b = find(h, p);
  if (!b) return 0;
  if (size == 0) {
    heap_free(h, p);
    return 0;
  }
  if (size > 0x7FFFFFF0u) return 0;
  u32 want = round_up(size);
  if (b->size < want) {
    /* Free neighbours first: in place when they give room. */
    absorb(h, b);
  }
  if (b->size >= want) {
    split(b, want);
    /* The cut-off tail may lie before another free block, so the two are joined. */
    block_t *rest = next(b);
    if (inside(h, rest) && !(rest->flags & USED)) absorb(h, rest);
    return p;
  }
  u8 *q = heap_alloc(h, size);
  if (!q) return 0;
  /* b->size is below want here, so the copy fits q. b is still marked used, so heap_alloc could
     not hand out its bytes. */
  for (u32 i = 0; i < b->size; i++) q[i] = ((u8 *)p)[i];
  heap_free(h, p);
  return q;
}
