// The drive's debug rings; see disc/cdrom_debug.h.
#include "disc/cdrom_debug.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "disc/cdrom.h"
#include "disc/cdrom_internal.h"
#include "disc/cdrom_speed.h"
#include "disc/disc_hooks.h"
#include "disc/iso_reader_c.h"
#include "platform/resident_memory.h"

namespace {

// Records are 64 bytes: aligned, each one fills a single cache line.
alignas(64) CdTraceEntry s_trace[kCdTraceEntries];
// A total is both the number of entries recorded since the last clear and the sequence number of
// the next one, so it keeps counting while the slot index wraps.
uint64_t s_trace_total = 0;
CdCommandHistoryEntry s_commands[kCdCommandHistoryEntries];
uint64_t s_commands_total = 0;
CdSectorHistoryEntry s_sectors[kCdSectorHistoryEntries];
uint64_t s_sectors_total = 0;

// Taking the array by reference keeps its length in the type, so sizeof covers the whole ring and
// not a pointer. With the total back at 0, sequence numbers start again from 0.
template <typename T, uint32_t N>
void ring_clear(T (&ring)[N], uint64_t* total) {
  platform::zero_resident(static_cast<void*>(ring), sizeof ring);
  *total = 0;
}

// Cycles left until due: 0 once it has passed, since the unsigned difference would otherwise wrap,
// and at most 0x7FFFFFFF to fit the signed field. A due time of 1,500 at 1,000 gives 500.
int32_t cap_delay(uint64_t due, uint64_t now) {
  return due > now ? int32_t(std::min<uint64_t>(due - now, 0x7FFFFFFF)) : 0;
}

}  // namespace

// Once the ring has wrapped, the oldest entry still held is total minus capacity. With a total of
// 70,000 and 65,536 slots, entries 4,464 to 69,999 are held and the newest is in slot 4,463. The
// pointer leads to the live ring, which later records overwrite.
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

void cdrom_debug_clear_trace() { ring_clear(s_trace, &s_trace_total); }
void cdrom_debug_clear_command_history() { ring_clear(s_commands, &s_commands_total); }
void cdrom_debug_clear_sector_history() { ring_clear(s_sectors, &s_sectors_total); }

// The copy comes first and the stamp second, so a seq set by the caller is replaced.
void cdrom_debug_record_trace(const CdTraceEntry& e) {
  CdTraceEntry& d = s_trace[s_trace_total % kCdTraceEntries];
  d = e;
  d.seq = s_trace_total++;
}

void cdrom_debug_record_command(const CdCommandHistoryEntry& e) {
  CdCommandHistoryEntry& d = s_commands[s_commands_total % kCdCommandHistoryEntries];
  d = e;
  d.seq = s_commands_total++;
}

// The data bytes replace whatever meta.bytes held and the rest of the array is zeroed, so a
// 100-byte sector leaves 28 zero bytes and a bytes_len of 100. With null data, len is ignored and
// the array is all zeros.
void cdrom_debug_record_sector(const CdSectorHistoryEntry& meta, const uint8_t* data, uint32_t len) {
  CdSectorHistoryEntry& d = s_sectors[s_sectors_total % kCdSectorHistoryEntries];
  d = meta;
  const uint32_t n = data ? std::min(len, kCdSectorHistoryBytes) : 0;
  if (n) std::memcpy(d.bytes, data, n);
  if (n < kCdSectorHistoryBytes) std::memset(d.bytes + n, 0, kCdSectorHistoryBytes - n);
  d.bytes_len = uint16_t(n);
  d.seq = s_sectors_total++;
}

namespace {
// Fills the next trace record in place from the drive's registers; nothing
// else is copied.
[[gnu::always_inline]] inline void fill_trace(char kind, uint32_t address, uint32_t value, int width) {
  using namespace cdrom_detail;
  // The slot may still hold a record from the previous lap and is not cleared, so each field has
  // to be assigned below. A field added to CdTraceEntry and left out here would show stale values.
  CdTraceEntry& e = s_trace[s_trace_total % kCdTraceEntries];
  e.seq = s_trace_total++;
  e.addr = address;
  e.val = value;
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.frame = uint32_t(s_frame_count);
  e.i_stat = i_stat;
  e.kind = uint8_t(kind);
  e.w = uint8_t(width);
  e.index = index_reg;
  e.stat = stat_reg;
  e.irq_enable = irq_enable;
  e.irq_flag = irq_flag;
  e.param = uint8_t(param_count);
  e.resp_read = uint8_t(response_read);
  e.resp_count = uint8_t(response_count);
  int pos = 0, size = 0;
  delivery_current_slot(&pos, &size);
  // A negative read position counts as 0, so a slot with bytes in it is available then, while an
  // empty slot is not.
  e.sector_avail = std::max(pos, 0) < size ? 1 : 0;
  e.request = request_reg;
  e.mode = mode_reg;
  e.pending_cmd = pending.cmd;
  e.pending = uint8_t(pending.active ? 1 : 0);
  e.reading = uint8_t(reading ? 1 : 0);
  e.read_cmd = read_cmd;
  e.sector_pos = pos;
  e.sector_size = size;
  e.pending_delay = pending.active ? cap_delay(pending.due, now()) : 0;
  e.read_delay = read_delay;
  // The ring spans megabytes, so the next record's line is fetched now,
  // well before the next access writes it.
  static_assert(sizeof(CdTraceEntry) == 64);
  // The total was already advanced above, so this index is the next record's slot, wrapped at the
  // end of the ring. The arguments 1 and 0 ask for a write with no expected reuse.
  __builtin_prefetch(&s_trace[s_trace_total % kCdTraceEntries], 1, 0);
}
}  // namespace

// Written on every drive register access.
int trace_cdrom(char kind, uint32_t address, uint32_t value, int width) {
  fill_trace(kind, address, value, width);
  return cdrom_detail::read_delay;
}

uint32_t trace_cdrom_read(uint32_t address, uint32_t value) {
  fill_trace('R', address, value, 1);
  return value;
}

void record_command_history(char kind, uint8_t cmd, const uint8_t* params, int count) {
  const CdromDriveState s = cdrom_drive_state();
  // Zero-initialised so that parameter bytes beyond the stored count, or all of them when params
  // is null, read as 0.
  CdCommandHistoryEntry e{};
  e.cycle = psx_cycle_count;
  e.frame = uint32_t(s_frame_count);
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.i_stat = i_stat;
  e.kind = kind;
  e.cmd = cmd;
  // The entry holds 16 parameter bytes, so a count of 20 is stored as 16 and a negative one as 0.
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

CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  if (!out) return nullptr;
  const CdromDriveState s = cdrom_drive_state();
  const uint64_t now = psx_get_cycle_count();
  // ring_read is masked to one of eight slots, so a value of 13 selects slot 5.
  const int slot = s.ring_read & 7;
  CdromDebugSnapshot& o = *out;
  o = CdromDebugSnapshot{};
  o.seq = s_trace_total;
  o.index = s.index_reg;
  o.stat = s.stat_reg;
  o.request = s.request_reg;
  o.irq_enable = s.irq_enable;
  o.irq_flag = s.irq_flag;
  o.mode = s.mode_reg;
  o.seek_min = s.seek_min;
  o.seek_sec = s.seek_sec;
  o.seek_sect = s.seek_sect;
  o.pending_cmd = s.pending_cmd;
  o.queued_cmd = s.queued_cmd;
  o.queued = uint8_t(s.queued_active ? 1 : 0);
  o.queued_count = uint8_t(s.queued_count);
  o.has_disc = cdrom_has_disc();
  o.param_count = s.param_count;
  o.response_read = s.response_read;
  o.response_count = s.response_count;
  o.sector_read_pos = s.slot_pos[slot];
  o.sector_available = std::max(s.slot_pos[slot], 0) < s.slot_size[slot] ? 1 : 0;
  o.sector_size = s.slot_size[slot];
  o.reading = s.reading;
  o.read_min = s.read_min;
  o.read_sec = s.read_sec;
  o.read_sect = s.read_sect;
  o.read_cmd = s.read_cmd;
  o.filter_file = s.filter_file;
  o.filter_channel = s.filter_channel;
  o.muted = s.cd_muted;
  o.read_delay = s.read_delay;
  o.present_delay = cap_delay(s.irq_present_due, now);
  o.pending_active = s.pending_active;
  o.pending_delay = s.pending_active ? cap_delay(s.pending_due, now) : 0;
  o.pending_phase = s.pending_phase;
  o.divisor = g_disc_speed_divisor;
  o.i_stat = i_stat;
  o.last_lba = s.last_sector_lba;
  o.last_size = s.last_sector_size;
  o.last_frame = s.last_sector_frame;
  o.last_mode = s.last_sector_mode;
  o.last_have_raw = uint8_t(s.last_sector_have_raw);
  o.int1_pended = s.int1_pended;
  o.int1_lost = s.int1_lost;
  o.ring_starved = s.ring_starved;
  o.ring_dropped = s.ring_dropped;
  o.accel_consumer_waits = s.accel_consumer_waits;
  o.accel_consumer_wait_cycles = s.accel_consumer_wait_cycles;
  o.int1_pending_now = s.pending_dataready;
  return out;
}

uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t len, uint8_t* dst, CdLastSectorInfo* info) {
  // info is filled before dst is looked at, so a caller can pass a null dst to get the state
  // alone.
  if (info) {
    CdromDebugSnapshot s;
    cdrom_debug_snapshot(&s);
    *info = CdLastSectorInfo{};
    info->current_available = uint32_t(s.sector_available);
    info->current_read_pos = s.sector_read_pos;
    info->current_size = s.sector_size;
    info->last_lba = s.last_lba;
    info->last_size = s.last_size;
    info->last_frame = s.last_frame;
    info->last_mode = s.last_mode;
    info->last_have_raw = s.last_have_raw;
  }
  if (!dst) return 0;
  int size = 0;
  const uint8_t* sector = cdrom_detail::delivery_last_sector(&size);
  size = std::min(size, int(kCdLastSectorMax));
  // The sign test comes first, because a negative size converted to unsigned would pass as a huge
  // one. The offset test then keeps size - offset from wrapping: size 2,340, offset 2,300 and len
  // 100 copy 40 bytes.
  if (size <= 0 || offset >= uint32_t(size)) return 0;
  const uint32_t n = std::min(len, uint32_t(size) - offset);
  std::memcpy(dst, sector + offset, n);
  return n;
}

bool cdrom_debug_dma_trace_enabled() {
  // The variable is looked up at the first call and the answer kept for the process. Only its
  // first character counts: unset, empty or starting with 0 means off, anything else on.
  static const bool on = [] {
    const char* v = std::getenv("PSX_CD_DMA_TRACE");
    return v && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

namespace {

// Bytes as two-digit hex joined by commas, "-" for none.
void hex_list(char* out, size_t size, const uint8_t* bytes, int count) {
  const int n = std::clamp(count, 0, 16);
  if (n == 0 || !bytes) {
    std::snprintf(out, size, "-");
    return;
  }
  size_t at = 0;
  // An item takes at most three characters and a terminator, which the at + 4 < size test leaves
  // room for. Sixteen bytes need 47 characters, so the callers' 64-byte buffers hold a full list.
  for (int i = 0; i < n && at + 4 < size; ++i)
    at += size_t(std::snprintf(out + at, size - at, i ? ",%02x" : "%02x", bytes[i]));
}

}  // namespace

void cdrom_debug_bisect_command(const char* tag, uint8_t cmd, const uint8_t* params, int count) {
  const DiscHooks& h = g_disc_hooks;
  // The hook may be absent; then, or when it reports bisection off, the function leaves before
  // collecting any state.
  if (!h.netplay_cd_bisect_active || !h.netplay_cd_bisect_active()) return;
  const CdromDriveState s = cdrom_drive_state();
  const uint64_t now = psx_cycle_count;
  char ptext[64], rtext[64];
  hex_list(ptext, sizeof ptext, params, count);
  hex_list(rtext, sizeof rtext, s.response_fifo, s.response_count);
  // Commands other than 0x13 and 0x14 print these defaults as tracks and td_lba.
  int track_a = 0, track_b = -1;
  if (cmd == 0x13) {
    track_a = cdrom_detail::iso_handle ? iso_track_count(cdrom_detail::iso_handle) : 0;
  } else if (cmd == 0x14) {
    const int track = (params && count > 0) ? params[0] : 0;
    track_a = track;
    if (!cdrom_detail::iso_handle)
      track_b = 0;
    else if (track == 0xAA || track == 0)
      track_b = int(iso_sector_count(cdrom_detail::iso_handle));
    else
      track_b = iso_track_start_lba(cdrom_detail::iso_handle, track);
  }
  // Converts the seek target to an LBA: 75 frames a second, less the 150 frames that lie before
  // LBA 0. 00:02:16 gives 2 * 75 + 16 - 150 = 16.
  const int seek_lba = (s.seek_min * 60 + s.seek_sec) * 75 + s.seek_sect - 150;
  std::fprintf(stderr,
               "kestrovan: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
               "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
               "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               tag, h.netplay_sim_tick ? h.netplay_sim_tick() : 0u, static_cast<unsigned long long>(now),
               unsigned(interrupts_get_cycles_since_vblank()), cmd, std::clamp(count, 0, 16), ptext, s.stat_reg,
               s.response_count, rtext, s.irq_flag, s.mode_reg, s.reading ? 1 : 0, s.pending_active,
               s.pending_active ? cap_delay(s.pending_due, now) : 0, s.pending_active ? s.pending_cmd : 0, s.seek_min,
               s.seek_sec, s.seek_sect, seek_lba, s.read_min, s.read_sec, s.read_sect, track_a, track_b,
               h.netplay_is_resimulating ? h.netplay_is_resimulating() : 0);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

uint64_t s_probe_count[CD_PROBE_KINDS], s_probe_cycles[CD_PROBE_KINDS];
uint64_t s_stream_starts;
// The point where the window opened. cdrom_timing_reset does not erase timing records; it moves
// this point, and the report ignores records numbered below it.
uint64_t s_timing_reset_seq, s_timing_reset_cycle;
// The report reads back at most this many records; older ones in the window count as dropped.
constexpr uint64_t kTimingHeld = 4096;
constexpr uint64_t kSinglePeriod = 451584;

// The length snprintf reports, cut to what fits in the buffer.
int written(int formatted, int size) { return formatted < 0 ? 0 : std::min(formatted, size - 1); }

}  // namespace

// A kind outside the enum is ignored, as it would index past the counters. A read start also
// counts as a new stream.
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
  // If the record total has fallen below the window's start, the window counts as empty and the
  // loop below does not run.
  const uint64_t records = total > s_timing_reset_seq ? total - s_timing_reset_seq : 0;
  const uint64_t dropped = records > kTimingHeld ? records - kTimingHeld : 0;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
  uint64_t pended = 0, lost = 0, refills = 0, first_sched = ~0ull, last_deliv = 0;
  // With 5,000 records in the window, 904 are dropped and the newest 4,096 are examined.
  for (uint64_t n = s_timing_reset_seq + dropped; n < total; ++n) {
    CdTimingRecord r;
    // Records that cdrom_timing_record does not supply, or that lack CD_TIMING_RING, are left out
    // of the figures gathered in this loop.
    if (!cdrom_timing_record(n, &r) || !(r.flags & CD_TIMING_RING)) continue;
    ++data;
    // Early deliveries are split off first, because the unsigned difference would wrap.
    if (r.delivered < r.scheduled) {
      ++early;
    } else {
      const uint64_t d = r.delivered - r.scheduled;
      if (d == 0) ++exact; else ++late;
      late_sum += d;
      late_max = std::max(late_max, d);
      // The bins hold a lateness of 0, 1 to 64, 65 to 1,024, 1,025 to 5,000 and above 5,000
      // cycles; 300 cycles goes to the third.
      bins[d == 0 ? 0 : d <= 64 ? 1 : d <= 1024 ? 2 : d <= 5000 ? 3 : 4]++;
    }
    // Both interrupt delays, armed and exposed, count from the actual delivery and not from the
    // schedule, so a late sector does not inflate them.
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
      // More than one single-speed sector period, 451,584 cycles, went by between delivery and
      // exposure.
      if (d > kSinglePeriod) ++exp_over;
    }
    if (r.flags & CD_TIMING_DEFERRED) ++pended;
    if (r.flags & CD_TIMING_SUPERSEDED) ++lost;
    if (r.flags & CD_TIMING_DURING_DMA) ++refills;
    first_sched = std::min(first_sched, r.scheduled);
    last_deliv = std::max(last_deliv, r.delivered);
  }
  // With no data sector first_sched is still its starting ~0, so the span is set to 0 instead of a
  // meaningless difference.
  const uint64_t span = data ? last_deliv - first_sched : 0;
  const uint64_t window = psx_cycle_count - s_timing_reset_cycle;
  uint64_t upper = 0;
  for (uint64_t c : s_probe_cycles) upper += c;
  using ull = unsigned long long;
  // Each average is guarded against an empty count and truncates: 10 cycles over 4 sectors gives
  // 2.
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
  // Text cut off by a small buffer is incomplete JSON, and a result of size - 1 can mean that this
  // happened.
  return written(n, size);
}

int cdrom_warm_route_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return size;
  const CdWarmRouteStats w = cdrom_warm_route_stats();
  using ull = unsigned long long;
  // active_index is replaced by -1 while no route is active, so a leftover index cannot be
  // mistaken for a current one.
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

uint64_t cdrom_get_dataready_fires() { return cdrom_drive_state().dataready_fires; }

int cdrom_get_delivered_lba() { return cdrom_drive_state().last_sector_lba; }
