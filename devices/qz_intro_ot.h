// Hints about the ordering tables of one game's intro screen: guest
// addresses noted by game-specific code. Only 4-byte-aligned addresses in
// 0x800F0000..0x800F7FFF are kept; others are ignored.
#pragma once
#include <cstdint>

void psx_qz_note_wood_batch_ot(uint32_t addr);
// Also keeps the address under its tag when the tag, read as four
// little-endian characters, is "CODE", "GLOW" or "BOX_".
void psx_qz_note_wood_batch_ot_tagged(uint32_t addr, uint32_t tag);
// The first noted of the CODE, GLOW and BOX_ hints, else the general one; 0
// when none.
uint32_t psx_qz_wood_batch_ot();
void psx_qz_note_sibling_ot_hint(uint32_t addr);
uint32_t psx_qz_sibling_ot_hint();
