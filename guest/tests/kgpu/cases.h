/* Inputs of the GPU helpers test, shared with the host. */
#ifndef KV_TEST_KGPU_CASES_H
#define KV_TEST_KGPU_CASES_H

#include "../../lib/types.h"

/* 15-bit pixel i of the uploads. */
#define KGPU_PIXEL(i) ((u16)(((i) * 0x0421u + 0x1234u) & 0x7FFFu))
#define KGPU_FILL_CPW 0x00F80800u  /* GPU_cwp's fill: 24-bit 0xBBGGRR */
#define KGPU_FILL_LIST 0x0000F8F8u /* the linked list's fill */

/* The rectangles: GPU_dw, gpu_send_dma of whole blocks, and one too small
   for a block. */
typedef struct {
  u16 x, y, w, h;
} kgpu_rect;
static const kgpu_rect kgpu_dw = {100, 50, 4, 2};
static const kgpu_rect kgpu_dma = {200, 60, 16, 4};
static const kgpu_rect kgpu_dma_small = {300, 70, 5, 3};

static inline u16 kgpu_15bit(u32 c) {
  return (u16)(((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10);
}

#endif
