// The MDEC's two ports, 0x1F801820 (command/parameter in, data out) and
// 0x1F801824 (control in, status out).
//
// Least form until the MDEC is built: reads give 0, writes are ignored, and
// no macroblock has ever been decoded.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t mdec_read(uint32_t addr);
void mdec_write(uint32_t addr, uint32_t value);

// 1 when a colour macroblock was decoded at most n x 338,688 + 169,344
// guest cycles ago; always 0 until the decoder exists.
int mdec_recently_active(uint32_t n);

// ---- DMA data ports (channels 0 and 1) ----------------------------------------
// Least form: the input port takes and drops every word; the output port
// never has data.

// 1 while the decoder accepts an input word.
int mdec_dma_write_ready();
void mdec_dma_write_word(uint32_t word);
// Hands count words over; returns how many were taken (0 stops the run).
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
// 1 while an output word is available.
int mdec_dma_read_ready();
uint32_t mdec_dma_read_word();
// Diagnostics of a channel 0 or 1 transfer's start and end.
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t addr, uint32_t words);

// Resets the decoder at start-up. Least form: the decoder keeps no state.
void mdec_init();

// ---- State section ----------------------------------------------------------
// Least form: the decoder keeps no state, so its section is empty and any
// section is accepted.

uint32_t mdec_snapshot_bytes();
void mdec_snapshot_write(uint8_t* buffer);
// Nonzero when the section was applied.
int mdec_snapshot_read(const uint8_t* buffer, size_t size);
