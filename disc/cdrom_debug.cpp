// The drive's debug rings; see disc/cdrom_debug.h.
#include "disc/cdrom_debug.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "host/host_loop.h"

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

void cdrom_debug_trace_event(char kind, uint32_t addr, uint32_t val, int width) {
  const CdromDebugSnapshot s = cdrom_debug_snapshot();
  const int slot = s.ring_read & 7;
  const uint64_t now = psx_get_cycle_count();
  CdTraceEntry e{};
  e.kind = kind;
  e.addr = addr;
  e.val = val;
  e.width = uint32_t(width);
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.frame = uint32_t(s_frame_count);
  e.i_stat = i_stat;
  e.index = s.index_reg;
  e.stat = s.stat_reg;
  e.request = s.request_reg;
  e.irq_enable = s.irq_enable;
  e.irq_flag = s.irq_flag;
  e.mode = s.mode_reg;
  e.param = uint32_t(s.param_count);
  e.resp_read = uint32_t(s.response_read);
  e.resp_count = uint32_t(s.response_count);
  e.sector_pos = s.slot_pos[slot];
  e.sector_size = s.slot_size[slot];
  e.sector_avail = std::max(s.slot_pos[slot], 0) < s.slot_size[slot] ? 1 : 0;
  e.pending_cmd = s.pending_cmd;
  e.pending = s.pending_active;
  e.pending_delay = s.pending_active && s.pending_due > now ? int32_t(std::min<uint64_t>(s.pending_due - now, 0x7FFFFFFF)) : 0;
  e.reading = uint32_t(s.reading);
  e.read_cmd = s.read_cmd;
  e.read_delay = s.read_delay;
  cdrom_debug_record_trace(e);
}

void record_command_history(char kind, uint8_t cmd, const uint8_t* params, int count) {
  const CdromDebugSnapshot s = cdrom_debug_snapshot();
  CdCommandHistoryEntry e{};
  e.cycle = psx_cycle_count;
  e.frame = uint32_t(s_frame_count);
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.i_stat = i_stat;
  e.kind = kind;
  e.cmd = cmd;
  const int n = std::clamp(count, 0, 16);
  e.param_count = uint8_t(n);
  if (params && n) std::memcpy(e.params, params, size_t(n));
  e.stat = s.stat_reg;
  e.request = s.request_reg;
  e.irq_enable = s.irq_enable;
  e.irq_flag = s.irq_flag;
  e.mode = s.mode_reg;
  e.seek_msf[0] = uint8_t(s.seek_min);
  e.seek_msf[1] = uint8_t(s.seek_sec);
  e.seek_msf[2] = uint8_t(s.seek_sect);
  e.read_msf[0] = uint8_t(s.read_min);
  e.read_msf[1] = uint8_t(s.read_sec);
  e.read_msf[2] = uint8_t(s.read_sect);
  e.read_cmd = uint8_t(s.read_cmd);
  e.reading = s.reading ? 1 : 0;
  e.pending_cmd = uint8_t(s.pending_cmd);
  e.pending = s.pending_active ? 1 : 0;
  e.queued_cmd = uint8_t(s.queued_cmd);
  e.queued = s.queued_active ? 1 : 0;
  cdrom_debug_record_command(e);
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

// ---------------------------------------------------------------------------
// Statistics

namespace {

uint64_t s_probe_count[CD_PROBE_KINDS], s_probe_cycles[CD_PROBE_KINDS];
uint64_t s_stream_starts;
uint64_t s_timing_reset_seq, s_timing_reset_cycle;
constexpr uint64_t kTimingHeld = 4096;
constexpr uint64_t kSinglePeriod = 451584;

// The length snprintf reports, cut to what fits in the buffer.
int written(int formatted, int size) { return formatted < 0 ? 0 : std::min(formatted, size - 1); }

}  // namespace

void cdrom_debug_probe(CdProbeKind kind, int64_t cycles) {
  if (kind < 0 || kind >= CD_PROBE_KINDS) return;
  ++s_probe_count[kind];
  s_probe_cycles[kind] += uint64_t(cycles);
  if (kind == CD_PROBE_READ_START) ++s_stream_starts;
}

void cdrom_timing_reset() {
  std::memset(s_probe_count, 0, sizeof s_probe_count);
  std::memset(s_probe_cycles, 0, sizeof s_probe_cycles);
  s_stream_starts = 0;
  s_timing_reset_seq = cdrom_timing_total();
  s_timing_reset_cycle = psx_cycle_count;
}

int cdrom_timing_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const uint64_t total = cdrom_timing_total();
  const uint64_t records = total > s_timing_reset_seq ? total - s_timing_reset_seq : 0;
  const uint64_t dropped = records > kTimingHeld ? records - kTimingHeld : 0;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
  uint64_t pended = 0, lost = 0, refills = 0, first_sched = ~0ull, last_deliv = 0;
  for (uint64_t n = s_timing_reset_seq + dropped; n < total; ++n) {
    CdTimingRecord r;
    if (!cdrom_timing_record(n, &r) || !(r.flags & CD_TIMING_RING)) continue;
    ++data;
    if (r.delivered < r.scheduled) {
      ++early;
    } else {
      const uint64_t d = r.delivered - r.scheduled;
      if (d == 0) ++exact; else ++late;
      late_sum += d;
      late_max = std::max(late_max, d);
      bins[d == 0 ? 0 : d <= 64 ? 1 : d <= 1024 ? 2 : d <= 5000 ? 3 : 4]++;
    }
    if (r.flags & CD_TIMING_ARMED) {
      const uint64_t d = r.irq_armed - r.delivered;
      ++armed;
      arm_sum += d;
      arm_max = std::max(arm_max, d);
    }
    if (r.flags & CD_TIMING_EXPOSED) {
      const uint64_t d = r.intc_exposed - r.delivered;
      ++exposed;
      exp_sum += d;
      exp_max = std::max(exp_max, d);
      if (d > kSinglePeriod) ++exp_over;
    }
    if (r.flags & CD_TIMING_DEFERRED) ++pended;
    if (r.flags & CD_TIMING_SUPERSEDED) ++lost;
    if (r.flags & CD_TIMING_DURING_DMA) ++refills;
    first_sched = std::min(first_sched, r.scheduled);
    last_deliv = std::max(last_deliv, r.delivered);
  }
  const uint64_t span = data ? last_deliv - first_sched : 0;
  const uint64_t window = psx_cycle_count - s_timing_reset_cycle;
  uint64_t upper = 0;
  for (uint64_t c : s_probe_cycles) upper += c;
  using ull = unsigned long long;
  const int n = std::snprintf(
      buffer, size_t(size),
      "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
      "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
      "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
      "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
      "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
      "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
      "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
      "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
      ull(s_stream_starts), ull(records), ull(dropped), ull(data), ull(exact), ull(early), ull(late),
      ull(late ? late_sum / late : 0), ull(late_max), ull(bins[0]), ull(bins[1]), ull(bins[2]), ull(bins[3]),
      ull(bins[4]), ull(armed), ull(armed ? arm_sum / armed : 0), ull(arm_max), ull(exposed),
      ull(exposed ? exp_sum / exposed : 0), ull(exp_max), ull(exp_over), ull(pended), ull(lost), ull(refills),
      ull(span), ull(window), ull(s_probe_count[CD_PROBE_READ_START]), ull(s_probe_cycles[CD_PROBE_READ_START]),
      ull(s_probe_count[CD_PROBE_PAUSE]), ull(s_probe_cycles[CD_PROBE_PAUSE]), ull(s_probe_count[CD_PROBE_SEEK]),
      ull(s_probe_cycles[CD_PROBE_SEEK]), ull(s_probe_count[CD_PROBE_MOTOR]), ull(s_probe_cycles[CD_PROBE_MOTOR]),
      ull(s_probe_count[CD_PROBE_STOP]), ull(s_probe_cycles[CD_PROBE_STOP]), ull(upper));
  return written(n, size);
}

int cdrom_warm_route_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return size;
  const CdWarmRouteStats w = cdrom_warm_route_stats();
  using ull = unsigned long long;
  const int n = std::snprintf(
      buffer, size_t(size),
      "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
      "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,\"mismatches\":%llu,"
      "\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
      w.configured, w.enabled, w.armed, w.active, w.routes, w.active ? w.active_index : -1, w.route_arm_lba,
      w.route_entries, w.next, w.route_rate, ull(w.matches), ull(w.mismatches), ull(w.sectors),
      ull(w.consumer_waits), ull(w.consumer_wait_cycles));
  return written(n, size);
}

uint64_t cdrom_get_dataready_fires() { return cdrom_debug_snapshot().dataready_fires; }

int cdrom_get_delivered_lba() { return cdrom_debug_snapshot().last_sector_lba; }
