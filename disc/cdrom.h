// The CD-ROM drive.
//
// Least form until the drive is built: no command, response or sector is
// ever pending, so the drive never has an event.
#pragma once
#include <cstdint>

// Brings the drive up to the current psx_cycle_count.
void cdrom_advance(uint32_t cycles);
// Cycles until the drive's next event that matters for interrupts; 0 when
// one is due; 0xFFFFFFFF when mask lacks bit 2 or nothing is pending.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
