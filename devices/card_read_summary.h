// The card read summary: one record for each of the first 32 card sector
// reads after a reset (not a ring; later reads are ignored until the next
// reset). The card protocol records; the debug server reads. Main thread.
#pragma once
#include <cstdint>

constexpr uint32_t kCardReadSummaryCap = 32;
struct CardReadSummaryRecord {
  uint64_t seq, cyc;
  uint32_t current_func, last_store_pc;
  uint16_t sector;
  uint8_t slot, cmd, checksum, data_idx;
  uint32_t dest_ram;  // where the data went in guest RAM, once known; else 0
  uint8_t data[16];
};

// Told of every completed card read (the data bytes as sent; the first 16
// are kept).
void card_read_summary_record(int slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t bytes,
                              const uint8_t* data);
// The records in order; returns how many are held.
uint32_t card_read_summary_get(const CardReadSummaryRecord** records);
void card_read_summary_reset();
// Sets the destination of the newest record; nothing when none is held.
void card_read_summary_set_dest(uint32_t value);
