/* The GPU helpers of the A0 table (46h-4Eh): words and rectangles to the
   GPU by the CPU or by DMA channel 2, GP1 commands, ordering-table lists,
   status and the wait for an idle GPU. */
#include "krom.h"

#define STAT_CMD_READY (1u << 26)
#define STAT_DMA_READY (1u << 28)
#define CHCR_BUSY 0x01000000u
#define GPU_POLLS 0x100000u
#define DMA_GPU 2

static int wait_cmd_ready(void) {
  for (u32 i = 0; i < GPU_POLLS; i++)
    if (GPU_STAT & STAT_CMD_READY) return 1;
  return 0;
}

static int wait_dma_idle(void) {
  for (u32 i = 0; i < GPU_POLLS; i++)
    if (!(DMA_CHCR(DMA_GPU) & CHCR_BUSY)) return 1;
  return 0;
}

static void rect_header(u32 x, u32 y, u32 w, u32 h) {
  wait_cmd_ready();
  GPU_GP0 = 0x01000000; /* clear the command buffer */
  GPU_GP0 = 0xA0000000;
  GPU_GP0 = (y & 0xFFFF) << 16 | (x & 0xFFFF);
  GPU_GP0 = (h & 0xFFFF) << 16 | (w & 0xFFFF);
}

/* GPU_cw (A0:49h): one GP0 word once the GPU takes commands. */
u32 k_gpu_cw(u32 word) {
  wait_cmd_ready();
  GPU_GP0 = word;
  return 0;
}

/* GPU_cwp (A0:4Ah): n GP0 words from src. */
u32 k_gpu_cwp(const u32 *src, s32 n) {
  if (!src) return 0;
  for (s32 i = 0; i < n; i++) k_gpu_cw(src[i]);
  return 0;
}

/* GPU_dw (A0:46h): a w x h rectangle of 16-bit pixels from src into VRAM
   at (x, y), word by word. */
u32 k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32 *src) {
  rect_header(x, y, w, h);
  u32 words = (w * h + 1) / 2;
  if (src)
    for (u32 i = 0; i < words; i++) GPU_GP0 = src[i];
  return 0;
}

/* gpu_send_dma (A0:47h): the same rectangle moved by DMA in blocks of 16
   words (what is left over goes word by word). */
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src) {
  if (!src) return 0;
  u32 words = (w * h + 1) / 2;
  wait_dma_idle();
  rect_header(x, y, w, h);
  u32 blocks = words / 16;
  if (blocks) {
    GPU_GP1 = 0x04000002; /* DMA to GP0 */
    DMA_DPCR |= 0x800;    /* channel 2 on */
    DMA_MADR(DMA_GPU) = (u32)src & 0x1FFFFF;
    DMA_BCR(DMA_GPU) = blocks << 16 | 16;
    DMA_CHCR(DMA_GPU) = 0x01000201;
    wait_dma_idle();
  }
  for (u32 i = blocks * 16; i < words; i++) GPU_GP0 = src[i];
  return 0;
}

/* SendGP1Command (A0:48h). */
u32 k_gpu_gp1(u32 word) {
  GPU_GP1 = word;
  return 0;
}

/* send_gpu_linked_list (A0:4Bh): an ordering table from src by DMA. */
u32 k_gpu_send_list(const u32 *src) {
  if (!src) return 0;
  wait_dma_idle();
  GPU_GP1 = 0x04000002;
  DMA_DPCR |= 0x800;
  DMA_MADR(DMA_GPU) = (u32)src & 0x1FFFFF;
  DMA_BCR(DMA_GPU) = 0;
  DMA_CHCR(DMA_GPU) = 0x01000401;
  return 0;
}

/* gpu_abort_dma (A0:4Ch): channel 2 stopped, the GPU's DMA off, its
   interrupt acknowledged and its command buffer cleared. */
u32 k_gpu_abort_dma(void) {
  DMA_CHCR(DMA_GPU) = 0x00000401;
  GPU_GP1 = 0x04000000;
  GPU_GP1 = 0x02000000;
  GPU_GP1 = 0x01000000;
  return 0;
}

/* GetGPUStatus (A0:4Dh). */
u32 k_gpu_status(void) { return GPU_STAT; }

/* gpu_sync (A0:4Eh): waits for channel 2 and the GPU's command FIFO; 0
   once idle, -1 when they stay busy. */
s32 k_gpu_sync(void) {
  if (!wait_dma_idle()) return -1;
  for (u32 i = 0; i < GPU_POLLS; i++)
    if ((GPU_STAT & (STAT_CMD_READY | STAT_DMA_READY)) == (STAT_CMD_READY | STAT_DMA_READY)) return 0;
  return -1;
}
