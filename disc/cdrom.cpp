// CD-ROM drive: registers, interrupt presentation, lid and command set.
#include "disc/cdrom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/event_ring.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "disc/cdrom_debug.h"
#include "disc/cdrom_internal.h"
#include "disc/disc_path.h"
#include "disc/iso_reader_c.h"
#include "disc/spu.h"

// Values above 0 divide the drive's delays. 0 selects instant mode, where the delays come from
// g_instant_max_per_frame instead.
int g_disc_speed_divisor = 1;
int g_instant_max_per_frame = 32;
// Held back until cdrom_notify_game_started() copies it to g_disc_speed_divisor, so the boot phase
// can run at another speed.
int g_game_divisor = 1;

namespace cdrom_detail {

// The low three bits of irq_flag hold the interrupt number waiting for acknowledgement. A flag
// other than 0 holds back queued commands and second responses.
uint8_t index_reg, stat_reg, mode_reg, request_reg, irq_enable = 0x1F, irq_flag;
uint8_t param_fifo[16];
int param_count;
uint8_t response_fifo[16];
// Bytes from response_read up to response_count are still unread. Each new command or second
// response sets both back to 0.
int response_count, response_read;
Pending pending;
QueuedCmd queued_cmd;
uint8_t seek_min, seek_sec, seek_sect;
// Absolute sector from the last set-location command, or -1 when there was none; cmd_play() then
// falls back to the seek fields.
int s_setloc_lba = -1;
int setloc_pending, setloc_seek_far;
int read_min, read_sec, read_sect;
int reading;
uint8_t read_cmd;
int read_delay;
int last_sector_lba = -1;
uint8_t last_sector_raw_mode, last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode,
    last_sector_xa_coding;
// Cycle from which the current flag may be raised at the interrupt controller. It is set anew by
// each raise_int().
uint64_t cdrom_irq_present_due;
// Set once the current flag has been raised at the controller, so it is not raised a second time.
// A new interrupt or a full acknowledgement clears it.
int cdrom_intc_request_latched;
int cdrom_irq_generation, cdrom_intc_latched_generation;
void* iso_handle;
// Goes up whenever the drive's state moves. The watch in due_now() compares it to tell a working
// drive from one that is stuck.
uint64_t s_progress;

void append(uint8_t b) {
  // Bytes past the sixteenth are dropped, so the FIFO cannot overrun.
  if (response_count < 16) response_fifo[response_count++] = b;
}

CdIntOverwrites s_overwrites{};

void raise_int(uint8_t n) {
  // The guest has not acknowledged the previous interrupt, and the new one is about to replace it.
  // The first such case is kept for diagnosis beside the latest one and a count.
  if (const uint8_t prev = irq_flag & 7) {
    CdIntOverwrites& o = s_overwrites;
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (o.count++ == 0) o = CdIntOverwrites{1, prev, n, frame, 0, 0, 0};
    o.last_prev = prev;
    o.last_new = n;
    o.last_frame = frame;
  }
  ++s_progress;
  // A count compared only for equality: it wraps (a restored section may
  // hold any value).
  cdrom_irq_generation = int(uint32_t(cdrom_irq_generation) + 1u);
  irq_flag = n;
  // The new flag needs a raise of its own, even if the one it replaces had already reached the
  // controller.
  cdrom_intc_request_latched = 0;
  cdrom_irq_present_due = now() + kPresentDelay;
  event_ring_record_aux(10, 19, n);
  trace_cdrom('I', 0, n, 0);
  if ((irq_flag & irq_enable & 7) == 0) trace_cdrom('f', 0, irq_flag, 0);
  // Returns without raising while the presentation time set above lies ahead; present_if_due()
  // does the raise from a later advance.
  fire_cdrom_irq();
}

}  // namespace cdrom_detail

using namespace cdrom_detail;

namespace cdrom_detail {

Lid s_lid;
// A lid-open response that found another interrupt unacknowledged. It is delivered as soon as the
// flag is 0.
int s_lid_irq_pending;
// Volume bytes as the guest writes them one at a time. They reach cd_decode_vol together, when the
// apply bit is written.
uint8_t cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};

}  // namespace cdrom_detail

namespace {

// The distance reported when nothing is scheduled. Real distances are capped one below it.
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
// Services a due event may be reported without the drive moving before the
// state is diagnosed as stuck.
constexpr int kStuckLimit = 64;
constexpr uint32_t kStuckBackoff = PSX_SERVICE_MAX_AHEAD;

// Horizon bookkeeping.
uint64_t s_due_progress = ~0ull;
// The cycle of the last counted repeat, so that several queries within one cycle count as one.
uint64_t s_due_cycle;
int s_due_repeats;
int s_stuck_reported;
uint64_t s_horizon_clamps, s_stuck_diagnoses;

// Appends minute, second and sector of an absolute sector position, BCD.
void append_msf(int pos) {
  // A minute has 4,500 sectors and a second 75: position 9,026 becomes 02:00:26.
  append(to_bcd(pos / 4500));
  append(to_bcd((pos / 75) % 60));
  append(to_bcd(pos % 75));
}

void do_raise() {
  trace_cdrom('F', 0, irq_flag, 0);
  psx_irq_raise(2, irq_flag);
  cdrom_intc_request_latched = 1;
  // Records which interrupt the controller was given; raise_int() advances the other counter with
  // every new one.
  cdrom_intc_latched_generation = cdrom_irq_generation;
  event_ring_record(3, 2);
  ++s_progress;
  if (irq_flag == 1) timing_mark_exposed();
}

// A response made ready is raised once its presentation time has come,
// unless the flag is masked or already latched at the controller.
inline void present_if_due() {
  // Makes the same tests as fire_cdrom_irq(), but without announcing a device change, since
  // cdrom_advance() runs it twice per call. A flag of 0 fails the mask test and so raises nothing.
  if (now() < cdrom_irq_present_due) return;
  if ((irq_flag & irq_enable & 7) == 0) return;
  if (cdrom_intc_request_latched) return;
  do_raise();
}

// Stops only the data stream. CD audio, the XA state and the sound ring have their own calls,
// which commands add as needed.
void stop_data_reading() {
  reading = 0;
  read_cmd = 0;
  read_delay = 0;
  delivery_stop();
}

}  // namespace

namespace cdrom_detail {

void empty_cd_ring() { spu_cd_audio_reset(); }

void horizon_watch_reset() {
  // A value s_progress is not expected to hold, so the next check sees a change and starts
  // counting afresh.
  s_due_progress = ~0ull;
  s_due_repeats = 0;
  s_stuck_reported = 0;
}

}  // namespace cdrom_detail

namespace {

// Overwrites the response FIFO directly, so callers must first make sure that irq_flag is 0;
// otherwise an unread response would be lost.
void deliver_lid_open_response() {
  response_fifo[0] = 0x11;
  response_fifo[1] = 0x08;
  response_read = 0;
  response_count = 2;
  stat_reg = 0x11;
  raise_int(5);
}

bool motor_busy_xa() { return cdrom_xa_stream_active() != 0; }

// Delay of motor on and stop: fixed while XA streams, else scaled by speed.
uint64_t delay_30000() {
  if (motor_busy_xa()) return 30000;
  // A divisor of 2 gives 15,000 cycles; a divisor of 100 would give 300 and is raised to the floor
  // of 500.
  if (g_disc_speed_divisor > 0) return std::max<uint64_t>(30000u / unsigned(g_disc_speed_divisor), 500);
  // In instant mode the default rate of 32 gives 17,640 cycles. The rate is kept at 1 or more by
  // its setter, so the division is defined.
  return std::max<uint64_t>(564480u / unsigned(g_instant_max_per_frame), 500);
}

uint64_t seek_delay(uint64_t base) {
  // At divisor 8 a short seek of 2,048 cycles would take 256 and is raised to 500. Instant mode
  // below ignores the base, so near and far seeks cost the same.
  if (g_disc_speed_divisor > 0) return std::max<uint64_t>(base / unsigned(g_disc_speed_divisor), 500);
  return std::max<uint64_t>(564480u / unsigned(g_instant_max_per_frame), 500);
}

// The pause's delay before it is clamped at 0.
int64_t pause_delay() {
  // Must run before the streams are stopped, because the choice below depends on `reading` and on
  // the status bits.
  int64_t p;
  if (reading) {
    p = msf_to_lba(read_min, read_sec, read_sect);
  } else if (stat_reg & 0xA0) {
    p = last_sector_lba;
  } else {
    return 5000;
  }
  // The delay grows with the position on the disc: sector 4,500 gives 42,596 + 1,124,584 =
  // 1,167,180 cycles, doubled to 2,334,360 when the speed bit of the mode is clear. A position of
  // -1 counts as 0.
  int64_t d = std::max<int64_t>(p, 0) * 42596 / 4500 + 1124584;
  if (!(mode_reg & 0x80)) d *= 2;
  return d;
}


// There is one slot for a second response, so this replaces whatever was waiting in it. It is
// served once `due` is reached and the interrupt flag is clear.
void schedule(uint8_t cmd, uint64_t d) {
  pending.cmd = cmd;
  pending.active = 1;
  pending.phase = 1;
  pending.due = now() + d;
}

// A second response whose delay the statistics count.
void schedule_probed(uint8_t cmd, uint64_t d, CdProbeKind kind, int64_t counted) {
  // `counted` goes to the statistics alone. The pause passes its unclamped delay here while
  // scheduling the clamped one.
  cdrom_debug_probe(kind, counted);
  schedule(cmd, d);
}

// Positions the read stream from the set location (when one is waiting) and
// starts it.
void cmd_read(uint8_t cmd) {
  // Also true while the lid is still closing, even with an image mounted. The error bit goes into
  // the response only; stat_reg keeps its value.
  if (!cdrom_has_disc()) {
    append(stat_reg | 0x01);
    raise_int(5);
    return;
  }
  // When the running stream simply goes on, it is not restarted and the response below is not sent
  // from here.
  if (read_continues_current_stream(cmd)) return;
  start_read_stream(cmd);
  append(stat_reg);
  raise_int(3);
}

void cmd_get_status() {
  if (iso_handle && s_lid.closing) {
    stat_reg |= 0x10;
    append(stat_reg);
  } else if (iso_handle) {
    stat_reg |= 0x02;
    append(stat_reg);
    // The shell-open bit is cleared only after the status has been queued, so the guest sees it in
    // at least one reply after the lid has closed.
    if (s_lid.shell_open_latch) {
      s_lid.shell_open_latch = 0;
      stat_reg &= uint8_t(~0x10);
    }
  } else {
    stat_reg |= 0x10;
    append(stat_reg);
    if (!s_lid.closing && s_lid.shell_open_latch) {
      s_lid.shell_open_latch = 0;
      stat_reg &= uint8_t(~0x10);
    }
  }
  raise_int(3);
}

void cmd_set_location(const uint8_t* p, int n) {
  // With fewer than three parameters the old location stays, yet the command is still
  // acknowledged.
  if (n >= 3) {
    // Taken before the seek fields are overwritten: the distance runs from the last sector read
    // or, without one, from the previous location.
    const int from = last_sector_lba >= 0 ? last_sector_lba : msf_to_lba(seek_min, seek_sec, seek_sect);
    seek_min = uint8_t(from_bcd(p[0]));
    seek_sec = uint8_t(from_bcd(p[1]));
    seek_sect = uint8_t(from_bcd(p[2]));
    s_setloc_lba = msf_to_lba(seek_min, seek_sec, seek_sect);
    setloc_pending = 1;
    const int dist = from - s_setloc_lba;
    // Up to 16 sectors either way is a near seek: from 1,000 to 1,016 is near, to 1,017 is far.
    // cmd_seek() picks its delay by this flag.
    setloc_seek_far = (dist > 16 || dist < -16) ? 1 : 0;
    warm_route_see_setloc(s_setloc_lba);
  }
  append(stat_reg);
  raise_int(3);
}

bool track_is_audio(int t) { return iso_track_is_audio(iso_handle, t) != 0; }

void start_cdda(int track, int lba) {
  // The data stream and the sound ring are cleared first, so the track does not start behind
  // leftover audio.
  stop_data_reading();
  empty_cd_ring();
  cdda_playing = 1;
  cdda_track = track;
  cdda_lba = lba;
  cdda_delay = 451584;
  cdda_data_end_pending = 0;
  // Drops the reading and seeking bits and sets playing and motor on, so 0x22 becomes 0x82.
  stat_reg = uint8_t((stat_reg & 0x1D) | 0x82);
  append(stat_reg);
  raise_int(3);
}

void cmd_play(const uint8_t* p, int n) {
  if (!cdrom_has_disc()) {
    append(stat_reg | 0x01);
    raise_int(5);
    return;
  }
  // The track number is BCD. Track 0 or no parameter means playing from the set location.
  const int t = n >= 1 ? from_bcd(p[0]) : 0;
  if (t == 0) {
    int pos = s_setloc_lba >= 0 ? s_setloc_lba : msf_to_lba(seek_min, seek_sec, seek_sect);
    pos = std::max(pos, 0);
    const int count = iso_track_count(iso_handle);
    // The loop has no early exit, so the last track whose pregap begins at or before the position
    // wins. A position inside a pregap thus belongs to the track that follows it.
    int found = 0;
    for (int i = 1; i <= count; ++i)
      if (uint32_t(iso_track_pregap_lba(iso_handle, i)) <= uint32_t(pos)) found = i;
    // On a data track the command is still answered with the playing status, but start_cdda() is
    // not called.
    if (found == 0 || !track_is_audio(found)) {
      stop_data_reading();
      cdda_data_end_pending = 0;
      stat_reg = uint8_t((stat_reg & 0x1D) | 0x82);
      append(stat_reg);
      raise_int(3);
      return;
    }
    start_cdda(found, pos);
    return;
  }
  // A track past the end of the disc or a data track is refused with a second error byte.
  if (t > iso_track_count(iso_handle) || !track_is_audio(t)) {
    append(stat_reg | 0x01);
    append(0x10);
    raise_int(5);
    return;
  }
  start_cdda(t, iso_track_start_lba(iso_handle, t));
}

void cmd_get_loc_header() {
  // last_sector_lba counts from the start of the data, so 150 sectors (two seconds) are added:
  // sector 16 is shown as 00:02:16. The read position is already absolute.
  int pos = last_sector_lba >= 0 ? last_sector_lba + 150 : read_min * 4500 + read_sec * 75 + read_sect;
  pos = std::max(pos, 0);
  append_msf(pos);
  // A raw mode of 0, as after a reset, is reported as mode 2.
  append(last_sector_raw_mode ? last_sector_raw_mode : 2);
  append(last_sector_xa_file);
  append(last_sector_xa_channel);
  append(last_sector_xa_submode);
  append(last_sector_xa_coding);
  raise_int(3);
}

void cmd_get_loc_subchannel() {
  int track, pos, start;
  if (cdda_playing) {
    track = cdda_track;
    pos = cdda_lba;
    start = iso_track_start_lba(iso_handle, track);
  } else {
    // Outside CD audio the position is reported as part of track 1 starting at sector 0, taken
    // from the read stream, the last sector or the set location, in that order.
    track = 1;
    if (reading)
      pos = msf_to_lba(read_min, read_sec, read_sect);
    else
      pos = last_sector_lba >= 0 ? last_sector_lba : msf_to_lba(seek_min, seek_sec, seek_sect);
    start = 0;
  }
  append(to_bcd(track));
  append(0x01);
  // First the time within the track, then the time on the disc. A track starting at 1,000 and
  // played at 1,150 gives 00:02:00 and 00:17:25. Inside a pregap the first would be negative and
  // is held at 0.
  append_msf(std::max(pos - start, 0));
  append_msf(std::max(pos + 150, 0));
  raise_int(3);
}

void cmd_get_track_start(const uint8_t* p, int n) {
  if (!cdrom_has_disc()) {
    append(stat_reg | 0x01);
    append(0x80);
    raise_int(5);
    return;
  }
  int lba;
  // Track 0, the value 0xAA and a missing parameter all ask for the end of the disc, answered from
  // the sector count.
  const int t = n >= 1 ? (from_bcd(p[0]) & 0xFF) : 0;
  if (n >= 1 && p[0] != 0xAA && t != 0)
    lba = iso_track_start_lba(iso_handle, t);
  else
    lba = iso_sector_count(iso_handle);
  const int pos = std::max(lba + 150, 0);
  append(stat_reg);
  // Only minute and second are returned; the sector part of the position is dropped.
  append(to_bcd(pos / 4500));
  append(to_bcd((pos / 75) % 60));
  raise_int(3);
}

void cmd_seek(uint8_t cmd) {
  if (!cdrom_has_disc()) {
    append(stat_reg | 0x05);
    raise_int(5);
    return;
  }
  reset_xa_stream();
  empty_cd_ring();
  stop_cd_audio();
  // The playing bit is replaced by the seeking bit. run_pending() later clears that one when the
  // seek completes.
  stat_reg = uint8_t((stat_reg & 0x7F) | 0x40);
  append(stat_reg);
  raise_int(3);
  // At normal speed a far seek takes 1,806,336 cycles and a near one 2,048. The far flag stays set
  // until the second response.
  const uint64_t d = seek_delay(setloc_seek_far ? 1806336 : 2048);
  schedule_probed(cmd, d, CD_PROBE_SEEK, int64_t(d));
}

// Clears the horizon bookkeeping once the drive has moved.
void note_progress_seen() {
  // Does nothing while the count is unchanged, so the repeats keep adding up until the drive
  // really moves.
  if (s_progress != s_due_progress) {
    s_due_progress = s_progress;
    s_due_repeats = 0;
    s_stuck_reported = 0;
  }
}

// A command written while an interrupt was still unacknowledged starts once
// the interrupt flag is clear.
void start_queued_command() {
  if (!queued_cmd.active || irq_flag != 0) return;
  // The count is clamped before the copy, so a restored state with an odd value cannot overrun
  // param_fifo.
  const int n = std::clamp(queued_cmd.count, 0, 16);
  std::memcpy(param_fifo, queued_cmd.params, size_t(n));
  param_count = n;
  // The command is saved first because the slot is emptied before it runs, which also ends the
  // busy bit in the status register.
  const uint8_t cmd = queued_cmd.cmd;
  queued_cmd = QueuedCmd{};
  exec_command(cmd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers

static uint32_t read_register(uint32_t addr);

// Register 3: the interrupt flag (odd index) or enable (even index).
static inline uint32_t flag_or_enable() { return (index_reg & 1) ? uint32_t(irq_flag | 0xE0) : irq_enable; }

// Register 3 first: the BIOS driver polls the flag.
uint32_t cdrom_read(uint32_t addr) {
  if ((addr & 3u) == 3u) return trace_cdrom_read(addr, flag_or_enable());
  return trace_cdrom_read(addr, read_register(addr));
}

[[gnu::noinline]] static uint32_t read_register(uint32_t addr) {
  switch (addr & 3u) {
    case 0: {
      uint8_t v = index_reg & 3;
      // The parameter bits say "empty" and "room left", so both are set when no parameter is
      // waiting.
      if (param_count == 0) v |= 0x08;
      if (param_count < 16) v |= 0x10;
      if (response_read < response_count) v |= 0x20;
      if (data_available()) v |= 0x40;
      // Only a queued command shows as busy. One waiting for its second response does not.
      if (queued_cmd.active) v |= 0x80;
      return v;
    }
    case 1:
      // Each read consumes a byte. Past the end the register reads 0 and the position stays put.
      if (response_read < response_count) return response_fifo[response_read++];
      return 0;
    case 2:
      return data_read_byte();
    default:
      return flag_or_enable();
  }
}

static void acknowledge(uint8_t v) {
  const uint8_t before = irq_flag & 0x1F;
  // Writing a 1 clears that bit. Flag 3 written with 0x07 becomes 0; written with 0x01 it becomes
  // 2 and still counts as unacknowledged.
  irq_flag = uint8_t(irq_flag & ~(v & 0x1F));
  // Only the step from set to fully clear counts as an acknowledgement, so writing to an already
  // clear flag does not count as progress.
  if (before != 0 && (irq_flag & 0x1F) == 0) {
    cdrom_intc_request_latched = 0;
    ++s_progress;
    // The waiting lid response goes first. It sets the flag again, which holds back the second
    // response and the queued command below until the next acknowledgement.
    if (s_lid_irq_pending && irq_flag == 0) {
      s_lid_irq_pending = 0;
      deliver_lid_open_response();
    }
  }
  if (v & 0x40) param_count = 0;
  ack_schedule_deferred();
  // A second response that is due goes ahead of a queued command. If it is not due yet, the queued
  // command starts now, and exec_command() drops the waiting response.
  if (pending.active && now() >= pending.due) {
    if (irq_flag != 0) return;
    process_pending();
  }
  start_queued_command();
}

void cdrom_write(uint32_t addr, uint32_t value) {
  const uint8_t v = uint8_t(value);
  const uint32_t reg = addr & 3u;
  trace_cdrom('W', addr, v, 1);
  if (reg == 0) {
    index_reg = v & 3;
    return;
  }
  // Register and index together form the case number: register 2 with index 1 is case 9.
  switch (reg * 4 + index_reg) {
    case 1 * 4 + 0:
      if (irq_flag == 0) {
        exec_command(v);
      } else {
        // There is a single queue slot, so another command written before the acknowledgement
        // replaces this one. The parameters move along with it, leaving the FIFO empty for the
        // next command.
        queued_cmd.cmd = v;
        queued_cmd.count = std::clamp(param_count, 0, 16);
        std::memcpy(queued_cmd.params, param_fifo, size_t(queued_cmd.count));
        queued_cmd.active = 1;
        param_count = 0;
        trace_cdrom('Q', 0, v, 0);
        record_command_history('Q', v, queued_cmd.params, queued_cmd.count);
        cdrom_debug_bisect_command("QUEUE", v, queued_cmd.params, queued_cmd.count);
      }
      break;
    case 1 * 4 + 3: cd_pending_vol[3] = v; break;
    case 2 * 4 + 0:
      // Parameters beyond sixteen are dropped.
      if (param_count < 16) param_fifo[param_count++] = v;
      break;
    // Enabling an interrupt here does not raise it at once. present_if_due() tests the new mask on
    // the next advance.
    case 2 * 4 + 1: irq_enable = v & 0x1F; break;
    case 2 * 4 + 2: cd_pending_vol[0] = v; break;
    case 2 * 4 + 3: cd_pending_vol[2] = v; break;
    case 3 * 4 + 0: request_write(v); break;
    case 3 * 4 + 1: acknowledge(v); break;
    case 3 * 4 + 2: cd_pending_vol[1] = v; break;
    case 3 * 4 + 3:
      // The four volumes take effect together, so a half-written set is not used for decoding.
      if (v & 0x20) std::memcpy(cd_decode_vol, cd_pending_vol, 4);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Interrupt presentation and the lid

void fire_cdrom_irq() {
  // Announced before the tests, because callers have usually just changed the drive's state even
  // if no interrupt can be raised yet.
  psx_devices_changed();
  if (irq_flag == 0) return;
  if ((irq_flag & irq_enable & 7) == 0) return;
  if (cdrom_irq_present_due != 0 && now() < cdrom_irq_present_due) return;
  if (cdrom_intc_request_latched) return;
  do_raise();
}

void present_cdrom_irq() {
  psx_devices_changed();
  present_if_due();
}

void process_lid_state() {
  psx_devices_changed();
  // The open response and the end of closing are separate steps: the first waits for a clear flag,
  // the second for its time.
  if (s_lid_irq_pending && irq_flag == 0) {
    s_lid_irq_pending = 0;
    deliver_lid_open_response();
  }
  if (s_lid.closing && now() >= s_lid.close_due) {
    s_lid.closing = 0;
    s_lid.close_due = 0;
    // The shell-open bit stays set after closing, and cmd_get_status() clears it once it has been
    // reported. With an image the motor is shown as running too.
    if (iso_handle)
      stat_reg = uint8_t((stat_reg & 0x0C) | 0x12);
    else
      stat_reg = uint8_t((stat_reg & 0x0E) | 0x10);
    ++s_progress;
    trace_cdrom('w', 0, iso_handle ? 1 : 0, 0);
  }
}

// Acts out opening and closing the lid with the same image: iso_handle is kept, but
// cdrom_has_disc() is false until close_due has passed. The guest gets an error interrupt and then
// sees the shell-open bit in the status.
int debug_force_cd_reinsert() {
  psx_devices_changed();
  stat_reg &= 0x7F;
  stop_data_reading();
  stop_cd_audio();
  reset_xa_stream();
  empty_cd_ring();
  stat_reg = 0x11;
  s_lid.closing = 1;
  s_lid.shell_open_latch = 1;
  s_lid.close_due = now() + kLidOpenCycles;
  s_lid_irq_pending = 1;
  ++s_progress;
  trace_cdrom('O', 0, uint32_t(kLidOpenCycles), 0);
  // With no interrupt outstanding the response goes out at once; otherwise the pending mark makes
  // the acknowledgement deliver it.
  if (irq_flag == 0) {
    s_lid_irq_pending = 0;
    deliver_lid_open_response();
  }
  return 1;
}

std::string cdrom_mount_path(const char* path) {
  if (!path || !*path) return {};
  return KestrovanV4::resolve_disc_path(path).mount_path.string();
}

int cdrom_has_disc() { return iso_handle != nullptr && s_lid.closing == 0; }

int cdrom_init(const char* path) {
  psx_devices_changed();
  std::memset(param_fifo, 0, sizeof param_fifo);
  std::memset(response_fifo, 0, sizeof response_fifo);
  delivery_reset();
  // The speed falls back to normal, while the game divisor and the instant rate keep the values
  // set by their callers.
  g_disc_speed_divisor = 1;
  s_lid = Lid{};
  index_reg = 0;
  request_reg = 0;
  irq_enable = 0x1F;
  irq_flag = 0;
  s_overwrites = CdIntOverwrites{};
  s_lid_irq_pending = 0;
  cdrom_intc_request_latched = 0;
  cdrom_irq_generation = 0;
  cdrom_intc_latched_generation = 0;
  cdrom_irq_present_due = 0;
  param_count = response_read = response_count = 0;
  // -1 marks that no sector was read yet. The position queries and the seek distance then use
  // other sources.
  last_sector_lba = -1;
  last_sector_raw_mode = last_sector_xa_file = last_sector_xa_channel = 0;
  last_sector_xa_submode = last_sector_xa_coding = 0;
  stop_data_reading();
  stat_reg &= 0x7F;
  stop_cd_audio();
  cdda_lba = 0;
  cdda_sectors_played = 0;
  mode_reg = 0;
  filter_file = filter_channel = 0;
  cd_muted = 0;
  reset_xa_stream();
  empty_cd_ring();
  queued_cmd = QueuedCmd{};
  pending = Pending{};
  read_min = read_sec = read_sect = 0;
  seek_min = seek_sec = seek_sect = 0;
  s_setloc_lba = -1;
  setloc_pending = 0;
  setloc_seek_far = 0;
  warm_route_reset_all();
  horizon_watch_reset();
  ++s_progress;

  cdrom_debug_clear_sector_history();
  // A null path resets the drive and keeps the mounted image. With a path, the old image is closed
  // before the new one is opened.
  if (path) {
    if (iso_handle) iso_close(iso_handle);
    // What the path resolves to, so that a data file named in place of its
    // cue sheet keeps the disc's audio tracks.
    iso_handle = iso_open(cdrom_mount_path(path).c_str());
  }
  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  // Set only after the image is open. The lid was reset above, so the result depends on the handle
  // alone.
  stat_reg = cdrom_has_disc() ? 0x02 : 0x10;
  trace_cdrom('N', 0, cdrom_has_disc() ? 1 : 0, 0);
  return cdrom_has_disc();
}

void cdrom_shutdown() {
  psx_devices_changed();
  if (iso_handle) iso_close(iso_handle);
  // Clearing the handle keeps a second shutdown or a later init from closing the same image again.
  iso_handle = nullptr;
  stat_reg = 0x10;
}

// ---------------------------------------------------------------------------
// Commands

void exec_command(uint32_t cmd_word) {
  psx_devices_changed();
  const uint8_t cmd = uint8_t(cmd_word);
  trace_cdrom('C', 0, cmd, 0);
  event_ring_record_aux(9, 17, cmd);
  ++s_progress;
  // A new command cancels the second response of the one before it, which the guest will then not
  // receive.
  if (pending.active) {
    trace_cdrom('X', 0, pending.cmd, 0);
    pending.active = 0;
  }
  // Handlers work on this copy. It is also what the history records at the end, after param_count
  // has been cleared.
  uint8_t p[16];
  const int n = std::clamp(param_count, 0, 16);
  std::memcpy(p, param_fifo, size_t(n));
  // Unread bytes of the last response are thrown away, so the handlers can simply append.
  response_read = 0;
  response_count = 0;

  switch (cmd) {
    case 0x01: cmd_get_status(); break;
    case 0x02: cmd_set_location(p, n); break;
    case 0x03: cmd_play(p, n); break;
    case 0x06:
    case 0x1B: cmd_read(cmd); break;
    case 0x07:
      // Motor on is refused when the motor already runs; otherwise the bit is set only with the
      // second response.
      if (stat_reg & 0x02) {
        append(stat_reg | 0x01);
        append(0x20);
        raise_int(5);
      } else {
        append(stat_reg);
        raise_int(3);
        const uint64_t d = delay_30000();
        schedule_probed(cmd, d, CD_PROBE_MOTOR, int64_t(d));
      }
      break;
    case 0x08:
      stat_reg &= 0x7F;
      stop_data_reading();
      stop_cd_audio();
      reset_xa_stream();
      empty_cd_ring();
      // The motor bit is still set in this first response. run_pending() clears it when the stop
      // completes.
      stat_reg &= 0x1F;
      append(stat_reg);
      raise_int(3);
      {
        const uint64_t d = delay_30000();
        schedule_probed(cmd, d, CD_PROBE_STOP, int64_t(d));
      }
      break;
    case 0x09: {
      // Worked out first: stop_data_reading() clears `reading`, after which the delay would come
      // from the wrong branch.
      const int64_t d = pause_delay();
      stop_data_reading();
      stop_cd_audio();
      stat_reg &= 0x7F;
      reset_xa_stream();
      empty_cd_ring();
      // Clears the playing and reading bits but leaves the motor on.
      stat_reg &= 0x5F;
      append(stat_reg);
      raise_int(3);
      schedule_probed(cmd, uint64_t(std::max<int64_t>(d, 0)), CD_PROBE_PAUSE, d);
      break;
    }
    case 0x0A:
      stat_reg &= 0x7F;
      stop_data_reading();
      stop_cd_audio();
      empty_cd_ring();
      reset_xa_stream();
      stat_reg = cdrom_has_disc() ? 0x02 : 0x10;
      append(stat_reg);
      raise_int(3);
      schedule(cmd, 0x20000);
      break;
    case 0x0B:
    case 0x0C:
      cd_muted = cmd == 0x0B;
      append(stat_reg);
      raise_int(3);
      break;
    case 0x0D:
      // Needs both file and channel; a shorter command changes nothing but is acknowledged. The XA
      // stream is reset because its sectors were chosen by the old filter.
      if (n >= 2) {
        filter_file = p[0];
        filter_channel = p[1];
        reset_xa_stream();
      }
      append(stat_reg);
      raise_int(3);
      break;
    case 0x0E:
      if (n >= 1) {
        mode_reg = p[0];
        // With the XA bit off, audio already decoded from the stream is dropped so that it does
        // not play on.
        if (!(mode_reg & 0x40)) {
          reset_xa_stream();
          empty_cd_ring();
        }
      }
      append(stat_reg);
      raise_int(3);
      break;
    case 0x0F:
      append(stat_reg);
      append(mode_reg);
      append(0x00);
      append(filter_file);
      append(filter_channel);
      raise_int(3);
      break;
    case 0x10: cmd_get_loc_header(); break;
    case 0x11: cmd_get_loc_subchannel(); break;
    case 0x13:
      append(stat_reg);
      append(0x01);
      // The last track in BCD, at least 1, also when no image is mounted.
      append(iso_handle ? to_bcd(std::max(iso_track_count(iso_handle), 1)) : 0x01);
      raise_int(3);
      break;
    case 0x14: cmd_get_track_start(p, n); break;
    case 0x15:
    case 0x16: cmd_seek(cmd); break;
    case 0x19:
      // This one test function answers with four fixed bytes and no status; other values get the
      // plain status.
      if (n >= 1 && p[0] == 0x20) {
        append(0x94);
        append(0x09);
        append(0x19);
        append(0xC0);
      } else {
        append(stat_reg);
      }
      raise_int(3);
      break;
    case 0x1A:
      append(stat_reg);
      raise_int(3);
      schedule(cmd, 33868);
      break;
    case 0x1E:
      append(stat_reg);
      raise_int(3);
      schedule(cmd, 30000000);
      break;
    // An unknown command is answered with the error bit and interrupt 5, so a guest waiting for a
    // reply does not hang.
    default:
      append(stat_reg | 0x01);
      raise_int(5);
      break;
  }

  // Parameters belong to one command. Left in place they would be taken as the first ones of the
  // next.
  param_count = 0;
  fire_cdrom_irq();
  record_command_history('C', cmd, p, n);
  cdrom_debug_bisect_command("ISSUE", cmd, p, n);
}

static void run_pending();

void process_pending() {
  psx_devices_changed();
  const uint8_t cmd = pending.cmd;
  run_pending();
  cdrom_debug_bisect_command("DONE", cmd, nullptr, 0);
}

static void run_pending() {
  // The slot is released before the response is built, so a delivery that schedules again finds it
  // free.
  pending.active = 0;
  pending.due = 0;
  response_read = 0;
  response_count = 0;
  ++s_progress;
  // Cases that break go on to the shared status response with interrupt 2. Those that return have
  // sent their own or need none.
  switch (pending.cmd) {
    case 0x07: stat_reg |= 0x02; break;
    case 0x08: stat_reg &= 0x1D; break;
    case 0x09: stat_reg &= 0xDF; break;
    case 0x15:
    case 0x16:
      setloc_seek_far = 0;
      setloc_pending = 0;
      // The seek ends here: its bit gives way to the reading bit, and the set location counts as
      // used.
      stat_reg = uint8_t((stat_reg & ~0x40) | 0x20);
      break;
    case 0x0A:
    case 0x1E: break;
    case 0x1A:
      if (cdrom_has_disc()) {
        append(stat_reg);
        append(0x00);
        append(0x20);
        append(0x00);
        raise_int(2);
      } else {
        append(stat_reg | 0x08);
        append(0x80);
        raise_int(5);
      }
      return;
    case 0x06:
    case 0x1B:
      // Only a read restored mid-stream has this as its second response.
      pending_read_delivery();
      return;
    default:
      return;
  }
  append(stat_reg);
  raise_int(2);
}

// ---------------------------------------------------------------------------
// Read stream, XA and speed entry points

void cdrom_set_speed(int divisor) {
  psx_devices_changed();
  // Negative divisors become 0, which means instant mode.
  g_disc_speed_divisor = std::max(divisor, 0);
}

void cdrom_set_game_speed(int divisor) {
  psx_devices_changed();
  g_game_divisor = std::max(divisor, 0);
}

int cdrom_notify_game_started() {
  psx_devices_changed();
  g_disc_speed_divisor = g_game_divisor;
  return g_disc_speed_divisor;
}

void cdrom_set_instant_rate(int rate) {
  psx_devices_changed();
  // The lower limit of 1 protects the divisions in delay_30000() and seek_delay().
  g_instant_max_per_frame = std::clamp(rate, 1, 4096);
}

int cdrom_get_instant_rate() { return g_instant_max_per_frame; }

int cdrom_get_setloc_lba() { return s_setloc_lba; }

// ---------------------------------------------------------------------------
// Scheduling

// Each step is called only when its own first test could pass; a step whose
// state is idle does nothing, so skipping its call changes nothing.
void cdrom_advance(uint32_t elapsed) {
  if (s_lid_irq_pending || s_lid.closing) process_lid_state();
  present_if_due();
  // The second response runs before the queued command and normally sets the flag, so the queued
  // one waits for the next acknowledgement.
  if (pending.active && irq_flag == 0 && now() >= pending.due) process_pending();
  if (queued_cmd.active) start_queued_command();
  // Comes ahead of advance_read(), so a data-ready held over from before is handled first.
  if (deferred_present_due()) advance_deferred();
  if (reading) advance_read(elapsed);
  if (cdda_playing || cdda_data_end_pending) process_cdda_stream(elapsed);
  // Both are repeated because the steps between can change the flag or the lid state; what is due
  // by now need not wait for the next advance.
  if (s_lid_irq_pending || s_lid.closing) process_lid_state();
  present_if_due();
}

void cdrom_tick() {
  psx_devices_changed();
  cdrom_advance(33868);
}

namespace {
// An event due now: one cycle reported so the scheduler always moves, and a
// watch for a state that stays due without the drive moving. Apart from the
// distance query, which otherwise needs no register saves.
[[gnu::noinline]] uint32_t due_now(uint64_t t) {
  // Each call counts as a clamp, including those of a healthy drive; only repeats without progress
  // lead to the warning.
  ++s_horizon_clamps;
  note_progress_seen();
  // Only queries at a new cycle add to the repeats, so asking again without time passing cannot
  // trigger the warning.
  if (t != s_due_cycle) {
    s_due_cycle = t;
    ++s_due_repeats;
  }
  if (s_due_repeats >= kStuckLimit) {
    // Warns once per stall. note_progress_seen() arms it again when the drive moves.
    if (!s_stuck_reported) {
      s_stuck_reported = 1;
      ++s_stuck_diagnoses;
      std::fprintf(stderr,
                   "kestrovan runtime: WARNING: cdrom: event due for %d services without progress "
                   "(flag %u enable 0x%02X latched %d pending 0x%02X/%d queued 0x%02X/%d lid %u/%d); "
                   "backing off\n",
                   s_due_repeats, irq_flag, irq_enable, cdrom_intc_request_latched, pending.cmd,
                   pending.active, queued_cmd.cmd, queued_cmd.active, s_lid.closing, s_lid_irq_pending);
    }
    // Reporting one cycle over and over would make the scheduler crawl, so it is sent further
    // ahead until something changes.
    return kStuckBackoff;
  }
  return 1;
}

}  // namespace

namespace {
// The drive's event distance; WarmRoute: a warm route may be active (the
// read countdown asks whether it holds it).
template <bool WarmRoute>
[[gnu::always_inline]] inline uint32_t event_distance() {
  const uint64_t t = now();
  // The earliest due time among the sources that are events; the distance
  // to it (0 when it has passed) is the nearest of their distances.
  uint64_t due = ~0ull;
  // Kept apart from `due`, whose start value cannot by itself tell "no source" from a very late
  // one.
  bool any = false;
  const auto at = [&](uint64_t d) {
    due = d < due ? d : due;
    any = true;
  };

  // A response made ready and not yet raised becomes an event at its
  // presentation time. One already raised is not: nothing changes until the
  // guest acknowledges it, and reporting it as due would stall the scheduler.
  const uint8_t flag = irq_flag;
  // A masked response is no event, because present_if_due() would not raise it however much time
  // passed.
  if ((flag & irq_enable & 7) && !cdrom_intc_request_latched) at(cdrom_irq_present_due);
  // A second response or a queued command held by an unacknowledged flag is
  // released by the acknowledge write, so only a clear flag makes it an event.
  if (flag == 0) {
    if (pending.active) at(pending.due);
    // These can go ahead at once, so they count as due at the current cycle and lead to due_now().
    if (queued_cmd.active || s_lid_irq_pending) at(t);
  }
  if (s_lid.closing) at(s_lid.close_due);
  // A deferred data-ready's presentation time is consumed by the advance
  // that reaches it, whether or not the flag lets it through.
  if (const uint64_t d = deferred_present_due()) at(d);
  // With no warm route active (WarmRoute false) nothing holds the countdown.
  if (reading)
    if (const uint32_t cd = WarmRoute ? read_countdown() : read_countdown_unheld()) at(t + cd);
  if (!any) return kNoEvent;
  // At cycle 1,000 a due time of 1,450 gives 450, while one of 900 gives 0. The test avoids an
  // unsigned wrap for times already past.
  const uint64_t best = due > t ? due - t : 0;
  if (best == ~0ull) return kNoEvent;
  // A distance too large for 32 bits is held one below kNoEvent, so it is not mistaken for
  // "nothing scheduled".
  if (best > 0) return best >= kNoEvent ? kNoEvent - 1 : uint32_t(best);

  return due_now(t);
}

[[gnu::noinline]] uint32_t event_distance_warm() { return event_distance<true>(); }
}  // namespace

uint32_t cdrom_cycles_to_irq(uint32_t mask) {
  if (!(mask & 0x4u)) return kNoEvent;
  // The warm route matters only for the read countdown, so it is looked up only while reading;
  // other queries take the cheaper variant.
  if (reading && warm_route_active()) return event_distance_warm();
  return event_distance<false>();
}

CdromDriveState cdrom_drive_state() {
  // Starts zeroed, so fields that are not filled below read as 0. The copy is a snapshot and does
  // not follow later changes.
  CdromDriveState s{};
  s.index_reg = index_reg;
  s.stat_reg = stat_reg;
  s.mode_reg = mode_reg;
  s.request_reg = request_reg;
  s.irq_enable = irq_enable;
  s.irq_flag = irq_flag;
  std::memcpy(s.param_fifo, param_fifo, 16);
  s.param_count = param_count;
  std::memcpy(s.response_fifo, response_fifo, 16);
  s.response_count = response_count;
  s.response_read = response_read;
  s.pending_cmd = pending.cmd;
  s.pending_active = pending.active;
  s.pending_phase = pending.phase;
  s.pending_due = pending.due;
  s.queued_cmd = queued_cmd.cmd;
  std::memcpy(s.queued_params, queued_cmd.params, 16);
  s.queued_count = queued_cmd.count;
  s.queued_active = queued_cmd.active;
  s.seek_min = seek_min;
  s.seek_sec = seek_sec;
  s.seek_sect = seek_sect;
  s.setloc_lba = s_setloc_lba;
  s.setloc_pending = setloc_pending;
  s.setloc_seek_far = setloc_seek_far;
  s.read_min = read_min;
  s.read_sec = read_sec;
  s.read_sect = read_sect;
  s.reading = reading;
  s.read_cmd = read_cmd;
  s.read_delay = read_delay;
  s.last_sector_lba = last_sector_lba;
  s.irq_present_due = cdrom_irq_present_due;
  s.intc_request_latched = cdrom_intc_request_latched;
  s.irq_generation = cdrom_irq_generation;
  s.intc_latched_generation = cdrom_intc_latched_generation;
  s.lid_close_due = s_lid.close_due;
  s.lid_closing = s_lid.closing;
  s.lid_shell_open_latch = s_lid.shell_open_latch;
  s.lid_irq_pending = s_lid_irq_pending;
  s.cd_muted = cd_muted;
  s.filter_file = filter_file;
  s.filter_channel = filter_channel;
  std::memcpy(s.cd_pending_vol, cd_pending_vol, 4);
  std::memcpy(s.cd_decode_vol, cd_decode_vol, 4);
  s.cdda_playing = cdda_playing;
  s.cdda_track = cdda_track;
  s.cdda_lba = cdda_lba;
  // Tells whether an image is mounted, whatever the lid does; cdrom_has_disc() would say no while
  // it is closing.
  s.has_image = iso_handle != nullptr;
  s.horizon_clamps = s_horizon_clamps;
  s.stuck_diagnoses = s_stuck_diagnoses;
  // The delivery side adds its own fields last, on top of those set here.
  delivery_fill_snapshot(&s);
  return s;
}

CdIntOverwrites cdrom_get_int_overwrites() { return s_overwrites; }
