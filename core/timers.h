// The three root counters, registers at 0x1F801100-0x1F80112F (16 bytes per
// counter: count, mode, target), as the memory bus and the device scheduler
// drive them.
//
// Least form until the root counters are built: reads give 0, writes are
// ignored, and no counter ever reaches a target or wraps with its interrupt
// enabled, so there is never an event.
#pragma once
#include <cstdint>

// Register read at the physical address addr.
uint32_t timers_read(uint32_t addr);
// Register write at the physical address addr.
void timers_write(uint32_t addr, uint32_t value);
// Cycles to the next root-counter interrupt among the i_stat bits in mask;
// 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// Advances the counters by the given cycles.
void timers_advance(uint32_t cycles);
