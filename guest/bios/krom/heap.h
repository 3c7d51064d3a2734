/* A first-fit heap over one memory area: blocks follow each other, each
   behind an 8-byte header (payload size, in-use flag); free neighbours are
   merged. Plain C over the area, so the host tests run it on an array;
   the kernel keeps one for the program (InitHeap) and one of its own. */
#ifndef BIOS_HEAP_H
#define BIOS_HEAP_H

#include "../common/types.h"

typedef struct {
  u8 *start; /* first header, 8-byte aligned */
  u8 *end;
} heap_t;

#define HEAP_HEADER 8
#define HEAP_ALIGN 8

/* Takes [addr, addr + size) as one free block; an area too small for a
   header and 8 bytes leaves the heap empty. */
void heap_init(heap_t *h, void *addr, u32 size);
/* Null when nothing fits (or size is 0). */
void *heap_alloc(heap_t *h, u32 size);
/* Ignores null and anything that is not a block of this heap in use. */
void heap_free(heap_t *h, void *p);
/* n * size zeroed bytes; null on overflow or when nothing fits. */
void *heap_calloc(heap_t *h, u32 n, u32 size);
/* Null p allocates, size 0 frees (and returns null). The block grows in
   place when its free neighbour leaves room, else it moves; the old block
   stays as it was when nothing fits. */
void *heap_realloc(heap_t *h, void *p, u32 size);
/* 1 when p is a block of this heap in use. */
int heap_owns(const heap_t *h, const void *p);

#endif
