/* The heap test's result words (shared with the host). */
#ifndef KV_TEST_HEAP_EXPECTED_H
#define KV_TEST_HEAP_EXPECTED_H

#define HEAP_TEST_AREA 0x10000u /* bytes given to InitHeap */
#define HEAP_TEST_OPS 1000u
#define HEAP_TEST_SLOTS 24u
#define HEAP_TEST_MAX_BLOCK 3000u

enum {
  HEAP_W_OPS,           /* operations done: HEAP_TEST_OPS */
  HEAP_W_ALLOCS,        /* of them mallocs and reallocs that gave a block (nonzero) */
  HEAP_W_BAD_CONTENT,   /* blocks whose bytes changed under them: 0 */
  HEAP_W_OVERLAPS,      /* pairs of live blocks that overlap: 0 */
  HEAP_W_OUTSIDE,       /* blocks outside the area: 0 */
  HEAP_W_MISALIGNED,    /* blocks not word-aligned: 0 */
  HEAP_W_WHOLE_AFTER,   /* 1: once all is freed, one block of nearly the area fits */
  HEAP_W_MALLOC_ZERO,   /* malloc(0): 0 */
  HEAP_W_MALLOC_HUGE,   /* malloc(more than the area): 0 */
  HEAP_W_CALLOC_ZEROED, /* 1: calloc's bytes are zero */
  HEAP_W_CALLOC_OVERFLOW, /* calloc(0x10000, 0x10001): 0 */
  HEAP_W_REALLOC_NULL,  /* 1: realloc(0, n) gives a block */
  HEAP_W_REALLOC_ZERO,  /* realloc(p, 0): 0 */
  HEAP_W_KERNEL_ALLOC,  /* 1: B0:00h gives a block in the kernel's area */
  HEAP_W_KERNEL_FREE,   /* B0:01h of it: 0 */
  HEAP_W_KERNEL_FREE_BAD, /* B0:01h of a pointer it never gave: -1 */
  HEAP_W_COUNT
};

#endif
