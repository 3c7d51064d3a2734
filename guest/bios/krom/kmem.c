/* The program's heap (InitHeap, malloc, free, calloc, realloc) and the
   kernel's own (B0:00h/01h, set up by SysInitMemory). */
#include "heap.h"
#include "krom.h"

static heap_t s_user, s_kernel;

void kr_kmem_init(void) { heap_init(&s_kernel, (void *)KERNEL_HEAP, KERNEL_HEAP_END - KERNEL_HEAP); }

/* InitHeap (A0:39h). */
void k_init_heap(void *addr, u32 size) { heap_init(&s_user, addr, size); }
void *k_malloc(u32 size) { return heap_alloc(&s_user, size); }
void k_free(void *p) { heap_free(&s_user, p); }
void *k_calloc(u32 n, u32 size) { return heap_calloc(&s_user, n, size); }
void *k_realloc(void *p, u32 size) { return heap_realloc(&s_user, p, size); }

/* B0:00h / 01h: allocation from the kernel's area; free answers 0, or -1
   for a pointer the kernel did not hand out. */
void *k_alloc_kernel(u32 size) { return heap_alloc(&s_kernel, size); }
s32 k_free_kernel(void *p) {
  if (!heap_owns(&s_kernel, p)) return -1;
  heap_free(&s_kernel, p);
  return 0;
}

/* SysInitMemory (C0:08h): the kernel's allocation area. */
void k_sys_init_memory(void *addr, u32 size) { heap_init(&s_kernel, addr, size); }
