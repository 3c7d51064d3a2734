/* Precision test: waits for the host, projects a triangle at sub-pixel
   positions (pgxp_asm.S moves the screen words into the packet through
   registers and RAM), draws it by linked-list DMA and reports the three
   vertex words. The host watches the GPU's vertex queries meanwhile. */
#include "../../demo/gte_ops.h"
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "scene.h"

#define GO (*(volatile u32 *)PGXP_GO_ADDR)

void pgxp_project(u32 *vertices, u32 *tmp);

/* One list node: header, flat triangle colour word, three vertices. */
static u32 s_node[5];
static u32 s_tmp[2];

static void gpu_setup(void) {
  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GPU_GP1 = 0x05000000; /* display start (0, 0) */
  GPU_GP0 = 0xE1000400;
  GPU_GP0 = 0xE3000000;
  GPU_GP0 = 0xE4000000 | 239 << 10 | 319;
  GPU_GP0 = 0xE5000000;
  GPU_GP0 = 0xE6000000;
  GPU_GP1 = 0x03000000; /* display on */
}

static void gte_setup(void) {
  GTE_CTC2(0, 0x1000); /* identity rotation */
  GTE_CTC2(1, 0);
  GTE_CTC2(2, 0x1000);
  GTE_CTC2(3, 0);
  GTE_CTC2(4, 0x1000);
  GTE_CTC2(5, 0);
  GTE_CTC2(6, 0);
  GTE_CTC2(7, PGXP_TRZ);
  GTE_CTC2(24, PGXP_OFX);
  GTE_CTC2(25, PGXP_OFY);
  GTE_CTC2(26, PGXP_H);
#define V(i) ((u32)(unsigned short)pgxp_vertices[i][0] | (u32)(unsigned short)pgxp_vertices[i][1] << 16)
#define VZ(i) ((u32)(unsigned short)pgxp_vertices[i][2])
  GTE_MTC2(0, V(0));
  GTE_MTC2(1, VZ(0));
  GTE_MTC2(2, V(1));
  GTE_MTC2(3, VZ(1));
  GTE_MTC2(4, V(2));
  GTE_MTC2(5, VZ(2));
}

int main(void) {
  GO = 0;
  res_begin(RESULT_ID('P', 'G', 'X', 'P'));
  printf("test pgxp: start\n");
  cop0_set_sr(cop0_get_sr() | 0x40000000u); /* COP2 usable */
  gpu_setup();
  gte_setup();
  while (!GO) {
  }

  s_node[0] = 0x04FFFFFFu; /* four words, end of list */
  s_node[1] = 0x2000C0F0u; /* flat triangle */
  pgxp_project(&s_node[2], s_tmp);

  DMA_DPCR |= 0x800; /* GPU channel on */
  GPU_GP1 = 0x04000002; /* DMA: CPU to GP0 */
  DMA_MADR(DMA_GPU) = (u32)s_node;
  DMA_BCR(DMA_GPU) = 0;
  DMA_CHCR(DMA_GPU) = 0x01000401; /* linked list, from RAM */
  for (u32 i = 0; i < 2000000u && (DMA_CHCR(DMA_GPU) & CHCR_BUSY); i++) {
  }

  res_put(s_node[2]);
  res_put(s_node[3]);
  res_put(s_node[4]);
  res_put(DMA_CHCR(DMA_GPU) & CHCR_BUSY);
  printf("test pgxp: done, 4 words\n");
  res_done();
  for (;;) {
  }
}
