// The CD-ROM drive's registers at 0x1F801800-0x1F801803.
//
// Least form until the drive is built: reads give 0 and writes are ignored.
#pragma once
#include <cstdint>

// Register read; the value is one byte.
uint32_t cdrom_read(uint32_t addr);
// Register write by the current index; only the low byte counts.
void cdrom_write(uint32_t addr, uint32_t value);
