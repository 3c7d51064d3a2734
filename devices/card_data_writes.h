// The card data-write trace: after the guest reads a byte the card sent
// during a sector read, the next guest RAM store whose low byte equals it is
// recorded (where card data lands in RAM). A ring of 4,096 records; the
// total keeps counting. Main thread.
#pragma once
#include <cstdint>

constexpr uint32_t kCardDataWritesEntries = 4096;
struct CardDataWriteRecord {
  uint64_t seq, cyc;
  uint32_t addr;  // guest address stored to
  uint32_t store_pc, func, value;
  uint16_t mc_state;
  uint8_t mc_idx, width, slot;
};

// Set while the trace waits for the store of a received byte (the RAM
// store path tests it before calling the check).
extern bool g_card_data_writes_armed;

// Arms the trace with a received card byte and the card's state, data index
// and slot at that byte.
void card_data_writes_arm(uint8_t byte, uint16_t mc_state, uint8_t index, uint8_t slot);
// Called for every guest RAM store of 1, 2 or 4 bytes (offset into RAM);
// 1 when the store was recorded (the trace is then disarmed).
int card_data_writes_check(uint32_t ram_offset, uint32_t value, uint32_t size);
// *ring and the total recorded and the next slot; returns min(total, 4096).
uint32_t card_data_writes_get(const CardDataWriteRecord** ring, uint64_t* total, uint32_t* head);
// Empties the trace and disarms it.
void card_data_writes_reset();
