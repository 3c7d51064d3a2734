// The SPU's registers at 0x1F801C00-0x1F801FFF.
//
// Least form until the SPU is built: reads give 0 and writes are ignored.
#pragma once
#include <cstdint>

// Register read; a 16-bit value.
uint32_t spu_read(uint32_t addr);
// Register write of the low 16 bits.
void spu_write(uint32_t addr, uint32_t value);
