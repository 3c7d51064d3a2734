// Memory-card state records and the no-card byte handler; see devices/sio_mc.h.
#include "devices/sio_mc.h"

#include <cstring>

#include "devices/sio.h"

int32_t mc_state = 0;
int32_t mc_slot = 0;
uint8_t mc_cmd = 0;
uint16_t mc_sector = 0;
uint8_t mc_sector_msb = 0;
uint8_t mc_sector_lsb = 0;
uint8_t mc_data[128] = {};
int32_t mc_data_idx = 0;
uint8_t mc_checksum = 0;
uint8_t mc_flag = 0x08;
McSlotRecord mc_slots[2] = {};

void mc_reset_live() {
  mc_state = 0;
  mc_cmd = 0;
  mc_sector = 0;
  mc_sector_msb = mc_sector_lsb = 0;
  mc_data_idx = 0;
  mc_checksum = 0;
}

void mc_load_slot(int slot) {
  const McSlotRecord& r = mc_slots[slot & 1];
  mc_state = r.state;
  mc_cmd = r.cmd;
  mc_sector = r.sector;
  mc_sector_msb = r.sector_msb;
  mc_sector_lsb = r.sector_lsb;
  std::memcpy(mc_data, r.data, sizeof mc_data);
  mc_data_idx = r.data_idx;
  mc_checksum = r.checksum;
  mc_flag = r.flag;
}

void mc_park_slot(int slot) {
  McSlotRecord& r = mc_slots[slot & 1];
  r.state = mc_state;
  r.cmd = mc_cmd;
  r.sector = mc_sector;
  r.sector_msb = mc_sector_msb;
  r.sector_lsb = mc_sector_lsb;
  std::memcpy(r.data, mc_data, sizeof mc_data);
  r.data_idx = mc_data_idx;
  r.checksum = mc_checksum;
  r.flag = mc_flag;
}

void mc_process_byte(uint8_t) {
  // No card is present: the select goes unanswered and the card stays idle.
  mc_state = 0;
  sio_rx_data = 0xFF;
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
}
