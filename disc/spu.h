// The SPU's registers at 0x1F801C00-0x1F801FFF.
//
// Least form until the SPU is built: reads give 0 and writes are ignored;
// the control register reads 0 (the SPU interrupt enable, bit 6, clear).
#pragma once
#include <cstdint>

// Register read; a 16-bit value.
uint32_t spu_read(uint32_t addr);
// Register write of the low 16 bits.
void spu_write(uint32_t addr, uint32_t value);
// The SPU control register; bit 6 switches the SPU sample events on.
uint32_t spu_ctrl_read();

// DMA channel 4. Least form: words written are dropped, reads give 0.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
// Empties the CD audio ring the drive feeds (least form: there is no ring
// yet, so nothing happens).
void spu_cd_audio_reset();
