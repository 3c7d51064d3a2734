// The DMA controller.
//
// Least form until the DMA controller is built: no transfer ever runs, so
// there is never a DMA event.
#pragma once
#include <cstdint>

// Advances the asynchronous transfers by the given cycles; returns at once
// for 0.
void dma_advance(uint32_t cycles);
// Cycles until the controller next needs servicing, whatever the interrupt
// mask; 0xFFFFFFFF when none.
uint32_t dma_cycles_to_internal_event();
// Cycles to the next interrupt-relevant event; 0xFFFFFFFF when none or when
// mask bit 3 is clear.
uint32_t dma_cycles_to_irq(uint32_t mask);
