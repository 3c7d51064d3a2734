// CD-ROM drive: its snapshot section (the first layout of 4,915 bytes and
// the current one that appends the rest of the drive's state), written,
// read and applied, and the deadlines re-based after a restore.
#include "disc/cdrom.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/psx_devices.h"
#include "core/psx_state_stream.h"
#include "disc/cdrom_internal.h"

using namespace cdrom_detail;

namespace {

// The first layout's size; the current one appends the drive's remaining
// state after it, opened by its layout number.
constexpr uint32_t kSnapshotBaseBytes = 4915;
constexpr uint32_t kSnapshotLayout = 2;
constexpr uint64_t kMaxStoredDelay = 0x7FFFFFFF;
constexpr int kMaxRestoredLba = 0x3FFFFFFF;
// Setloc takes its three bytes as BCD without checking them, so a position
// field holds up to from_bcd(0xFF) = 165, and the lowest position, 00:00:00,
// is LBA -150. A read starts at the Setloc position; its minute then gains
// one per 4,500 sectors, so 0xFFFF minutes take over 45 days of reading.
constexpr int kMaxBcdField = 165;
constexpr int kMinPositionLba = -150;
constexpr int kMaxRestoredMinute = 0xFFFF;

// The section's fields in a plain record; absolute cycle times are held as
// distances from now.
struct Section {
  uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag;
  int intc_request_latched, irq_generation, intc_latched_generation;
  int present_delay;
  uint8_t param_fifo[16];
  int param_count;
  uint8_t response_fifo[16];
  int response_read, response_count;
  DeliverySnapshotPart delivery;
  int last_sector_lba;
  uint8_t raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t seek_min, seek_sec, seek_sect;
  int setloc_lba, setloc_seek_far;
  int reading, read_min, read_sec, read_sect;
  uint8_t mode_reg, read_cmd;
  int read_delay;
  uint8_t filter_file, filter_channel, cd_muted;
  int cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
  uint64_t cdda_sectors_played;
  XaSnapshotPart xa;
  int speed_divisor, game_divisor, instant_rate;
  uint8_t pending_cmd;
  int pending_active, pending_delay, pending_phase;
  uint8_t queued_cmd, queued_params[16];
  int queued_count, queued_active;
  // Appended by layout 2.
  uint32_t layout;
  int setloc_pending;
  uint8_t pending_vol[4], decode_vol[4];
  int lid_close_delay;
  uint8_t lid_closing, lid_shell_open_latch, lid_irq_pending;
  WarmRouteSnapshotPart warm;
  DeliveryRingPart ring;
};

// Field access through the shared snapshot cursor, one direction each, so
// that one field list serves the writer, the reader and the size count.
struct SectionOut {
  PstStream s;
  bool ok = true;
  void u8(uint8_t& v) { ok &= pst_w_bytes(&s, &v, 1) != 0; }
  void i32(int& v) { ok &= pst_w_u32(&s, uint32_t(v)) != 0; }
  void u32(uint32_t& v) { ok &= pst_w_u32(&s, v) != 0; }
  void u64(uint64_t& v) { ok &= pst_w_u64(&s, v) != 0; }
  void bytes(uint8_t* p, size_t n) { ok &= pst_w_bytes(&s, p, n) != 0; }
};
struct SectionIn {
  PstStream s;
  bool ok = true;
  void u8(uint8_t& v) { ok &= pst_r_bytes(&s, &v, 1) != 0; }
  void i32(int& v) {
    uint32_t u = 0;
    ok &= pst_r_u32(&s, &u) != 0;
    v = int(u);
  }
  void u32(uint32_t& v) { ok &= pst_r_u32(&s, &v) != 0; }
  void u64(uint64_t& v) { ok &= pst_r_u64(&s, &v) != 0; }
  void bytes(uint8_t* p, size_t n) { ok &= pst_r_bytes(&s, p, n) != 0; }
};

template <class IO>
void ring_fields(IO& io, DeliveryRingPart& r) {
  for (Slot& slot : r.slots) {
    io.i32(slot.size);
    io.i32(slot.pos);
    io.bytes(slot.data, sizeof slot.data);
  }
  io.i32(r.ring_read);
  io.i32(r.ring_write);
  io.i32(r.pending_slot);
  io.i32(r.pending_present_delay);
  io.i32(r.accel_block_accum);
}

// The section's layout, in order; `extended` false gives the first layout.
template <class IO>
void section_fields(IO& io, Section& f, bool extended = true) {
  io.u8(f.index_reg);
  io.u8(f.stat_reg);
  io.u8(f.request_reg);
  io.u8(f.irq_enable);
  io.u8(f.irq_flag);
  io.i32(f.intc_request_latched);
  io.i32(f.irq_generation);
  io.i32(f.intc_latched_generation);
  io.i32(f.present_delay);
  io.bytes(f.param_fifo, 16);
  io.i32(f.param_count);
  io.bytes(f.response_fifo, 16);
  io.i32(f.response_read);
  io.i32(f.response_count);
  DeliverySnapshotPart& d = f.delivery;
  io.bytes(d.slot_data, sizeof d.slot_data);
  io.i32(d.slot_pos);
  io.i32(d.slot_unread);
  io.i32(d.slot_size);
  io.bytes(d.last_sector_buffer, sizeof d.last_sector_buffer);
  io.i32(f.last_sector_lba);
  io.i32(d.last_sector_size);
  io.u32(d.last_sector_frame);
  io.u8(d.last_sector_mode);
  io.u8(d.last_sector_have_raw);
  io.u8(f.raw_mode);
  io.u8(f.xa_file);
  io.u8(f.xa_channel);
  io.u8(f.xa_submode);
  io.u8(f.xa_coding);
  io.u8(f.seek_min);
  io.u8(f.seek_sec);
  io.u8(f.seek_sect);
  io.i32(f.setloc_lba);
  io.i32(f.setloc_seek_far);
  io.i32(f.reading);
  io.i32(f.read_min);
  io.i32(f.read_sec);
  io.i32(f.read_sect);
  io.u8(f.mode_reg);
  io.u8(f.read_cmd);
  io.i32(f.read_delay);
  io.u8(f.filter_file);
  io.u8(f.filter_channel);
  io.u8(f.cd_muted);
  io.i32(f.cdda_playing);
  io.i32(f.cdda_track);
  io.i32(f.cdda_lba);
  io.i32(f.cdda_delay);
  io.i32(f.cdda_data_end_pending);
  io.u64(f.cdda_sectors_played);
  io.i32(f.xa.hist_l[0]);
  io.i32(f.xa.hist_l[1]);
  io.i32(f.xa.hist_r[0]);
  io.i32(f.xa.hist_r[1]);
  io.u8(f.xa.file);
  io.u8(f.xa.channel);
  io.u8(f.xa.coding);
  io.i32(f.xa.active);
  io.i32(f.speed_divisor);
  io.i32(f.game_divisor);
  io.i32(f.instant_rate);
  io.u8(f.pending_cmd);
  io.i32(f.pending_active);
  io.i32(f.pending_delay);
  io.i32(f.pending_phase);
  io.u8(f.queued_cmd);
  io.bytes(f.queued_params, 16);
  io.i32(f.queued_count);
  io.i32(f.queued_active);
  io.u8(d.pending_dataready);
  io.u8(d.pending_dataready_stat);
  if (!extended) return;
  io.u32(f.layout);
  io.i32(f.setloc_pending);
  io.bytes(f.pending_vol, 4);
  io.bytes(f.decode_vol, 4);
  io.i32(f.lid_close_delay);
  io.u8(f.lid_closing);
  io.u8(f.lid_shell_open_latch);
  io.u8(f.lid_irq_pending);
  io.i32(f.warm.armed);
  io.i32(f.warm.armed_lba);
  io.i32(f.warm.active);
  io.i32(f.warm.active_index);
  io.i32(f.warm.next);
  io.i32(f.warm.last_lba);
  ring_fields(io, f.ring);
}

int distance_from_now(uint64_t due) {
  const uint64_t t = now();
  return due > t ? int(std::min(due - t, kMaxStoredDelay)) : 0;
}

void capture(Section* f) {
  f->index_reg = index_reg;
  f->stat_reg = stat_reg;
  f->request_reg = request_reg;
  f->irq_enable = irq_enable;
  f->irq_flag = irq_flag;
  f->intc_request_latched = cdrom_intc_request_latched;
  f->irq_generation = cdrom_irq_generation;
  f->intc_latched_generation = cdrom_intc_latched_generation;
  f->present_delay = distance_from_now(cdrom_irq_present_due);
  std::memcpy(f->param_fifo, param_fifo, 16);
  f->param_count = param_count;
  std::memcpy(f->response_fifo, response_fifo, 16);
  f->response_read = response_read;
  f->response_count = response_count;
  delivery_snapshot_capture(&f->delivery);
  f->delivery.last_sector_frame = 0;  // host frames mean nothing in another session
  f->last_sector_lba = last_sector_lba;
  f->raw_mode = last_sector_raw_mode;
  f->xa_file = last_sector_xa_file;
  f->xa_channel = last_sector_xa_channel;
  f->xa_submode = last_sector_xa_submode;
  f->xa_coding = last_sector_xa_coding;
  f->seek_min = seek_min;
  f->seek_sec = seek_sec;
  f->seek_sect = seek_sect;
  f->setloc_lba = s_setloc_lba;
  f->setloc_seek_far = setloc_seek_far;
  f->reading = reading;
  f->read_min = read_min;
  f->read_sec = read_sec;
  f->read_sect = read_sect;
  f->mode_reg = mode_reg;
  f->read_cmd = read_cmd;
  f->read_delay = read_delay;
  f->filter_file = filter_file;
  f->filter_channel = filter_channel;
  f->cd_muted = cd_muted;
  f->cdda_playing = cdda_playing;
  f->cdda_track = cdda_track;
  f->cdda_lba = cdda_lba;
  f->cdda_delay = cdda_delay;
  f->cdda_data_end_pending = cdda_data_end_pending;
  f->cdda_sectors_played = cdda_sectors_played;
  xa_snapshot_capture(&f->xa);
  f->speed_divisor = g_disc_speed_divisor;
  f->game_divisor = g_game_divisor;
  f->instant_rate = g_instant_max_per_frame;
  f->pending_cmd = pending.cmd;
  f->pending_active = pending.active;
  f->pending_delay = pending.active ? distance_from_now(pending.due) : 0;
  f->pending_phase = pending.phase;
  f->queued_cmd = queued_cmd.cmd;
  std::memcpy(f->queued_params, queued_cmd.params, 16);
  f->queued_count = queued_cmd.count;
  f->queued_active = queued_cmd.active;
  f->layout = kSnapshotLayout;
  f->setloc_pending = setloc_pending;
  std::memcpy(f->pending_vol, cd_pending_vol, 4);
  std::memcpy(f->decode_vol, cd_decode_vol, 4);
  f->lid_close_delay = s_lid.closing ? distance_from_now(s_lid.close_due) : 0;
  f->lid_closing = s_lid.closing;
  f->lid_shell_open_latch = s_lid.shell_open_latch;
  f->lid_irq_pending = uint8_t(s_lid_irq_pending ? 1 : 0);
  warm_route_snapshot_capture(&f->warm);
  delivery_ring_capture(&f->ring);
}

// The lid after a restore or a re-basing: closed, nothing pending.
void lid_clear() {
  s_lid = Lid{};
  s_lid_irq_pending = 0;
}

// `extended`: the section has layout 2's fields, which then replace what
// the first layout leaves re-derived (the ring, the set-location flag, the
// lid) and the session's own (the volumes, the warm-route matcher).
void apply(const Section& f, bool extended) {
  index_reg = f.index_reg;
  stat_reg = f.stat_reg;
  request_reg = f.request_reg;
  irq_enable = f.irq_enable;
  irq_flag = f.irq_flag;
  cdrom_intc_request_latched = f.intc_request_latched;
  cdrom_irq_generation = f.irq_generation;
  cdrom_intc_latched_generation = f.intc_latched_generation;
  std::memcpy(param_fifo, f.param_fifo, 16);
  // FIFO counts index 16-byte FIFOs: values the drive never makes are
  // bounded rather than trusted.
  param_count = std::clamp(f.param_count, 0, 16);
  std::memcpy(response_fifo, f.response_fifo, 16);
  response_count = std::clamp(f.response_count, 0, 16);
  response_read = std::clamp(f.response_read, 0, response_count);
  // Positions feed int arithmetic (LBA + 150, minute x 4,500): a stored
  // value far beyond any disc is bounded so that it cannot overflow.
  // -1 is "no sector yet"; a read at 00:00:00 leaves -150.
  last_sector_lba = std::clamp(f.last_sector_lba, kMinPositionLba, kMaxRestoredLba);
  last_sector_raw_mode = f.raw_mode;
  last_sector_xa_file = f.xa_file;
  last_sector_xa_channel = f.xa_channel;
  last_sector_xa_submode = f.xa_submode;
  last_sector_xa_coding = f.xa_coding;
  seek_min = f.seek_min;
  seek_sec = f.seek_sec;
  seek_sect = f.seek_sect;
  s_setloc_lba = std::clamp(f.setloc_lba, kMinPositionLba, kMaxRestoredLba);
  setloc_seek_far = f.setloc_seek_far;
  reading = f.reading;
  read_min = std::clamp(f.read_min, 0, kMaxRestoredMinute);
  read_sec = std::clamp(f.read_sec, 0, kMaxBcdField);
  read_sect = std::clamp(f.read_sect, 0, kMaxBcdField);
  mode_reg = f.mode_reg;
  read_cmd = f.read_cmd;
  read_delay = f.read_delay;
  filter_file = f.filter_file;
  filter_channel = f.filter_channel;
  cd_muted = f.cd_muted;
  cdda_playing = f.cdda_playing;
  cdda_track = std::clamp(f.cdda_track, 0, 99);
  cdda_lba = std::clamp(f.cdda_lba, 0, kMaxRestoredLba);
  cdda_delay = f.cdda_delay;
  cdda_data_end_pending = f.cdda_data_end_pending;
  cdda_sectors_played = f.cdda_sectors_played;
  xa_snapshot_restore(f.xa);
  // The speed values divide delays: bounded as their setters bound them.
  g_disc_speed_divisor = std::max(f.speed_divisor, 0);
  g_game_divisor = std::max(f.game_divisor, 0);
  g_instant_max_per_frame = std::clamp(f.instant_rate, 1, 4096);
  pending.cmd = f.pending_cmd;
  pending.active = f.pending_active;
  pending.phase = f.pending_phase;
  queued_cmd.cmd = f.queued_cmd;
  std::memcpy(queued_cmd.params, f.queued_params, 16);
  queued_cmd.count = std::clamp(f.queued_count, 0, 16);
  queued_cmd.active = f.queued_active;

  // The ring (the stored slot becomes slot 0) and the read schedule.
  delivery_snapshot_restore(f.delivery);
  setloc_pending = 0;
  cdrom_irq_present_due = f.present_delay > 0 ? now() + uint64_t(f.present_delay) : 0;
  pending.due = pending.active ? now() + uint64_t(std::max(f.pending_delay, 0)) : 0;

  lid_clear();
  if (extended) {
    delivery_ring_restore(f.ring);
    setloc_pending = f.setloc_pending ? 1 : 0;
    std::memcpy(cd_pending_vol, f.pending_vol, 4);
    std::memcpy(cd_decode_vol, f.decode_vol, 4);
    warm_route_snapshot_restore(f.warm);
    s_lid.closing = f.lid_closing ? 1 : 0;
    s_lid.shell_open_latch = f.lid_shell_open_latch ? 1 : 0;
    s_lid.close_due = s_lid.closing ? now() + uint64_t(std::max(f.lid_close_delay, 0)) : 0;
    s_lid_irq_pending = f.lid_irq_pending ? 1 : 0;
  } else if (iso_handle) {
    // The first layout: an open lid closes again two seconds from now.
    if ((stat_reg & 0x11) == 0x11) {
      s_lid.closing = 1;
      s_lid.shell_open_latch = 1;
      s_lid.close_due = now() + kLidOpenCycles;
    } else if (stat_reg & 0x10) {
      s_lid.shell_open_latch = 1;
    }
  }
  horizon_watch_reset();
  ++s_progress;
}

}  // namespace

uint32_t cdrom_snapshot_bytes() {
  Section f{};
  SectionOut out{pst_stream(nullptr, 0)};
  section_fields(out, f);
  return uint32_t(out.s.count);
}

void cdrom_snapshot_write(uint8_t* buffer) {
  if (!buffer) return;
  Section f{};
  capture(&f);
  SectionOut out{pst_stream(buffer, cdrom_snapshot_bytes())};
  section_fields(out, f);
}

int cdrom_snapshot_read(const uint8_t* buffer, uint32_t size) {
  psx_devices_changed();
  const bool extended = size == cdrom_snapshot_bytes();
  if (!buffer || (!extended && size != kSnapshotBaseBytes)) return 0;
  Section f{};
  SectionIn in{pst_reader(buffer, size)};
  section_fields(in, f, extended);
  if (!in.ok || (extended && f.layout != kSnapshotLayout)) return 0;
  apply(f, extended);
  return 1;
}

int cdrom_resync_deadlines_after_restore() {
  psx_devices_changed();
  delivery_resync_next_due();
  lid_clear();
  return 0;
}
