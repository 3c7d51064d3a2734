// The card read summary; see devices/card_read_summary.h.
#include "devices/card_read_summary.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"

namespace {
CardReadSummaryRecord s_records[kCardReadSummaryCap];
uint32_t s_count = 0;
uint64_t s_seq = 0;
}  // namespace

void card_read_summary_record(int slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t bytes,
                              const uint8_t* data) {
  // Reads past the cap return before s_seq moves, so the sequence numbers count recorded reads,
  // not dropped ones.
  if (s_count >= kCardReadSummaryCap) return;
  CardReadSummaryRecord& r = s_records[s_count++];
  // Clearing the slot first leaves dest_ram at 0 until card_read_summary_set_dest fills it in.
  r = CardReadSummaryRecord{};
  r.seq = s_seq++;
  r.cyc = psx_get_cycle_count();
  r.current_func = g_debug_current_func_addr;
  r.last_store_pc = g_debug_last_store_pc;
  r.sector = sector;
  r.slot = uint8_t(slot);
  r.cmd = cmd;
  r.checksum = checksum;
  r.data_idx = bytes;
  // This copies 16 bytes whatever `bytes` says, so a non-null `data` must have at least 16
  // readable bytes; a null one leaves zeros.
  if (data) std::memcpy(r.data, data, sizeof r.data);
}

uint32_t card_read_summary_get(const CardReadSummaryRecord** records) {
  if (records) *records = s_records;
  return s_count;
}

void card_read_summary_reset() {
  std::memset(s_records, 0, sizeof s_records);
  s_count = 0;  // the sequence goes on across resets
}

void card_read_summary_set_dest(uint32_t value) {
  if (s_count) s_records[s_count - 1].dest_ram = value;
}
