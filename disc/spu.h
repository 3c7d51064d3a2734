// The SPU.
//
// Least form until the SPU is built: its control register reads 0 (the SPU
// interrupt enable, bit 6, clear).
#pragma once
#include <cstdint>

// The SPU control register; bit 6 switches the SPU sample events on.
uint32_t spu_ctrl_read();
