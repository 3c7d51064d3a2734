// The P and Q parity (ECC) of a raw CD data sector.
#pragma once
#include <cstdint>

// Fills the P parity (bytes 2,076..2,247) and then the Q parity
// (2,248..2,351) of a 2,352-byte raw sector from bytes 12..2,075 (and P for
// Q). Mode 1 computes it over the four header bytes as they stand; with
// `zero_header` they enter as zeros, as Mode 2 Form 1 requires. The sector
// keeps its header either way.
void cd_ecc_fill(uint8_t* sector, bool zero_header);
