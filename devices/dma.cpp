// DMA controller. Least form: see devices/dma.h.
#include "devices/dma.h"

void dma_advance(uint32_t) {}

uint32_t dma_cycles_to_internal_event() { return 0xFFFFFFFFu; }

uint32_t dma_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
