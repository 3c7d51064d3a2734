// The memory-card protocol and its state records; see devices/sio_mc.h.
#include "devices/sio_mc.h"

#include <cstring>

#include "core/psx_dispatch.h"
#include "devices/memcard.h"
#include "devices/sio.h"

// Answers a memory-card exchange one byte at a time. mc_process_byte switches on the live state,
// and each received byte picks the next state and leaves one reply in sio_rx_data. A read fills
// mc_data as soon as the address is complete, while a write gathers its bytes there and commits
// them at the checksum byte. The live variables hold a single transaction; mc_park_slot and
// mc_load_slot copy them to and from a per-slot record. A finished or rejected command goes back
// to idle with an unacknowledged reply.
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

// mc_data and mc_slot also keep their old values; the next select and command overwrite them
// before they matter.
void mc_reset_live() {
  mc_state = 0;
  mc_cmd = 0;
  mc_sector = 0;
  mc_sector_msb = mc_sector_lsb = 0;
  mc_data_idx = 0;
  mc_checksum = 0;
}

// The record holds no slot number, so mc_slot stays as it was. The mask keeps the index at 0 or 1.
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

namespace {

// These numbers show outside through mc_state, McSlotRecord.state and sio_mc_max_state. Idle must
// stay 0, because mc_reset_live writes a literal 0.
enum : int32_t {
  kIdle = 0,
  kSelected = 1,
  kCmdAck1 = 2,
  kCmdAck2 = 3,
  kAddrMsb = 4,
  kAddrLsb = 5,
  kReadAck1 = 6,
  kReadAck2 = 7,
  kReadMsb = 8,
  kReadLsb = 9,
  kReadData = 10,
  kReadChecksum = 11,
  kReadEnd = 12,
  kWriteFirst = 13,
  kWriteData = 14,
  kWriteChecksum = 15,
  kWriteAck1 = 16,
  kWriteAck2 = 17,
  kWriteEnd = 18,
  kIdAck1 = 19,
  kIdAck2 = 20,
  kIdAck3 = 21,
  kIdEnd = 22,
};

constexpr uint8_t kCmdRead = 0x52, kCmdWrite = 0x57, kCmdId = 0x53;
constexpr size_t kSector = sizeof mc_data;

// Only sets bits: without ack, status bit 7 keeps whatever value it had before the call.
void reply(uint8_t v, bool ack) {
  sio_rx_data = v;
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
  if (ack) sio_stat |= SIO_STAT_ACK;
}

bool sector_in_range() { return mc_sector < MEMCARD_SECTORS; }

// XOR of both address bytes and the 128 data bytes. For sector 0x0123 filled with 0xFF, the even
// number of equal bytes cancels out, leaving 0x01 ^ 0x23 = 0x22.
uint8_t checksum_of_buffer() {
  uint8_t x = uint8_t(mc_sector_msb ^ mc_sector_lsb);
  for (uint8_t b : mc_data) x ^= b;
  return x;
}

void load_read_sector() {
  // The range test comes first, so the store is not asked for a sector beyond the card. The 0xFF
  // filler still gets a matching checksum, and the exchange runs to its normal length.
  if (!sector_in_range() || memcard_read_sector(mc_slot, mc_sector, mc_data) != 0)
    std::memset(mc_data, 0xFF, kSector);
  mc_checksum = checksum_of_buffer();
  mc_data_idx = 0;
}

// Verifies the received checksum and, when it matches, stores the sector and
// saves the card's file. A sector the host could not save is reported as a
// failed write so the game does not believe it is safe.
uint8_t finish_write(uint8_t received) {
  // The range is checked before the checksum, so a bad address reports 0xFF even when the data
  // arrived damaged.
  if (!sector_in_range()) return MC_STATUS_BAD_SECTOR;
  if (received != checksum_of_buffer()) return MC_STATUS_BAD_CHECKSUM;
  if (memcard_write_sector(mc_slot, mc_sector, mc_data) != 0) return MC_STATUS_BAD_CHECKSUM;
  if (memcard_flush(mc_slot) != 0) return MC_STATUS_BAD_CHECKSUM;
  return MC_STATUS_GOOD;
}

void unknown_byte() {
  mc_state = kIdle;
  reply(0xFF, false);
}

}  // namespace

uint32_t sio_mc_probe_count = 0;
uint32_t sio_mc_last_caller = 0;
uint32_t sio_mc_ack_count = 0;
uint32_t sio_mc_cmd_count = 0;
uint32_t sio_mc_read_count = 0;
uint32_t sio_mc_read_done = 0;
int32_t sio_mc_max_state = 0;

void mc_process_byte(uint8_t byte) {
  if (mc_state > sio_mc_max_state) sio_mc_max_state = mc_state;
  switch (mc_state) {
    case kIdle:
      if (byte != 0x81) return unknown_byte();
      ++sio_mc_probe_count;
      sio_mc_last_caller = g_debug_current_func_addr;
      // The slot is latched here and used for the rest of the command, even if selected_slot
      // changes meanwhile.
      mc_slot = selected_slot & 1;
      if (memcard_is_present(mc_slot)) {
        mc_state = kSelected;
        ++sio_mc_ack_count;
        reply(0xFF, true);
      } else {
        // The state stays idle, so a following command byte is treated as an unknown byte.
        reply(0xFF, false);
      }
      return;
    case kSelected:
      ++sio_mc_cmd_count;
      if (byte != kCmdRead && byte != kCmdWrite && byte != kCmdId) return unknown_byte();
      mc_cmd = byte;
      if (byte == kCmdRead) ++sio_mc_read_count;
      mc_state = kCmdAck1;
      return reply(mc_flag, true);
    case kCmdAck1:
      mc_state = kCmdAck2;
      return reply(0x5A, true);
    case kCmdAck2:
      mc_state = mc_cmd == kCmdId ? kIdAck1 : kAddrMsb;
      return reply(0x5D, true);
    case kAddrMsb:
      mc_sector_msb = byte;
      mc_state = kAddrLsb;
      return reply(0x00, true);
    case kAddrLsb:
      mc_sector_lsb = byte;
      // Bytes 0x01 then 0x23 give sector 0x0123, which is 291.
      mc_sector = uint16_t(mc_sector_msb << 8 | mc_sector_lsb);
      mc_data_idx = 0;
      if (mc_cmd == kCmdRead) {
        // Loaded now so that data and checksum are ready before the guest clocks them out.
        load_read_sector();
        mc_state = kReadAck1;
        return reply(0x00, true);
      }
      mc_state = kWriteFirst;
      return reply(mc_sector_msb, true);
    case kReadAck1:
      mc_state = kReadAck2;
      return reply(0x5C, true);
    case kReadAck2:
      mc_state = kReadMsb;
      return reply(0x5D, true);
    case kReadMsb:
      mc_state = kReadLsb;
      return reply(mc_sector_msb, true);
    case kReadLsb:
      mc_data_idx = 0;
      mc_state = kReadData;
      return reply(mc_sector_lsb, true);
    case kReadData: {
      // The mask keeps the access inside the buffer whatever index a loaded record brings.
      const uint8_t v = mc_data[mc_data_idx & 0x7F];
      if (++mc_data_idx >= int32_t(kSector)) mc_state = kReadChecksum;
      return reply(v, true);
    }
    case kReadChecksum:
      mc_state = kReadEnd;
      return reply(mc_checksum, true);
    case kReadEnd:
      mc_state = kIdle;
      ++sio_mc_read_done;
      card_read_summary_record(mc_slot, mc_cmd, mc_sector, mc_checksum, uint8_t(kSector), mc_data);
      return reply(sector_in_range() ? MC_STATUS_GOOD : MC_STATUS_BAD_SECTOR, false);
    // The first data byte has its own state because its reply is the low address byte; the 127
    // that follow are answered with 0x00.
    case kWriteFirst:
      mc_data[0] = byte;
      mc_data_idx = 1;
      mc_state = kWriteData;
      return reply(mc_sector_lsb, true);
    case kWriteData:
      mc_data[mc_data_idx & 0x7F] = byte;
      if (++mc_data_idx >= int32_t(kSector)) mc_state = kWriteChecksum;
      return reply(0x00, true);
    case kWriteChecksum:
      // mc_checksum now carries the end status, not a checksum, until kWriteEnd sends it. The two
      // acknowledge states between must leave it alone.
      mc_checksum = finish_write(byte);
      mc_state = kWriteAck1;
      return reply(0x00, true);
    case kWriteAck1:
      mc_state = kWriteAck2;
      return reply(0x5C, true);
    case kWriteAck2:
      mc_state = kWriteEnd;
      return reply(0x5D, true);
    case kWriteEnd:
      mc_state = kIdle;
      // The card is no longer new; kept in the slot record at once so no
      // later routing can bring the old FLAG back.
      mc_flag = 0x00;
      mc_slots[mc_slot & 1].flag = 0x00;
      return reply(mc_checksum, false);
    case kIdAck1:
      mc_state = kIdAck2;
      return reply(0x04, true);
    case kIdAck2:
      mc_state = kIdAck3;
      return reply(0x00, true);
    case kIdAck3:
      mc_state = kIdEnd;
      return reply(0x00, true);
    case kIdEnd:
      mc_state = kIdle;
      return reply(0x80, false);
    default:
      return unknown_byte();
  }
}
