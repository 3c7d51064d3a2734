// The MDEC's two ports, 0x1F801820 (command/parameter in, data out) and
// 0x1F801824 (control in, status out).
//
// Least form until the MDEC is built: reads give 0, writes are ignored, and
// no macroblock has ever been decoded.
#pragma once
#include <cstdint>

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

// 1 when a colour macroblock was decoded at most n x 338,688 + 169,344
// guest cycles ago; always 0 until the decoder exists.
int mdec_recently_active(uint32_t n);
