// DMA controller. Least form: see devices/dma.h.
#include "devices/dma.h"

int g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
uint32_t g_dma_cur_ch = 0;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;

uint32_t dma_read(uint32_t) { return 0; }

void dma_write(uint32_t, uint32_t) {}

void dma_write_masked(uint32_t, uint32_t, uint32_t) {}
