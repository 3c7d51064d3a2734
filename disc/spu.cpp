// SPU registers. Least form: see disc/spu.h.
#include "disc/spu.h"

uint32_t spu_read(uint32_t) { return 0; }

void spu_write(uint32_t, uint32_t) {}

uint32_t spu_ctrl_read() { return 0; }

void spu_dma_write(uint32_t) {}
uint32_t spu_dma_read() { return 0; }
void spu_cd_audio_reset() {}
