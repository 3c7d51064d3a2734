// The memory-card side of the serial port: the live card state, the parked
// per-slot records and the card's byte handler.
//
// Every card transaction starts with the select byte 0x81, then a command:
// read 'R' (140 bytes), write 'W' (138 bytes) or identify 'S' (8 bytes). The
// handler reads and writes 128-byte sectors in the image store
// (devices/memcard.h); a write reaches the store only after its checksum
// matched, and the card's image file is written back before the end status
// is sent. Main thread only.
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
// One byte of a card exchange, from the port's router: sets sio_rx_data and
// status bits 0-2, and bit 7 to acknowledge (the last byte of a command has
// none). A select for an empty slot gets 0xFF without acknowledge.
void mc_process_byte(uint8_t byte);

// Write end statuses.
constexpr uint8_t MC_STATUS_GOOD = 0x47;          // 'G'
constexpr uint8_t MC_STATUS_BAD_CHECKSUM = 0x4E;  // 'N'; also a write the host could not save
constexpr uint8_t MC_STATUS_BAD_SECTOR = 0xFF;

// Diagnostic counters (never reset).
extern uint32_t sio_mc_probe_count;  // select bytes the card saw
extern uint32_t sio_mc_last_caller;  // guest function of the last select
extern uint32_t sio_mc_ack_count;   // acknowledged selects
extern uint32_t sio_mc_cmd_count;   // command bytes
extern uint32_t sio_mc_read_count;  // read commands
extern uint32_t sio_mc_read_done;   // completed reads
extern int32_t sio_mc_max_state;    // highest protocol state a byte was handled in
