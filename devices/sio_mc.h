// The memory-card side of the serial port: the live card state, the parked
// per-slot records and the card's byte handler.
//
// Stand-in until the card protocol and the card image store exist: no card is
// present, so a select byte is answered with 0xFF and no acknowledge and the
// card never leaves the idle state. The state records exist in full because
// the port's snapshot section carries them.
#pragma once
#include <cstdint>

// A card's protocol state between transactions, one per slot.
struct McSlotRecord {
  int32_t state;  // protocol state; 0 idle
  uint8_t cmd;
  uint16_t sector;
  uint8_t sector_msb;
  uint8_t sector_lsb;
  uint8_t data[128];
  int32_t data_idx;
  uint8_t checksum;
  uint8_t flag;  // FLAG byte; 0x08 after reset
};

// The live card state.
extern int32_t mc_state;
extern int32_t mc_slot;
extern uint8_t mc_cmd;
extern uint16_t mc_sector;
extern uint8_t mc_sector_msb;
extern uint8_t mc_sector_lsb;
extern uint8_t mc_data[128];
extern int32_t mc_data_idx;
extern uint8_t mc_checksum;
extern uint8_t mc_flag;
extern McSlotRecord mc_slots[2];

// Idles the live state (the FLAG byte is kept).
void mc_reset_live();
// Copies the slot's parked record into the live state (slot 0 or 1).
void mc_load_slot(int slot);
// Copies the live state into the slot's parked record.
void mc_park_slot(int slot);
// One byte of a card exchange: sets sio_rx_data and status bits 0-2; bit 7
// to acknowledge. Here: nothing answers.
void mc_process_byte(uint8_t byte);
