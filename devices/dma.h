// The DMA controller: seven channels (0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM,
// 4 SPU, 5 no device, 6 ordering-table clear), the priority/enable register
// DPCR and the interrupt register DICR. A CHCR write with the start bit runs
// the transfer at once, after a modelled delay, or word by word as the
// device delivers or accepts data; completions set the channel's DICR flag
// and raise interrupt 3 on the rising edge of DICR's master flag.
//
// Main thread only. The memory bus calls the register functions; the device
// scheduler asks for the horizons and calls dma_advance.
#pragma once
#include <cstddef>
#include <cstdint>

// Registers to power-on values (DPCR 0x07654321, the rest 0) and every
// transfer stopped.
void dma_init();

// Register read at 0x1F801080-0x1F8010FF.
uint32_t dma_read(uint32_t addr);
// 32-bit register write.
void dma_write(uint32_t addr, uint32_t value);
// Byte or halfword register write at the word-aligned addr: the bits under
// lane_mask take value, the others keep the register's.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lane_mask);

// The transfer being served, stamped by the RAM write path into its records.
// Nesting depth of DMA service: a start or dma_advance in progress.
extern int g_dma_exec_depth;
// Guest pc of the store that started the served channel; 0 when unknown.
extern uint32_t g_dma_initiator_pc;
// Channel being served, -1 when none.
extern int32_t g_dma_cur_ch;
// RAM address of the word being moved (or the channel's MADR at its start)
// and the channel's block-control word.
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
// Linked-list transfers cut at the node limit (a list that loops).
extern uint64_t g_dma_gpu_ll_limit_cuts;

// Advances the asynchronous transfers and delayed completions by the given
// cycles; 0 does nothing.
void dma_advance(uint32_t cycles);
// Cycles until the controller next needs servicing, whatever the interrupt
// mask; 0xFFFFFFFF when none.
uint32_t dma_cycles_to_internal_event();
// Cycles to the next transfer event; 0xFFFFFFFF when none or when mask bit 3
// is clear.
uint32_t dma_cycles_to_irq(uint32_t mask);
// The same, counting only completions that will set a flag under DICR's
// enables.
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);
// Nonzero while a CD-ROM-to-RAM transfer is in flight.
int dma_cdrom_transfer_active();

// DICR as the guest reads it, and DPCR.
uint32_t dma_get_dicr();
uint32_t dma_get_dpcr();

// The controller's state section: 249 bytes, little-endian, fixed order.
uint32_t dma_snapshot_bytes();
// Writes the section to dst; a null dst only measures. 1 when complete.
int dma_snapshot_write(void* dst);
// Restores a section: 1 when restored; 0 (nothing changed) for a wrong size,
// a null buffer or a walk whose node limit exceeds the controller's.
int dma_snapshot_read(const void* src, size_t size);

// ---- Debug records ----------------------------------------------------------------
// Filled in every run; the debug server reads them. The rings are fixed
// static arrays; entry n lives in slot n mod capacity. None of them is part of
// the state section.

struct DmaDebugChannel {
  uint32_t madr, bcr, chcr, active, remaining_words, cycles_accum;
};
// 44 values: DPCR, DICR as read, then per channel MADR, BCR, CHCR, an active
// flag, a count and a cycle value (the words left and accumulator of a running
// transfer; the node word count and countdown of a running walk; else the
// total and remaining cycles of a delayed completion).
struct DmaDebugState {
  uint32_t dpcr, dicr;  // DICR as the guest reads it
  DmaDebugChannel ch[7];
};
static_assert(sizeof(DmaDebugState) == 44 * sizeof(uint32_t));
void dma_debug_get_state(DmaDebugState* out);

constexpr uint32_t kDmaTraceEntries = 16384;
struct DmaTraceEntry {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 'S' start, 'C' completion, 'W' DICR write
  int32_t ch;     // -1 for 'W'
  uint32_t words;                     // word count of 'S', else 0
  uint32_t address, value, lane_mask;  // of a DICR write, else 0
  uint32_t madr, bcr, chcr, dpcr, dicr_before, dicr_after, i_stat_before, i_stat_after, func, pc;
};
// Stores the ring's address into *ring (when not null); returns the total
// number of records written.
uint64_t dma_debug_get_trace(const DmaTraceEntry** ring);
void dma_debug_clear_trace();

constexpr uint32_t kDmaCdromHistoryEntries = 8192;
struct DmaCdromHistoryEntry {
  uint64_t seq;
  uint32_t frame_start, frame_end, start_addr, final_addr, requested_words, moved_words;
  uint32_t bcr, chcr, dpcr, dicr_start, dicr_end, i_stat_start, i_stat_end, func, pc;
  uint32_t lba, sector_size, sector_read_pos_start, sector_read_pos_end;  // lba: last sector delivered
  uint8_t mode, sector_available_start, sector_available_end, completed;
  uint8_t first_count, last_count;
  uint32_t first_words[16], last_words[16];  // last words oldest first
};
// Stores the ring's address into *ring (when not null); returns the number of
// records opened.
uint64_t dma_debug_get_cdrom_history(const DmaCdromHistoryEntry** ring);
// Zeroes the ring, the open record, the count and the open flag.
void dma_debug_clear_cdrom_history();

// The channel-3 read log: {LBA of the last set-location, RAM address, bytes}
// per finished forward transfer below 0x1C0000, the last 65,536 kept.
constexpr uint32_t kCdDmaLogEntries = 65536;
uint32_t cd_dma_log_get_total();
// Entry number index: fills the three when it is held; otherwise *lba = -1
// and the other two are left alone. Returns the total.
uint32_t cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* dest, uint32_t* size);
// Appends one read-log entry as a finished transfer would (nothing for a
// negative LBA).
void cd_dma_log_record(int32_t lba, uint32_t dest, uint32_t size);
