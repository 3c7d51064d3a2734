// The drive state shared by the drive's own source files: the registers,
// interrupt presentation and command set (cdrom.cpp), the read stream,
// sector ring and its timing (cdrom_delivery.cpp) and the snapshot section
// (cdrom_snapshot.cpp). Not for other callers: they use disc/cdrom.h.
#pragma once
#include <cstdint>

#include "core/psx_cycles.h"

struct CdromDriveState;

namespace cdrom_detail {

constexpr uint64_t kPresentDelay = 5000;
constexpr uint64_t kDeferredInt1Delay = 500;

struct Pending {
  uint8_t cmd;
  int active;
  int phase;
  uint64_t due;
};
struct QueuedCmd {
  uint8_t cmd;
  uint8_t params[16];
  int count;
  int active;
};
struct Lid {
  uint64_t close_due;
  uint8_t closing;
  uint8_t shell_open_latch;
};

extern uint8_t index_reg, stat_reg, mode_reg, request_reg, irq_enable, irq_flag;
extern uint8_t param_fifo[16];
extern int param_count;
extern uint8_t response_fifo[16];
extern int response_count, response_read;
extern Pending pending;
extern QueuedCmd queued_cmd;
extern uint8_t seek_min, seek_sec, seek_sect;
extern int s_setloc_lba;
extern int setloc_pending, setloc_seek_far;
extern int read_min, read_sec, read_sect;
extern int reading;
extern uint8_t read_cmd;
extern int read_delay;
extern int last_sector_lba;
extern uint8_t last_sector_raw_mode, last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode,
    last_sector_xa_coding;
extern uint64_t cdrom_irq_present_due;
extern int cdrom_intc_request_latched;
extern int cdrom_irq_generation, cdrom_intc_latched_generation;
extern void* iso_handle;
// Mute flag, XA filter and the volume matrix in force (byte 0 left to left,
// 1 left to right, 2 right to left, 3 right to right; 0x80 is unity).
extern uint8_t cd_muted, filter_file, filter_channel;
extern uint8_t cd_decode_vol[4];
// The CD-DA stream: running, its track, the LBA of its next sector, cycles
// until that sector, the held end interrupt, sectors streamed since
// initialisation.
extern int cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
extern uint64_t cdda_sectors_played;
// Every change that moves the drive bumps this (the horizon's stuck watch).
extern uint64_t s_progress;

inline uint64_t now() { return psx_cycle_count; }
inline int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
inline uint8_t to_bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
inline int msf_to_lba(int m, int s, int f) { return m * 4500 + s * 75 + f - 150; }

// Response bytes; beyond 16 they are dropped.
void append(uint8_t b);
// Makes response type n ready (presentation 5,000 cycles later) and
// presents it when it may be.
void raise_int(uint8_t n);
// Stops the CD-DA stream (position and played count kept).
void stop_cd_audio();
// Forgets the XA stream: histories zeroed, identity 0xFF, not active.
void reset_xa_stream();
void empty_cd_ring();
// The lid: how long it stays open, its state, and an INT5 that waits for
// the flag to clear.
constexpr uint64_t kLidOpenCycles = 67737600;  // two seconds
extern Lid s_lid;
extern int s_lid_irq_pending;
// The volume matrix written to the registers, applied by the next apply bit.
extern uint8_t cd_pending_vol[4];
// The horizon's stuck watch started afresh (drive initialisation, restore).
void horizon_watch_reset();

// ---- XA and CD-DA audio (cdrom_audio.cpp) ----------------------------------

// Decodes a raw 2,352-byte sector into the SPU's CD ring when it is XA audio
// the drive should play: hdr = {header mode, file, channel, submode,
// coding}. Returns 1 when it took the sector.
int maybe_deliver_xa_audio(const uint8_t* raw, int lba, const uint8_t hdr[5]);
// Streams the CD-DA sectors due after `elapsed` more cycles (at most 16).
void process_cdda_stream(uint32_t elapsed);

// ---- Read stream and sector ring (cdrom_delivery.cpp) ----------------------

// Ring, last-sector copy, deferred data-ready and schedules to their reset
// values (drive initialisation).
void delivery_reset();
// The read stream's share of stopping data reading: next-sector schedule
// and any deferred data-ready forgotten.
void delivery_stop();
// Status register bit 6: the request bit is set and the current slot holds
// unread bytes.
int data_available();
// Data register read: the next byte of the current slot, or 0.
uint8_t data_read_byte();
// Request register write.
void request_write(uint8_t v);
// The acknowledge's share: a deferred data-ready without a presentation
// time gets one 500 cycles on.
void ack_schedule_deferred();
// Advance steps: the deferred data-ready (after the queued command) and the
// read countdown with its sector delivery.
void advance_deferred();
void advance_read(uint32_t elapsed);
// Horizon terms: the deferred data-ready's presentation time (0 = none) and
// the cycles to the next sector (0 = not reading or no countdown running;
// a negative countdown counts as due now, reported as 1).
extern uint64_t pending_present_due;
inline uint64_t deferred_present_due() { return pending_present_due; }
inline uint32_t read_countdown();
// The guest has not taken the previous sector: a data-ready is deferred, or
// the flag is set with no drive DMA running.
bool consumer_behind();
// Second response of a read command restored mid-stream: the sector at the
// read position goes to the ring with INT1.
void pending_read_delivery();
// Marks the timing record of the last armed data-ready as raised at the
// interrupt controller (once).
void timing_mark_exposed();
// The ring's share of the debug snapshot.
void delivery_fill_snapshot(CdromDriveState* s);
// The sector ring: slots of the last sectors fetched, read from slot
// s_ring_read.
constexpr int kRingSlots = 8;
constexpr int kSlotBytes = 2340;
struct Slot {
  uint8_t data[kSlotBytes];
  int size;  // 0 = empty
  int pos;   // read position
};
extern Slot s_sector_ring[kRingSlots];
extern int s_ring_read;
// The current slot's read position and size.
inline void delivery_current_slot(int* pos, int* size) {
  const Slot& s = s_sector_ring[s_ring_read];
  *pos = s.pos;
  *size = s.size;
}
// The last sector handed on (kSlotBytes bytes) and its size.
const uint8_t* delivery_last_sector(int* size);
// Moves the next sector's recorded due time (the boost's read cap).
void delivery_set_next_due(uint64_t due);

// ---- Snapshot section parts ------------------------------------------------

// The read stream's share of the drive's snapshot section: the ring's
// current slot, the last-sector copy and the deferred data-ready.
struct DeliverySnapshotPart {
  uint8_t slot_data[2340];
  int slot_pos;
  int slot_unread;  // 1 when the slot holds unread bytes (written, never read back)
  int slot_size;
  uint8_t last_sector_buffer[2340];
  int last_sector_size;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_have_raw;
  uint8_t pending_dataready, pending_dataready_stat;
};
void delivery_snapshot_capture(DeliverySnapshotPart* p);
// Puts a restored part in place: the stored slot becomes slot 0 (a size
// above 2,340 gives an empty slot, a read position outside 0..size gives
// 0), the other slots empty, both ring indices 0, a deferred data-ready on
// slot 0 with no presentation time; then the next-sector schedule is
// re-based (delivery_resync_next_due).
void delivery_snapshot_restore(const DeliverySnapshotPart& p);
// Next-sector schedule after a restore: now + read_delay while reading with
// read_delay above 0, 0 when not reading, else unchanged.
void delivery_resync_next_due();

// The rest of the read stream's state, so that a restored drive goes on as
// the saved one did: every ring slot with the ring's indices, the deferred
// data-ready's slot and presentation delay (-1: none scheduled), and the
// time a faster-than-normal read has already held back.
struct DeliveryRingPart {
  Slot slots[kRingSlots];
  int ring_read, ring_write, pending_slot;
  int pending_present_delay;
  int accel_block_accum;
};
void delivery_ring_capture(DeliveryRingPart* p);
// Applied after delivery_snapshot_restore, in place of its one-slot ring.
// Out-of-range indices become 0, sizes above a slot 0, read positions
// outside 0..size 0, a negative held-back time 0.
void delivery_ring_restore(const DeliveryRingPart& p);

// The XA decoder's share: its histories and the stream it follows.
struct XaSnapshotPart {
  int32_t hist_l[2], hist_r[2];
  uint8_t file, channel, coding;
  int active;
};
void xa_snapshot_capture(XaSnapshotPart* p);
void xa_snapshot_restore(const XaSnapshotPart& p);

// The warm-route matcher's position (the routes themselves are the game's
// configuration, registered again at each start).
struct WarmRouteSnapshotPart {
  int armed, armed_lba, active, active_index, next, last_lba;
};
void warm_route_snapshot_capture(WarmRouteSnapshotPart* p);
// A route index that names no registered route resets the matcher.
void warm_route_snapshot_restore(const WarmRouteSnapshotPart& p);

// ---- Warm routes (cdrom_speed.cpp) -----------------------------------------

// Drive initialisation: every route removed, matcher and counters zeroed.
void warm_route_reset_all();
// A set-location with three parameters to LBA x (no-op unless routes are
// configured and matching is on).
void warm_route_see_setloc(int x);
// 1 while a route is being followed.
extern int s_warm_route_active;
inline int warm_route_active() { return s_warm_route_active; }
// Read start and sector interval under the active route.
int warm_route_interval();
// Sectors per frame the active route reads at (the instant rate for a route
// index that names no route).
int warm_route_rate();
void warm_route_note_sector();
// An advance held because the guest has not taken the previous sector.
void warm_route_note_wait(uint32_t elapsed);

// The read countdown as an event distance (an overdue one counts as 1).
inline uint32_t read_countdown_unheld() { return read_delay > 0 ? uint32_t(read_delay) : 1u; }
// Counted down only while no active warm route holds it.
inline uint32_t read_countdown() {
  if (!reading || (warm_route_active() && consumer_behind())) return 0;
  return read_countdown_unheld();
}

}  // namespace cdrom_detail
