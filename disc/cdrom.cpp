// CD-ROM drive. Least form: see disc/cdrom.h.
#include "disc/cdrom.h"

uint32_t cdrom_read(uint32_t) { return 0; }

void cdrom_write(uint32_t, uint32_t) {}

void cdrom_advance(uint32_t) {}

uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

int cdrom_dma_ready() { return 0; }
uint32_t cdrom_dma_read() { return 0; }
uint32_t cdrom_dma_sector_word_count() { return 512; }
int32_t cdrom_get_setloc_lba() { return -1; }
