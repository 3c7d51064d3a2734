// The guest memory bus: the six accessors stored in CPUState.
//
// Least form until the memory bus and I/O map are built: 2 MiB of RAM
// (mirrored below 8 MiB in every segment) and the 1 KiB scratchpad; every
// other address reads 0 and ignores stores.
#pragma once
#include <cstdint>

uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);

// Host pointers to the 2 MiB RAM and the 1 KiB scratchpad.
uint8_t* memory_get_ram_ptr();
uint8_t* memory_get_scratchpad_ptr();
// Where the CPU's SR word lives (the start-up passes its CPUState's).
void memory_set_sr_ptr(uint32_t* sr);
// *sr, or 0 when unset.
uint32_t memory_get_sr();
