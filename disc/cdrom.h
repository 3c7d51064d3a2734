// The CD-ROM drive: its registers at 0x1F801800-0x1F801803 and its events.
//
// Least form until the drive is built: reads give 0 and writes are ignored;
// no command, response or sector is ever pending, so the drive never has an
// event.
#pragma once
#include <cstdint>

// Register read; the value is one byte.
uint32_t cdrom_read(uint32_t addr);
// Register write by the current index; only the low byte counts.
void cdrom_write(uint32_t addr, uint32_t value);
// Brings the drive up to the current psx_cycle_count.
void cdrom_advance(uint32_t cycles);
// Cycles until the drive's next event that matters for interrupts; 0 when
// one is due; 0xFFFFFFFF when mask lacks bit 2 or nothing is pending.
uint32_t cdrom_cycles_to_irq(uint32_t mask);

// ---- DMA channel 3 -------------------------------------------------------------
// Least form: no sector data is ever buffered.

// 1 while the drive has a data word for DMA.
int cdrom_dma_ready();
// The next data word (0 when none).
uint32_t cdrom_dma_read();
// Words in the current sector: 585 for whole-sector mode, else 512.
uint32_t cdrom_dma_sector_word_count();
// LBA of the last Setloc; negative when none.
int32_t cdrom_get_setloc_lba();
