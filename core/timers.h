// The three root counters, registers at 0x1F801100-0x1F80112F (16 bytes per
// counter: count, mode, target).
//
// Least form until the root counters are built: reads give 0 and writes are
// ignored.
#pragma once
#include <cstdint>

// Register read at the physical address addr.
uint32_t timers_read(uint32_t addr);
// Register write at the physical address addr.
void timers_write(uint32_t addr, uint32_t value);
