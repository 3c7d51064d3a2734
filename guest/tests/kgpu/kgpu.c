/* GPU helpers test: pixels into VRAM through GPU_dw and gpu_send_dma, a
   fill through GPU_cwp and one through send_gpu_linked_list, gpu_sync,
   GetGPUStatus and gpu_abort_dma; every pixel is read back through GPUREAD.
   The host computes the words from cases.h. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

#define POLLS 100000u

static u32 s_pixels[64];
static u32 s_list[8] __attribute__((aligned(4)));

static void readback(u32 x, u32 y, u32 w, u32 h) {
  GPU_cw(0xC0000000);
  GPU_cw(y << 16 | x);
  GPU_cw(h << 16 | w);
  for (u32 i = 0; i < POLLS && !(GetGPUStatus() & GPUSTAT_READ_READY); i++) {
  }
  u32 n = w * h;
  for (u32 i = 0; i < n; i += 2) {
    u32 word = GPU_READ;
    res_put(word & 0xFFFF);
    if (i + 1 < n) res_put(word >> 16);
  }
}

static void pack(u32 n) {
  for (u32 i = 0; i < n; i += 2) s_pixels[i / 2] = KGPU_PIXEL(i) | (u32)KGPU_PIXEL(i + 1) << 16;
}

int main(void) {
  res_begin(RESULT_ID('K', 'G', 'P', 'U'));
  printf("test kgpu: start\n");
  SendGP1Command(0x00000000);
  SendGP1Command(0x08000001);

  pack(8);
  res_put(GPU_dw(kgpu_dw.x, kgpu_dw.y, kgpu_dw.w, kgpu_dw.h, s_pixels));
  readback(kgpu_dw.x, kgpu_dw.y, kgpu_dw.w, kgpu_dw.h);

  pack(64);
  gpu_send_dma(kgpu_dma.x, kgpu_dma.y, kgpu_dma.w, kgpu_dma.h, s_pixels);
  res_put(gpu_sync());
  readback(kgpu_dma.x, kgpu_dma.y, kgpu_dma.w, kgpu_dma.h);
  pack(15);
  gpu_send_dma(kgpu_dma_small.x, kgpu_dma_small.y, kgpu_dma_small.w, kgpu_dma_small.h, s_pixels);
  readback(kgpu_dma_small.x, kgpu_dma_small.y, kgpu_dma_small.w, kgpu_dma_small.h);

  static const u32 fill[3] = {0x02000000 | KGPU_FILL_CPW, 10 << 16 | 16, 4 << 16 | 16};
  GPU_cwp(fill, 3);
  readback(16, 10, 1, 1);

  /* Two nodes: a fill, then the end marker. */
  s_list[0] = 3u << 24 | ((u32)&s_list[4] & 0xFFFFFF);
  s_list[1] = 0x02000000 | KGPU_FILL_LIST;
  s_list[2] = 20 << 16 | 32;
  s_list[3] = 4 << 16 | 16;
  s_list[4] = 0x00FFFFFF;
  send_gpu_linked_list(s_list);
  res_put(gpu_sync());
  readback(32, 20, 1, 1);

  res_put((GetGPUStatus() & GPUSTAT_CMD_READY) != 0);
  SendGP1Command(0x04000002);
  res_put(gpu_abort_dma());
  res_put((GetGPUStatus() >> 29) & 3); /* DMA direction: off */

  printf("test kgpu: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
