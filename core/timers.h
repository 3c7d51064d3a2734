// The root counters as the device scheduler drives them.
//
// Least form until the root counters are built: no counter ever reaches a
// target or wraps with its interrupt enabled, so there is never an event.
#pragma once
#include <cstdint>

// Cycles to the next root-counter interrupt among the i_stat bits in mask;
// 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// Advances the counters by the given cycles.
void timers_advance(uint32_t cycles);
