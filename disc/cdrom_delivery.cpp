// CD-ROM read stream: its start and continuation, the countdown to each
// sector, the fetch from the disc image, the eight-slot sector ring the
// guest reads through the data register and DMA channel 3, the data-ready
// interrupt and its deferral, and the timing records and read bursts.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/event_ring.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/psx_devices.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "disc/cdrom_debug.h"
#include "disc/cdrom_internal.h"
#include "disc/disc_hooks.h"
#include "disc/iso_reader_c.h"

using namespace cdrom_detail;

namespace cdrom_detail {
Slot s_sector_ring[kRingSlots];
int s_ring_read;
}  // namespace cdrom_detail

namespace {

constexpr int kRawBytes = 2352;
constexpr int kUserBytes = 2048;
constexpr int kSectorSingle = 451584;
constexpr int kSectorDouble = 225792;
constexpr int kStartSingle = 903168;
constexpr int kStartDouble = 451584;
constexpr int kFrameCycles = 564480;
constexpr int kFloor = 500;
constexpr uint64_t kTimingSlots = 4096;
constexpr uint32_t kBurstSlots = 128;
constexpr uint64_t kBurstMergeFrames = 30;

int s_ring_write;
uint64_t s_ring_dropped, s_ring_starved;
uint8_t pending_dataready, pending_dataready_stat;
int pending_dataready_slot;
uint64_t s_int1_pended, s_int1_lost, s_dataready_fires;
int s_accel_block_accum;
uint64_t s_accel_consumer_waits, s_accel_consumer_wait_cycles;

uint8_t last_sector_buffer[kSlotBytes];
int last_sector_size;
uint32_t last_sector_frame;
uint8_t last_sector_mode;
int last_sector_have_raw;

uint64_t s_read_failures;
int s_read_failure_reported;

CdTimingRecord s_cd_timing[kTimingSlots];
uint64_t s_cd_timing_total;
uint64_t s_cd_timing_next_due;
int64_t s_cd_timing_pending_seq = -1;
int64_t s_cd_timing_irq_seq = -1;

CdReadBurst s_bursts[kBurstSlots];
uint32_t s_burst_count;

// Sector scratch: the raw form and the user data of the sector being
// fetched (copied into a slot, never handed out).
uint8_t s_raw[kRawBytes];
uint8_t s_user[kUserBytes];

bool holds_unread(const Slot& s) { return s.size > 0 && s.pos < s.size; }

Slot& current_slot() { return s_sector_ring[s_ring_read]; }

CdTimingRecord* timing_at(int64_t n) {
  if (n < 0) return nullptr;
  const uint64_t u = uint64_t(n);
  if (u >= s_cd_timing_total || s_cd_timing_total - u > kTimingSlots) return nullptr;
  CdTimingRecord& r = s_cd_timing[u & (kTimingSlots - 1)];
  return r.seq == u ? &r : nullptr;
}

uint32_t frame_now() { return uint32_t(s_frame_count); }

// PSX_RB_CD_BISECT, read once: a diagnostic line per read start.
int s_bisect_on = -1;  // -1 not read yet
bool bisect_enabled() {
  if (s_bisect_on < 0) {
    const char* v = std::getenv("PSX_RB_CD_BISECT");
    s_bisect_on = v && v[0] && v[0] != '0' ? 1 : 0;
  }
  return s_bisect_on != 0;
}

int sector_period() { return (mode_reg & 0x80) ? kSectorDouble : kSectorSingle; }

// Read start and sector interval: physical while XA audio may stream
// (an XA stream, or the filter or ADPCM mode bits), otherwise the active
// warm route's share of a frame, or scaled by the speed divisor, or the
// instant rate's share of a frame with divisor 0.
int scaled_delay(int physical) {
  if (cdrom_xa_stream_active() || (mode_reg & 0x48)) return physical;
  if (warm_route_active()) return warm_route_interval();
  const int d = g_disc_speed_divisor;
  if (d != 0) return std::max(physical / d, kFloor);
  return std::max(kFrameCycles / std::max(g_instant_max_per_frame, 1), kFloor);
}

void advance_read_position() {
  if (++read_sect >= 75) {
    read_sect = 0;
    if (++read_sec >= 60) {
      read_sec = 0;
      if (read_min < INT_MAX) ++read_min;
    }
  }
}

void note_read_failure(int lba) {
  ++s_read_failures;
  if (s_read_failure_reported) return;
  s_read_failure_reported = 1;
  std::fprintf(stderr,
               "kestrovan runtime: WARNING: cdrom: sector %d could not be read from the disc image; "
               "delivering zeros\n",
               lba);
}

void update_burst() {
  const uint32_t fr = frame_now();
  const uint64_t ms = disc_hook_mono_ms();
  CdReadBurst* b = nullptr;
  if (s_burst_count > 0) {
    CdReadBurst& last = s_bursts[(s_burst_count - 1) & (kBurstSlots - 1)];
    if (uint64_t(last.end_frame) + kBurstMergeFrames >= fr) b = &last;
  }
  if (!b) {
    b = &s_bursts[s_burst_count & (kBurstSlots - 1)];
    *b = CdReadBurst{};
    b->start_frame = fr;
    b->start_ms = ms;
    ++s_burst_count;
  }
  ++b->sectors;
  b->end_frame = fr;
  b->end_ms = ms;
  if (warm_route_active()) {
    b->rate = uint32_t(warm_route_rate());
    b->divisor = 0;
    warm_route_note_sector();
  } else {
    b->rate = uint32_t(g_instant_max_per_frame);
    b->divisor = uint32_t(std::max(g_disc_speed_divisor, 0));
  }
}

// A sector whose countdown has run out: fetched, put in the ring and
// announced by INT1 at once, handed over silently to a running transfer,
// or deferred behind an unacknowledged interrupt.
[[gnu::noinline]] void sector_due() {
  const uint64_t n = s_cd_timing_total++;
  CdTimingRecord& rec = s_cd_timing[n & (kTimingSlots - 1)];
  rec = CdTimingRecord{};
  rec.seq = n;
  rec.scheduled = s_cd_timing_next_due ? s_cd_timing_next_due : now();
  rec.delivered = now();
  rec.lba = msf_to_lba(read_min, read_sec, read_sect);
  rec.frame = frame_now();

  const int to_ring = read_sector_at(uint32_t(read_min), uint32_t(read_sec), uint32_t(read_sect));
  advance_read_position();
  if (to_ring) {
    s_ring_read = s_ring_write;
    if (irq_flag != 0 && dma_cdrom_transfer_active()) {
      // The transfer in flight goes on from the new sector's first byte.
      rec.flags |= CD_TIMING_RING | CD_TIMING_DURING_DMA;
    } else if (irq_flag != 0) {
      rec.flags |= CD_TIMING_RING | CD_TIMING_DEFERRED;
      if (pending_dataready) {
        ++s_int1_lost;
        trace_cdrom('P', 0, uint32_t(last_sector_lba), 0);
        if (CdTimingRecord* old = timing_at(s_cd_timing_pending_seq)) old->flags |= CD_TIMING_SUPERSEDED;
      }
      ++s_int1_pended;
      pending_dataready = 1;
      pending_dataready_stat = stat_reg;
      pending_dataready_slot = s_ring_write;
      s_cd_timing_pending_seq = int64_t(n);
    } else {
      response_fifo[0] = stat_reg;
      response_read = 0;
      response_count = 1;
      rec.flags |= CD_TIMING_RING | CD_TIMING_ARMED;
      rec.irq_armed = now();
      s_cd_timing_irq_seq = int64_t(n);
      ++s_dataready_fires;
      raise_int(1);
    }
  }

  s_accel_block_accum = 0;
  const int interval = scaled_delay(sector_period());
  int64_t next = int64_t(read_delay) + interval;
  if (next <= 0) next = interval;
  read_delay = int(std::min<int64_t>(next, INT_MAX));
  s_cd_timing_next_due = now() + uint64_t(read_delay);
  ++s_progress;
}

}  // namespace

// ---------------------------------------------------------------------------
// Read stream

void start_read_stream(uint8_t cmd) {
  psx_devices_changed();
  request_reg &= 0x7F;
  stop_cd_audio();
  for (Slot& s : s_sector_ring) {
    s.size = 0;
    s.pos = 0;
  }
  s_ring_read = s_ring_write = 0;
  pending_dataready = 0;
  pending_dataready_stat = 0;
  pending_present_due = 0;
  s_cd_timing_pending_seq = -1;
  if (mode_reg & 0x40) {
    reset_xa_stream();
    empty_cd_ring();
  }
  read_cmd = cmd;
  setloc_pending = 0;
  read_min = seek_min;
  read_sec = seek_sec;
  read_sect = seek_sect;
  const int start = scaled_delay((mode_reg & 0x80) ? kStartDouble : kStartSingle);
  read_delay = start;
  s_cd_timing_next_due = now() + uint64_t(start);
  s_accel_block_accum = 0;
  cdrom_debug_probe(CD_PROBE_READ_START, start);
  reading = 1;
  stat_reg = uint8_t((stat_reg & 0x7F) | 0x20);
  event_ring_record_aux(9, 18, uint32_t(start));
  ++s_progress;
  if (bisect_enabled()) {
    const uint64_t t = now();
    const int present = cdrom_irq_present_due > t ? int(std::min<uint64_t>(cdrom_irq_present_due - t, 0x7FFFFFFF)) : 0;
    std::fprintf(stderr,
                 "kestrovan: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 static_cast<unsigned long long>(t), interrupts_get_cycles_since_vblank(), start, mode_reg,
                 g_disc_speed_divisor, cmd, msf_to_lba(read_min, read_sec, read_sect), read_min, read_sec, read_sect,
                 irq_flag, present);
    std::fflush(stderr);
  }
}

int read_continues_current_stream(uint8_t) {
  if (!reading) return 0;
  if (setloc_pending && msf_to_lba(read_min, read_sec, read_sect) != s_setloc_lba) return 0;
  setloc_pending = 0;
  append(stat_reg);
  raise_int(3);
  return 1;
}

// One sector-history entry for the sector just fetched: handed to the ring,
// taken by the XA decoder, or neither (then its user data is kept).
static void record_sector_history(int to_ring, int xa_taken) {
  CdSectorHistoryEntry e{};
  e.lba = last_sector_lba;
  e.size = to_ring ? last_sector_size : int32_t(kUserBytes);
  e.frame = last_sector_frame;
  e.mode = last_sector_mode;
  e.have_raw = uint8_t(last_sector_have_raw);
  e.raw_mode = last_sector_raw_mode;
  e.xa_file = last_sector_xa_file;
  e.xa_channel = last_sector_xa_channel;
  e.xa_submode = last_sector_xa_submode;
  e.xa_coding = last_sector_xa_coding;
  e.data_delivered = uint8_t(to_ring);
  e.xa_audio_delivered = uint8_t(xa_taken ? 1 : 0);
  e.skip_reason = uint8_t(to_ring ? 0 : 1);
  cdrom_debug_record_sector(e, last_sector_buffer, uint32_t(last_sector_size));
}

int read_sector_at(uint32_t minute, uint32_t second, uint32_t sector) {
  psx_devices_changed();
  const int64_t lba64 = int64_t(minute) * 4500 + int64_t(second) * 75 + int64_t(sector) - 150;
  // A position beyond any disc reads as unreadable, not as a wrapped LBA.
  const int lba = lba64 < INT_MIN || lba64 > INT_MAX ? -1 : int(lba64);

  bool have_raw = false;
  uint8_t hmode = 0, file = 0, channel = 0, submode = 0, coding = 0;
  if (iso_handle) {
    if (iso_read_raw_sector(iso_handle, lba, s_raw, kRawBytes)) {
      have_raw = true;
      std::memcpy(s_user, s_raw + 24, kUserBytes);
      hmode = s_raw[15];
      if (hmode == 2) {
        file = s_raw[16];
        channel = s_raw[17];
        submode = s_raw[18];
        coding = s_raw[19];
      }
    } else if (!iso_read_sector(iso_handle, lba, s_user)) {
      std::memset(s_user, 0, kUserBytes);
      note_read_failure(lba);
    }
  } else {
    std::memset(s_user, 0, kUserBytes);
  }

  last_sector_raw_mode = hmode;
  last_sector_xa_file = file;
  last_sector_xa_channel = channel;
  last_sector_xa_submode = submode;
  last_sector_xa_coding = coding;
  last_sector_frame = frame_now();
  last_sector_mode = mode_reg;
  last_sector_have_raw = have_raw ? 1 : 0;
  last_sector_lba = lba;
  trace_cdrom('S', 0, uint32_t(lba), 0);

  // XA audio the decoder takes, and any real-time audio sector while the
  // filter is on, are not handed to the guest.
  const uint8_t hdr[5] = {hmode, file, channel, submode, coding};
  const int taken = have_raw ? maybe_deliver_xa_audio(s_raw, lba, hdr) : 0;
  if (taken || ((mode_reg & 0x08) && hmode == 2 && (submode & 0x44) == 0x44)) {
    std::memcpy(last_sector_buffer, s_user, kUserBytes);
    std::memset(last_sector_buffer + kUserBytes, 0, kSlotBytes - kUserBytes);
    last_sector_size = kUserBytes;
    trace_cdrom('s', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(submode) << 8 | coding, 0);
    record_sector_history(0, taken);
    return 0;
  }

  const int w = (s_ring_write + 1) % kRingSlots;
  Slot& slot = s_sector_ring[w];
  if (holds_unread(slot)) {
    ++s_ring_dropped;
    trace_cdrom('O', 0, uint32_t(slot.pos), 0);
  }
  std::memset(slot.data, 0, kSlotBytes);
  if (!(mode_reg & 0x20)) {
    std::memcpy(slot.data, s_user, kUserBytes);
    slot.size = kUserBytes;
  } else if (have_raw) {
    std::memcpy(slot.data, s_raw + 12, kSlotBytes);
    slot.size = kSlotBytes;
  } else {
    // Header and subheader made up from the requested position.
    slot.data[0] = to_bcd(int(minute % 100));
    slot.data[1] = to_bcd(int(second % 100));
    slot.data[2] = to_bcd(int(sector % 100));
    slot.data[3] = 2;
    std::memcpy(slot.data + 12, s_user, kUserBytes);
    slot.size = 12 + kUserBytes;
  }
  slot.pos = 0;
  s_ring_write = w;
  std::memcpy(last_sector_buffer, slot.data, kSlotBytes);
  last_sector_size = slot.size;
  update_burst();
  record_sector_history(1, 0);
  return 1;
}

// ---------------------------------------------------------------------------
// DMA channel 3

int cdrom_dma_ready() {
  if (!(request_reg & 0x80)) return 0;
  const Slot& s = current_slot();
  if (s.size == 0) {
    if (s_ring_read != s_ring_write) ++s_ring_starved;
    return 0;
  }
  return s.size - s.pos >= 4 ? 1 : 0;
}

uint32_t cdrom_dma_read() {
  psx_devices_changed();
  if (!(request_reg & 0x80)) return 0;
  Slot& s = current_slot();
  if (s.size == 0 || s.size - s.pos < 4) return 0;
  const uint8_t* p = s.data + s.pos;
  s.pos += 4;
  const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  if (cdrom_debug_dma_trace_enabled()) trace_cdrom('D', 0, word, 4);
  return word;
}

uint32_t cdrom_dma_sector_word_count() {
  const Slot& s = current_slot();
  if (s.size > 0) return uint32_t(s.size + 3) / 4;
  return (mode_reg & 0x20) ? 585 : 512;
}

// ---------------------------------------------------------------------------
// Records

uint64_t cdrom_timing_total() { return s_cd_timing_total; }

int cdrom_timing_record(uint64_t n, CdTimingRecord* out) {
  if (n > uint64_t(INT64_MAX)) return 0;
  const CdTimingRecord* r = timing_at(int64_t(n));
  if (!r) return 0;
  if (out) *out = *r;
  return 1;
}

uint32_t cdrom_get_burst_total() { return s_burst_count; }

int cdrom_get_bursts(CdReadBurst* out, int max) {
  if (!out || max <= 0) return 0;
  const uint32_t held = std::min<uint32_t>(s_burst_count, kBurstSlots);
  const uint32_t n = std::min<uint32_t>(held, uint32_t(max));
  for (uint32_t i = 0; i < n; ++i) out[i] = s_bursts[(s_burst_count - 1 - i) & (kBurstSlots - 1)];
  return int(n);
}

// ---------------------------------------------------------------------------
// The drive's other files

namespace cdrom_detail {

uint64_t pending_present_due;

void delivery_reset() {
  std::memset(s_sector_ring, 0, sizeof s_sector_ring);
  s_ring_read = s_ring_write = 0;
  std::memset(last_sector_buffer, 0, sizeof last_sector_buffer);
  last_sector_size = 0;
  last_sector_frame = 0;
  last_sector_mode = 0;
  last_sector_have_raw = 0;
  pending_dataready = 0;
  pending_dataready_stat = 0;
  pending_dataready_slot = 0;
  pending_present_due = 0;
  s_cd_timing_pending_seq = -1;
  s_cd_timing_irq_seq = -1;
  s_cd_timing_next_due = 0;
  s_accel_block_accum = 0;
  s_read_failure_reported = 0;
}

void delivery_stop() {
  s_cd_timing_next_due = 0;
  s_accel_block_accum = 0;
  pending_dataready = 0;
  pending_present_due = 0;
  s_cd_timing_pending_seq = -1;
}

int data_available() { return (request_reg & 0x80) && holds_unread(current_slot()) ? 1 : 0; }

uint8_t data_read_byte() {
  if (!(request_reg & 0x80)) return 0;
  Slot& s = current_slot();
  if (!holds_unread(s)) {
    if (s.size == 0 && s_ring_read != s_ring_write) ++s_ring_starved;
    return 0;
  }
  return s.data[s.pos++];
}

void request_write(uint8_t v) {
  request_reg = v;
  if (!(v & 0x80)) current_slot().pos = 0;
}

void ack_schedule_deferred() {
  if (pending_dataready && pending_present_due == 0) pending_present_due = now() + kDeferredInt1Delay;
}

void advance_deferred() {
  if (pending_present_due == 0 || now() < pending_present_due) return;
  pending_present_due = 0;
  ++s_progress;
  if (!pending_dataready || irq_flag != 0) return;  // waits for the next acknowledge
  response_fifo[0] = pending_dataready_stat;
  response_read = 0;
  response_count = 1;
  s_ring_read = pending_dataready_slot;
  pending_dataready = 0;
  if (CdTimingRecord* r = timing_at(s_cd_timing_pending_seq)) {
    r->flags |= CD_TIMING_ARMED;
    r->irq_armed = now();
    s_cd_timing_irq_seq = s_cd_timing_pending_seq;
  }
  s_cd_timing_pending_seq = -1;
  ++s_dataready_fires;
  raise_int(1);
}

bool consumer_behind() { return pending_dataready || (irq_flag != 0 && !dma_cdrom_transfer_active()); }

// The countdown held while the guest has not taken the previous sector;
// true when it is.
[[gnu::noinline]] static bool advance_read_held(uint32_t elapsed) {
  if (!consumer_behind()) return false;
  // An active warm route holds it for as long as the guest has not taken the
  // previous sector.
  if (warm_route_active()) {
    warm_route_note_wait(elapsed);
    return true;
  }
  // A faster-than-normal read holds back, for at most one normal sector
  // period, while the guest has not taken the previous sector.
  if (!cdrom_xa_stream_active() && !(mode_reg & 0x68) && g_disc_speed_divisor != 1 &&
      s_accel_block_accum < sector_period()) {
    ++s_accel_consumer_waits;
    s_accel_consumer_wait_cycles += elapsed;
    s_accel_block_accum = int(std::min<int64_t>(int64_t(s_accel_block_accum) + elapsed, INT_MAX));
    return true;
  }
  return false;
}

void advance_read(uint32_t elapsed) {
  // No data-ready deferred and the flag clear: the guest has taken the
  // previous sector (consumer_behind is false).
  if (pending_dataready || irq_flag != 0) [[unlikely]] {
    if (advance_read_held(elapsed)) return;
  }
  if (elapsed) read_delay = int(std::max<int64_t>(int64_t(read_delay) - elapsed, INT_MIN));
  if (read_delay <= 0) sector_due();
}

void delivery_set_next_due(uint64_t due) { s_cd_timing_next_due = due; }

void delivery_snapshot_capture(DeliverySnapshotPart* p) {
  const Slot& cur = current_slot();
  std::memcpy(p->slot_data, cur.data, kSlotBytes);
  p->slot_pos = cur.pos;
  p->slot_unread = holds_unread(cur) ? 1 : 0;
  p->slot_size = cur.size;
  std::memcpy(p->last_sector_buffer, last_sector_buffer, kSlotBytes);
  p->last_sector_size = last_sector_size;
  p->last_sector_frame = last_sector_frame;
  p->last_sector_mode = last_sector_mode;
  p->last_sector_have_raw = uint8_t(last_sector_have_raw);
  p->pending_dataready = pending_dataready;
  p->pending_dataready_stat = pending_dataready_stat;
}

void delivery_snapshot_restore(const DeliverySnapshotPart& p) {
  std::memset(s_sector_ring, 0, sizeof s_sector_ring);
  Slot& slot = s_sector_ring[0];
  std::memcpy(slot.data, p.slot_data, kSlotBytes);
  slot.size = p.slot_size >= 0 && p.slot_size <= kSlotBytes ? p.slot_size : 0;
  slot.pos = p.slot_pos >= 0 && p.slot_pos <= slot.size ? p.slot_pos : 0;
  s_ring_read = s_ring_write = 0;
  std::memcpy(last_sector_buffer, p.last_sector_buffer, kSlotBytes);
  last_sector_size = std::clamp(p.last_sector_size, 0, kSlotBytes);
  last_sector_frame = p.last_sector_frame;
  last_sector_mode = p.last_sector_mode;
  last_sector_have_raw = p.last_sector_have_raw;
  // A restored deferred data-ready is presented again after the next
  // acknowledge.
  pending_dataready = p.pending_dataready;
  pending_dataready_stat = p.pending_dataready_stat;
  pending_dataready_slot = 0;
  pending_present_due = 0;
  s_cd_timing_pending_seq = -1;
  delivery_resync_next_due();
}

void delivery_resync_next_due() {
  if (!reading)
    s_cd_timing_next_due = 0;
  else if (read_delay > 0)
    s_cd_timing_next_due = now() + uint64_t(read_delay);
}

void delivery_ring_capture(DeliveryRingPart* p) {
  std::memcpy(p->slots, s_sector_ring, sizeof s_sector_ring);
  p->ring_read = s_ring_read;
  p->ring_write = s_ring_write;
  p->pending_slot = pending_dataready_slot;
  const uint64_t t = now();
  const uint64_t due = pending_present_due;
  p->pending_present_delay = due == 0 ? -1 : due > t ? int(std::min<uint64_t>(due - t, INT_MAX)) : 0;
  p->accel_block_accum = s_accel_block_accum;
}

void delivery_ring_restore(const DeliveryRingPart& p) {
  const auto index = [](int i) { return i >= 0 && i < kRingSlots ? i : 0; };
  for (int i = 0; i < kRingSlots; ++i) {
    Slot& slot = s_sector_ring[i];
    const Slot& in = p.slots[i];
    std::memcpy(slot.data, in.data, kSlotBytes);
    slot.size = in.size >= 0 && in.size <= kSlotBytes ? in.size : 0;
    slot.pos = in.pos >= 0 && in.pos <= slot.size ? in.pos : 0;
  }
  s_ring_read = index(p.ring_read);
  s_ring_write = index(p.ring_write);
  pending_dataready_slot = index(p.pending_slot);
  // A due time of 0 means none: one due at once is kept as now (or 1).
  pending_present_due =
      p.pending_present_delay < 0 ? 0 : std::max<uint64_t>(now() + uint64_t(p.pending_present_delay), 1);
  s_accel_block_accum = std::max(p.accel_block_accum, 0);
}

void pending_read_delivery() {
  if (!reading) return;
  const int to_ring = read_sector_at(uint32_t(read_min), uint32_t(read_sec), uint32_t(read_sect));
  advance_read_position();
  if (!to_ring) return;
  append(stat_reg);
  s_ring_read = s_ring_write;
  ++s_dataready_fires;
  raise_int(1);
}

void timing_mark_exposed() {
  CdTimingRecord* r = timing_at(s_cd_timing_irq_seq);
  if (!r || (r->flags & CD_TIMING_EXPOSED)) return;
  r->flags |= CD_TIMING_EXPOSED;
  r->intc_exposed = now();
}

const uint8_t* delivery_last_sector(int* size) {
  if (size) *size = last_sector_size;
  return last_sector_buffer;
}

void delivery_fill_snapshot(CdromDriveState* s) {
  s->ring_read = s_ring_read;
  s->ring_write = s_ring_write;
  for (int i = 0; i < kRingSlots; ++i) {
    s->slot_size[i] = s_sector_ring[i].size;
    s->slot_pos[i] = s_sector_ring[i].pos;
  }
  s->ring_dropped = s_ring_dropped;
  s->ring_starved = s_ring_starved;
  s->pending_dataready = pending_dataready;
  s->pending_dataready_stat = pending_dataready_stat;
  s->pending_dataready_slot = pending_dataready_slot;
  s->pending_present_due = pending_present_due;
  s->int1_pended = s_int1_pended;
  s->int1_lost = s_int1_lost;
  s->dataready_fires = s_dataready_fires;
  s->next_due = s_cd_timing_next_due;
  s->accel_block_accum = s_accel_block_accum;
  s->accel_consumer_waits = s_accel_consumer_waits;
  s->accel_consumer_wait_cycles = s_accel_consumer_wait_cycles;
  s->last_sector_size = last_sector_size;
  s->last_sector_have_raw = last_sector_have_raw;
  s->last_sector_frame = last_sector_frame;
  s->last_sector_mode = last_sector_mode;
  s->last_sector_raw_mode = last_sector_raw_mode;
  s->read_failures = s_read_failures;
}

}  // namespace cdrom_detail

void cdrom_debug_bisect_reread_for_test() { s_bisect_on = -1; }
