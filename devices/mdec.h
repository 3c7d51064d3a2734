// The MDEC's two ports, 0x1F801820 (command/parameter in, data out) and
// 0x1F801824 (control in, status out).
//
// Least form until the MDEC is built: reads give 0 and writes are ignored.
#pragma once
#include <cstdint>

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);
