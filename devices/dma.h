// The DMA controller as the memory bus sees it: its registers and the state
// of the transfer being executed.
//
// Least form until the DMA controller is built: registers read 0 and ignore
// writes, and no transfer ever runs.
#pragma once
#include <cstdint>

// Register read at 0x1F801080-0x1F8010FF.
uint32_t dma_read(uint32_t addr);
// 32-bit register write.
void dma_write(uint32_t addr, uint32_t value);
// Byte or halfword register write at the word-aligned addr: the bits under
// lane_mask take value, the others keep the register's.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lane_mask);

// Greater than 0 while a DMA transfer is being executed.
extern int g_dma_exec_depth;
// Guest pc of the store that started the executing transfer; 0 when unknown.
extern uint32_t g_dma_initiator_pc;
// Channel, address and block-control word of the transfer in progress.
extern uint32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
