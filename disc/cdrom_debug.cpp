// The drive's debug rings; see disc/cdrom_debug.h.
#include "disc/cdrom_debug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disc/cdrom.h"

namespace {

CdTraceEntry* s_trace = nullptr;
uint64_t s_trace_total = 0;
CdCommandHistoryEntry* s_commands = nullptr;
uint64_t s_commands_total = 0;
CdSectorHistoryEntry* s_sectors = nullptr;
uint64_t s_sectors_total = 0;

template <typename T>
T* ring_alloc(T*& ring, uint32_t capacity) {
  if (!ring) ring = static_cast<T*>(std::calloc(capacity, sizeof(T)));
  return ring;
}

template <typename T>
void ring_clear(T* ring, uint32_t capacity, uint64_t* total) {
  if (ring) std::memset(static_cast<void*>(ring), 0, sizeof(T) * capacity);
  *total = 0;
}

}  // namespace

uint64_t cdrom_debug_get_trace(const CdTraceEntry** ring) {
  if (ring) *ring = s_trace;
  return s_trace_total;
}
uint64_t cdrom_debug_get_command_history(const CdCommandHistoryEntry** ring) {
  if (ring) *ring = s_commands;
  return s_commands_total;
}
uint64_t cdrom_debug_get_sector_history(const CdSectorHistoryEntry** ring) {
  if (ring) *ring = s_sectors;
  return s_sectors_total;
}

void cdrom_debug_clear_trace() { ring_clear(s_trace, kCdTraceEntries, &s_trace_total); }
void cdrom_debug_clear_command_history() { ring_clear(s_commands, kCdCommandHistoryEntries, &s_commands_total); }
void cdrom_debug_clear_sector_history() { ring_clear(s_sectors, kCdSectorHistoryEntries, &s_sectors_total); }

void cdrom_debug_record_trace(const CdTraceEntry& e) {
  if (!ring_alloc(s_trace, kCdTraceEntries)) return;
  CdTraceEntry& d = s_trace[s_trace_total % kCdTraceEntries];
  d = e;
  d.seq = s_trace_total++;
}

void cdrom_debug_record_command(const CdCommandHistoryEntry& e) {
  if (!ring_alloc(s_commands, kCdCommandHistoryEntries)) return;
  CdCommandHistoryEntry& d = s_commands[s_commands_total % kCdCommandHistoryEntries];
  d = e;
  d.seq = s_commands_total++;
}

void cdrom_debug_record_sector(const CdSectorHistoryEntry& meta, const uint8_t* data, uint32_t len) {
  if (!ring_alloc(s_sectors, kCdSectorHistoryEntries)) return;
  CdSectorHistoryEntry& d = s_sectors[s_sectors_total % kCdSectorHistoryEntries];
  d = meta;
  const uint32_t n = data ? std::min(len, kCdSectorHistoryBytes) : 0;
  if (n) std::memcpy(d.bytes, data, n);
  if (n < kCdSectorHistoryBytes) std::memset(d.bytes + n, 0, kCdSectorHistoryBytes - n);
  d.bytes_len = uint16_t(n);
  d.seq = s_sectors_total++;
}

uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t len, uint8_t* dst, CdLastSectorInfo* info) {
  const CdromDebugSnapshot s = cdrom_debug_snapshot();
  const int slot = s.ring_read & 7;
  if (info) {
    *info = CdLastSectorInfo{};
    info->current_size = s.slot_size[slot];
    info->current_read_pos = s.slot_pos[slot];
    info->current_available = s.slot_pos[slot] < s.slot_size[slot] ? 1 : 0;
    info->last_lba = s.last_sector_lba;
    info->last_size = s.last_sector_size;
    info->last_frame = s.last_sector_frame;
    info->last_mode = s.last_sector_mode;
    info->last_have_raw = uint8_t(s.last_sector_have_raw);
  }
  static uint8_t sector[kCdLastSectorMax];
  const int got = cdrom_debug_copy_last_sector(sector);
  const uint32_t size = uint32_t(std::clamp(got, 0, int(kCdLastSectorMax)));
  if (!dst || offset >= size) return 0;
  const uint32_t n = std::min(len, size - offset);
  std::memcpy(dst, sector + offset, n);
  return n;
}
